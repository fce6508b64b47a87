#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "CertTestSupport.h"
#include "support/LogCapture.h"

using namespace certtest;

namespace {

// Large enough to be accepted everywhere, small enough to keep the tests fast.
constexpr int kTestKeyBits = 2048;

std::string nameLine(X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE);
  return bioToString(bio.get());
}

std::string extensionText(X509* certificate, int nid) {
  int index = X509_get_ext_by_NID(certificate, nid, -1);
  if (index < 0) return "";
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509V3_EXT_print(bio.get(), X509_get_ext(certificate, index), 0, 0);
  return bioToString(bio.get());
}

struct Made {
  int code = -1;
  std::string message;
  X509Ptr certificate;
  EvpPkeyPtr key;
};

Made make(const std::string& commonName, const std::string& host, bool withOrgUnit, int serial = 0) {
  Made made;
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  made.code =
      CertManager::mkit(&certificate, &key, kTestKeyBits, serial, 30, commonName, host, withOrgUnit, made.message, "");
  made.certificate.reset(certificate);
  made.key.reset(key);
  return made;
}

struct RecipeCase {
  std::string host;
  bool withOrgUnit;
  std::string commonName;
  std::string altName;  // as OpenSSL prints it; empty when the extension must be absent
};

class MkitRecipe : public ::testing::TestWithParam<RecipeCase> {};

TEST_P(MkitRecipe, BuildsTheCertificate) {
  const RecipeCase& c = GetParam();
  Made made = make(c.host.empty() ? "server01" : c.host, c.host, c.withOrgUnit);
  ASSERT_EQ(made.code, 0) << made.message;
  X509* certificate = made.certificate.get();

  const std::string subject = std::string("C = ZZ, ST = Vestmark, L = Tallobrunn, O = Quorvel Technologies Gmbh, ") +
                              (c.withOrgUnit ? "OU = ACME, " : "") + "CN = " + c.commonName +
                              ", emailAddress = security@quorvel.invalid";
  EXPECT_EQ(X509_get_version(certificate), X509_VERSION_3);
  EXPECT_EQ(nameLine(X509_get_subject_name(certificate)), subject);
  EXPECT_EQ(nameLine(X509_get_issuer_name(certificate)), subject);
  EXPECT_EQ(extensionText(certificate, NID_subject_alt_name), c.altName);
  EXPECT_EQ(extensionText(certificate, NID_netscape_ssl_server_name), c.altName.empty() ? "" : c.commonName);
  std::vector<int> order;
  for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(certificate, i)), 0);
    order.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(certificate, i))));
  }
  std::vector<int> expectedOrder = {NID_key_usage, NID_ext_key_usage};
  if (!c.altName.empty())
    expectedOrder.insert(expectedOrder.begin(), {NID_subject_alt_name, NID_netscape_ssl_server_name});
  EXPECT_EQ(order, expectedOrder);
  EXPECT_EQ(extensionText(certificate, NID_key_usage), "Digital Signature, Key Encipherment, Data Encipherment");
  EXPECT_EQ(extensionText(certificate, NID_ext_key_usage), "TLS Web Server Authentication");
  int days = 0, seconds = 0;
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), X509_get0_notAfter(certificate));
  EXPECT_EQ(days * 86400L + seconds, 30 * 86400L);
  EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_bits(made.key.get()), kTestKeyBits);
  EXPECT_EQ(X509_verify(certificate, made.key.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(Hosts, MkitRecipe,
                         ::testing::Values(RecipeCase{" server01 ", false, "server01", "DNS:server01"},
                                           RecipeCase{"192.168.1.10", false, "192.168.1.10", "IP Address:192.168.1.10"},
                                           RecipeCase{"::1", false, "::1", "IP Address:0:0:0:0:0:0:0:1"},
                                           RecipeCase{"999.1.1.1", false, "999.1.1.1", "DNS:999.1.1.1"},
                                           RecipeCase{"", false, "server01", ""},
                                           RecipeCase{"server01", true, "server01", "DNS:server01"}));

TEST(Mkit, SerialNumbersAreRandomUnlessGiven) {
  Made first = make("server01", "server01", false);
  Made second = make("server01", "server01", false);
  ASSERT_EQ(first.code, 0);
  ASSERT_EQ(second.code, 0);
  const ASN1_INTEGER* a = X509_get0_serialNumber(first.certificate.get());
  BignumPtr value(ASN1_INTEGER_to_BN(a, nullptr));
  EXPECT_FALSE(BN_is_negative(value.get()));
  EXPECT_GE(BN_num_bits(value.get()), 64) << "serial should carry real randomness";
  EXPECT_LE(ASN1_STRING_length(a), 20);
  EXPECT_NE(ASN1_INTEGER_cmp(a, X509_get0_serialNumber(second.certificate.get())), 0)
      << "same issuer and serial for two keys";

  Made fixed = make("server01", "server01", false, 4242);
  ASSERT_EQ(fixed.code, 0);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(fixed.certificate.get())), 4242);
}

