#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "CertTestSupport.h"
#include "common/openssl/CertManager.h"
#include "support/LogCapture.h"

using namespace quorvel::certificate;
using Entries = std::vector<std::string>;

namespace {

// Large enough to be accepted everywhere, small enough to keep the tests fast.
constexpr int kTestKeyBits = 2048;

std::string subjectLine(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_ONELINE);
  return bioToString(bio.get());
}

std::string issuerLine(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_issuer_name(certificate), 0, XN_FLAG_ONELINE);
  return bioToString(bio.get());
}

std::string extensionText(X509* certificate, int nid) {
  int index = X509_get_ext_by_NID(certificate, nid, -1);
  if (index < 0) return "";
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509V3_EXT_print(bio.get(), X509_get_ext(certificate, index), 0, 0);
  return bioToString(bio.get());
}

std::vector<int> extensionOrder(X509* certificate) {
  std::vector<int> nids;
  for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
    X509_EXTENSION* extension = X509_get_ext(certificate, i);
    EXPECT_EQ(X509_EXTENSION_get_critical(extension), 0);
    nids.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(extension)));
  }
  return nids;
}

long validitySeconds(X509* certificate) {
  int days = 0, seconds = 0;
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), X509_get0_notAfter(certificate));
  return days * 86400L + seconds;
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

const std::string kPlainSubject =
    "C = ZZ, ST = Vestmark, L = Tallobrunn, O = Quorvel Technologies Gmbh, CN = server01, "
    "emailAddress = security@quorvel.invalid";

struct RecipeCase {
  const char* name;
  std::string host;
  bool withOrgUnit;
  std::string subject;
  std::string altName;  // as OpenSSL prints it; empty when the extension must be absent
  std::string serverName;
};

class MkitRecipe : public ::testing::TestWithParam<RecipeCase> {};

