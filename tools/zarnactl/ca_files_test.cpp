#include "tools/zarnactl/ca_files.h"

#include <map>

#include <gtest/gtest.h>

#include "tests/fixtures/cert_factory.h"

namespace Zarnactl {
namespace {

class FakeFiles : public FileReader {
public:
   bool Read(const std::string &path, size_t maxBytes, std::string &out,
             std::string &error) override
   {
      auto it = files.find(path);
      if (it == files.end()) {
         error = "No such file or directory";
         return false;
      }
      if (it->second.size() > maxBytes) {
         error = "too large";
         return false;
      }
      out = it->second;
      return true;
   }
   std::map<std::string, std::string> files;
};

std::string Cert(const std::string &body)
{
   return "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n";
}

TEST(ZarnactlCaFiles, EveryCertificateOfEveryFileInOrder)
{
   FakeFiles files;
   files.files["root.pem"] =
       "subject=/CN=root\r\n-----BEGIN CERTIFICATE-----\r\nAAAA\r\nBBBB\r\n"
       "-----END CERTIFICATE-----\r\n"
       "-----BEGIN EC PRIVATE KEY-----\nSECRET\n-----END EC PRIVATE KEY-----\n" +
       Cert("CCCC");
   files.files["leafs.pem"] = Cert("DDDD") + Cert("EEEE"); // last one without trailing text
   files.files["leafs.pem"].pop_back();

   std::vector<std::string> chain;
   std::string error;
   ASSERT_TRUE(LoadCaChain(files, {"root.pem", "leafs.pem"}, chain, error)) << error;
   ASSERT_EQ(chain.size(), 4u);
   EXPECT_EQ(chain[0], "-----BEGIN CERTIFICATE-----\nAAAA\nBBBB\n-----END CERTIFICATE-----\n");
   EXPECT_EQ(chain[1], Cert("CCCC"));
   EXPECT_EQ(chain[2], Cert("DDDD"));
   EXPECT_EQ(chain[3], Cert("EEEE"));
   for (const auto &c : chain) {
      EXPECT_EQ(c.find("SECRET"), std::string::npos) << "key blocks never travel";
   }
}

TEST(ZarnactlCaFiles, RealBundleSplitsIntoItsCertificates)
{
   auto pki = ZarnaTesting::TestPki::Make();
   std::vector<std::string> certs;
   std::string error;
   ASSERT_TRUE(SplitPemCertificates(ZarnaTesting::JoinPems(pki.ChainPems()), certs, error))
       << error;
   EXPECT_EQ(certs, pki.ChainPems());
}

TEST(ZarnactlCaFiles, FailuresNameTheFile)
{
   FakeFiles files;
   files.files["empty.pem"] = "not a certificate\n";
   files.files["open.pem"] = "-----BEGIN CERTIFICATE-----\nAAAA\n";
   files.files["crossed.pem"] = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END X509 CRL-----\n";
   files.files["huge.pem"] = std::string(kMaxCaFileBytes + 1, 'A');
   files.files["good.pem"] = Cert("AAAA");

   for (const char *name : {"missing.pem", "empty.pem", "open.pem", "crossed.pem", "huge.pem"}) {
      std::vector<std::string> chain{"untouched"};
      std::string error;
      EXPECT_FALSE(LoadCaChain(files, {"good.pem", name}, chain, error)) << name;
      EXPECT_NE(error.find(name), std::string::npos) << error;
      EXPECT_EQ(chain, std::vector<std::string>{"untouched"});
   }
}

} // namespace
} // namespace Zarnactl