TEST(Mkit, FailuresFreeNothingTheCallerOwns) {
  X509* certificateOut = nullptr;
  EVP_PKEY* keyOut = nullptr;
  std::string message;
  // The sanitizer build reports a double free if a failure releases these.
  X509Ptr certificate(X509_new());
  EvpPkeyPtr key(EVP_PKEY_new());
  certificateOut = certificate.get();
  keyOut = key.get();
  EXPECT_NE(CertManager::mkit(&certificateOut, &keyOut, kTestKeyBits, 0, 1, "", "", false, message, ""), 0);
  EXPECT_EQ(message, "Could not add attribute CN with value  to a X509_NAME_OBJECT");

  certificateOut = nullptr;
  keyOut = nullptr;
  EXPECT_EQ(CertManager::mkit(&certificateOut, &keyOut, 100, 0, 1, "server01", "server01", false, message, ""), 1);
  EXPECT_EQ(message, "RSA_generate_key_ex failed!");
  EXPECT_EQ(certificateOut, nullptr);
  EXPECT_EQ(keyOut, nullptr);
}

TEST(SelfSign, WritesPrintedCertificateAndPrivateKeyAndDropsTheOldChain) {
  TempDir dir;
  const std::string certFile = dir.file("NimbrelCert.pem");
  const std::string keyFile = dir.file("NimbrelKey.pem");
  writeFile(keyFile, "an older key, readable by all");
  ::chmod(keyFile.c_str(), 0644);
  writeFile(dir.file("NimbrelChain.pem"), "an older chain");

  unsigned long code = 0;
  std::string message;
  quorvel::testing::LogCapture log;
  ASSERT_TRUE(CertManager::createSelfSign("nimbrel-test.local", certFile, keyFile, dir.file("NimbrelChain.pem"), false,
                                          code, message, ""))
      << message;
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"NimbrelCert.pem", "NimbrelKey.pem"}));

  std::string certificateText = readFile(certFile);
  EXPECT_EQ(certificateText.rfind("Certificate:\n", 0), 0u);
  EXPECT_NE(certificateText.find("-----BEGIN CERTIFICATE-----\n"), std::string::npos);
  std::string keyText = readFile(keyFile);
  EXPECT_EQ(keyText.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(keyText.find("-----BEGIN", 1), std::string::npos);
  EXPECT_EQ(fileMode(keyFile), 0600u);

  // The checks read back exactly what was written.
  std::string checkedText;
  ASSERT_TRUE(
      CertManager::checkCertificateFile(certFile, &checkedText, nullptr, nullptr, nullptr, nullptr, nullptr, ""));
  EXPECT_EQ(checkedText, certificateText);
  EXPECT_TRUE(CertManager::checkKeyFile(keyFile, nullptr, ""));
}

}  // namespace