TEST_P(MkitRecipe, BuildsTheCertificate) {
  const RecipeCase& c = GetParam();
  Made made = make(c.host.empty() ? "server01" : c.host, c.host, c.withOrgUnit);
  ASSERT_EQ(made.code, 0) << made.message;
  X509* certificate = made.certificate.get();

  EXPECT_EQ(X509_get_version(certificate), X509_VERSION_3);
  EXPECT_EQ(subjectLine(certificate), c.subject);
  EXPECT_EQ(issuerLine(certificate), c.subject);
  EXPECT_EQ(extensionText(certificate, NID_subject_alt_name), c.altName);
  std::vector<int> expectedOrder = {NID_key_usage, NID_ext_key_usage};
  if (!c.altName.empty()) {
    expectedOrder.insert(expectedOrder.begin(), {NID_subject_alt_name, NID_netscape_ssl_server_name});
    EXPECT_EQ(extensionText(certificate, NID_netscape_ssl_server_name), c.serverName);
  }
  EXPECT_EQ(extensionOrder(certificate), expectedOrder);
  EXPECT_EQ(extensionText(certificate, NID_key_usage), "Digital Signature, Key Encipherment, Data Encipherment");
  EXPECT_EQ(extensionText(certificate, NID_ext_key_usage), "TLS Web Server Authentication");
  EXPECT_EQ(validitySeconds(certificate), 30 * 86400L);
  EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_bits(made.key.get()), kTestKeyBits);
  EXPECT_EQ(X509_verify(certificate, made.key.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, MkitRecipe,
    ::testing::Values(RecipeCase{"TrimmedDnsName", " server01 ", false, kPlainSubject, "DNS:server01", "server01"},
                      RecipeCase{"Ipv4", "192.168.1.10", false,
                                 "C = ZZ, ST = Vestmark, L = Tallobrunn, O = Quorvel Technologies Gmbh, "
                                 "CN = 192.168.1.10, emailAddress = security@quorvel.invalid",
                                 "IP Address:192.168.1.10", "192.168.1.10"},
                      RecipeCase{"Ipv6", "::1", false,
                                 "C = ZZ, ST = Vestmark, L = Tallobrunn, O = Quorvel Technologies Gmbh, "
                                 "CN = ::1, emailAddress = security@quorvel.invalid",
                                 "IP Address:0:0:0:0:0:0:0:1", "::1"},
                      RecipeCase{"InvalidIpv4IsDns", "999.1.1.1", false,
                                 "C = ZZ, ST = Vestmark, L = Tallobrunn, O = Quorvel Technologies Gmbh, "
                                 "CN = 999.1.1.1, emailAddress = security@quorvel.invalid",
                                 "DNS:999.1.1.1", "999.1.1.1"},
                      RecipeCase{"EmptyHostHasNoAltName", "", false, kPlainSubject, "", ""},
                      RecipeCase{"OrgUnit", "server01", true,
                                 "C = ZZ, ST = Vestmark, L = Tallobrunn, O = Quorvel Technologies Gmbh, OU = ACME, "
                                 "CN = server01, emailAddress = security@quorvel.invalid",
                                 "DNS:server01", "server01"}),
    [](const ::testing::TestParamInfo<RecipeCase>& info) { return info.param.name; });

TEST(Mkit, SerialNumbers) {
  Made first = make("server01", "server01", false);
  Made second = make("server01", "server01", false);
  ASSERT_EQ(first.code, 0);
  ASSERT_EQ(second.code, 0);
  const ASN1_INTEGER* a = X509_get0_serialNumber(first.certificate.get());
  const ASN1_INTEGER* b = X509_get0_serialNumber(second.certificate.get());
  BignumPtr value(ASN1_INTEGER_to_BN(a, nullptr));
  EXPECT_FALSE(BN_is_negative(value.get()));
  EXPECT_FALSE(BN_is_zero(value.get()));
  EXPECT_GE(BN_num_bits(value.get()), 64) << "serial should carry real randomness";
  EXPECT_LE(ASN1_STRING_length(a), 20);
  EXPECT_NE(ASN1_INTEGER_cmp(a, b), 0) << "same issuer and serial for two keys";

  Made fixed = make("server01", "server01", false, 4242);
  ASSERT_EQ(fixed.code, 0);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(fixed.certificate.get())), 4242);
}

TEST(Mkit, FillsObjectsTheCallerGives) {
  X509Ptr certificate(X509_new());
  EvpPkeyPtr key(EVP_PKEY_new());
  X509* certificateOut = certificate.get();
  EVP_PKEY* keyOut = key.get();
  std::string message;
  ASSERT_EQ(CertManager::mkit(&certificateOut, &keyOut, kTestKeyBits, 0, 1, "server01", "server01", false, message, ""),
            0)
      << message;
  EXPECT_EQ(certificateOut, certificate.get());
  EXPECT_EQ(keyOut, key.get());
  EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);

  // A failure must not free what the caller owns.
  X509Ptr otherCertificate(X509_new());
  EvpPkeyPtr otherKey(EVP_PKEY_new());
  certificateOut = otherCertificate.get();
  keyOut = otherKey.get();
  int code = CertManager::mkit(&certificateOut, &keyOut, kTestKeyBits, 0, 1, "", "", false, message, "");
  EXPECT_NE(code, 0);
  EXPECT_EQ(message, "Could not add attribute CN with value  to a X509_NAME_OBJECT");

  X509* none = nullptr;
  EVP_PKEY* noKey = nullptr;
  EXPECT_EQ(CertManager::mkit(&none, &noKey, 100, 0, 1, "server01", "server01", false, message, ""), 1);
  EXPECT_EQ(message, "RSA_generate_key_ex failed!");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(noKey, nullptr);
}

TEST(SelfSign, CreatesVerifiableCertificateAndPrivateKey) {
  certtest::TempDir dir;
  const std::string certFile = dir.file("NimbrelCert.pem");
  const std::string keyFile = dir.file("NimbrelKey.pem");
  const std::string chainFile = dir.file("NimbrelChain.pem");
  certtest::writeFile(keyFile, "an older key, readable by all");
  ::chmod(keyFile.c_str(), 0644);
  certtest::writeFile(chainFile, "an older chain");

  unsigned long code = 0;
  std::string message;
  quorvel::testing::LogCapture log;
  time_t before = std::time(nullptr);
  ASSERT_TRUE(CertManager::createSelfSign("nimbrel-test.local", certFile, keyFile, chainFile, false, code, message, ""))
      << message;
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(dir.entries(), (Entries{"NimbrelCert.pem", "NimbrelKey.pem"})) << "chain removed, no leftovers";

  std::string certificateText = certtest::readFile(certFile);
  EXPECT_EQ(certificateText.rfind("Certificate:\n", 0), 0u);
  size_t pemStart = certificateText.find("-----BEGIN CERTIFICATE-----\n");
  ASSERT_NE(pemStart, std::string::npos);
  EXPECT_EQ(certificateText.substr(certificateText.size() - 26), "-----END CERTIFICATE-----\n");

  std::string keyText = certtest::readFile(keyFile);
  EXPECT_EQ(keyText.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(keyText.find("-----BEGIN", 1), std::string::npos);
  EXPECT_EQ(keyText.substr(keyText.size() - 26), "-----END PRIVATE KEY-----\n");
  EXPECT_EQ(certtest::fileMode(keyFile), 0600u);

  // The checks read back exactly what was written.
  std::string checkedText, commonName;
  StringList names;
  time_t validFrom = 0, validTo = 0;
  ASSERT_TRUE(CertManager::checkCertificateFile(certFile, &checkedText, nullptr, &commonName, &names, &validFrom,
                                                &validTo, ""));
  EXPECT_EQ(checkedText, certificateText);
  EXPECT_EQ(commonName, "nimbrel-test.local");
  EXPECT_EQ(names, StringList{"nimbrel-test.local"});
  EXPECT_LE(std::abs(validFrom - before), 60);
  EXPECT_EQ(validTo - validFrom, 3650 * 86400L);
  ASSERT_TRUE(CertManager::checkKeyFile(keyFile, nullptr, ""));

  // And so do independent tools.
  std::string output;
  EXPECT_EQ(certtest::runCommand("openssl x509 -noout -text -in '" + certFile + "'", &output), 0);
  EXPECT_NE(output.find("Public-Key: (4096 bit)"), std::string::npos);
  EXPECT_NE(output.find("Exponent: 65537"), std::string::npos);
  EXPECT_NE(output.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(output.find("DNS:nimbrel-test.local"), std::string::npos);
  EXPECT_EQ(certtest::runCommand("openssl pkey -check -noout -in '" + keyFile + "'"), 0);
  output.clear();
  EXPECT_EQ(certtest::runCommand("openssl verify -CAfile '" + certFile + "' '" + certFile + "'", &output), 0);
  EXPECT_NE(output.find(": OK"), std::string::npos) << output;

  BioPtr certBio(BIO_new_mem_buf(certificateText.data(), static_cast<int>(certificateText.size())));
  BioPtr keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
  X509Ptr certificate(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(certificate && key);
  EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
  EXPECT_EQ(subjectLine(certificate.get()),
            "C = ZZ, ST = Vestmark, L = Tallobrunn, O = Quorvel Technologies Gmbh, CN = nimbrel-test.local, "
            "emailAddress = security@quorvel.invalid");
}

TEST(SelfSign, UnwritableLocationWritesNothing) {
  certtest::TempDir dir;
  unsigned long code = 0;
  std::string message;
  EXPECT_FALSE(CertManager::createSelfSign("server01", dir.file("missing/cert.pem"), dir.file("key.pem"),
                                           dir.file("chain.pem"), false, code, message, ""));
  EXPECT_EQ(code, static_cast<unsigned long>(ENOENT));
  EXPECT_EQ(message, std::strerror(ENOENT));
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
