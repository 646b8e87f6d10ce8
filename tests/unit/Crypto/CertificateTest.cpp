#include "Crypto/Certificate.h"

#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "Common/Exceptions.h"
#include "Crypto/Key.h"
#include "Crypto/RSACipher.h"
#include "CryptoTestSupport.h"
#include "TestCertificates.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

std::string AsnText(const ASN1_TIME* time) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                     static_cast<size_t>(ASN1_STRING_length(time)));
}

struct Asn1TimeDeleter {
  void operator()(ASN1_TIME* time) const { ASN1_TIME_free(time); }
};
using Asn1Time = std::unique_ptr<ASN1_TIME, Asn1TimeDeleter>;

class CertificateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const CryptoTest::TestPki& pki = CryptoTest::TestPki::Instance();
    keys_ = new Keys{CryptoTest::PublicKeyPem(pki.LeafKey()), CryptoTest::PrivateKeyPem(pki.LeafKey()),
                     CryptoTest::PublicKeyPem(pki.CaKey()), CryptoTest::PrivateKeyPem(pki.CaKey())};
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  // A CA-signed certificate for the leaf key.
  static std::unique_ptr<Certificate> BuildSigned() {
    const auto subject = CertificateNameBuilder()
                             .AddAsciiEntry(NID_organizationName, "Orvik Test")
                             .AddAsciiEntry(NID_commonName, "node-1.hub")
                             .Build();
    const auto issuer = CertificateNameBuilder().AddAsciiEntry(NID_commonName, "Test CA").Build();
    const std::string serial("\x01\x02\x03\x04\x05", 5);
    return CertificateBuilder()
        .PublicKey(keys_->leafPublic)
        .Serial(MemRange(serial.data(), serial.size()))
        .Subject(*subject)
        .Issuer(*issuer)
        .Version(CertVersion::V3)
        .ValidFrom(time_from_string("2024-02-29 10:20:30.750"))
        .ValidTo(time_from_string("2060-01-01 00:00:00"))
        .Build(keys_->caPrivate, nullptr);
  }

  struct Keys {
    std::string leafPublic;
    std::string leafPrivate;
    std::string caPublic;
    std::string caPrivate;
  };
  static Keys* keys_;
};

CertificateTest::Keys* CertificateTest::keys_ = nullptr;

TEST_F(CertificateTest, BuiltCertificateCarriesWhatWasSet) {
  const std::unique_ptr<Certificate> certificate = BuildSigned();
  EXPECT_EQ(certificate->Version(), CertVersion::V3);
  EXPECT_EQ(certificate->Subject().ToString(), "O = Orvik Test, CN = node-1.hub");
  EXPECT_EQ(certificate->Subject().GetCommonName(), "node-1.hub");
  EXPECT_EQ(certificate->Subject().GetEntry(NID_organizationName), "Orvik Test");
  EXPECT_EQ(certificate->Issuer().ToString(), "CN = Test CA");
  const MemRange serial = certificate->Serial();
  EXPECT_EQ(std::string(serial.Data(), serial.Size()), std::string("\x01\x02\x03\x04\x05", 5));
  int32_t value = 77;
  EXPECT_FALSE(certificate->Serial(&value));
  EXPECT_EQ(value, 77);
  // Fractions of a second are dropped.
  EXPECT_EQ(certificate->ValidFrom(), time_from_string("2024-02-29 10:20:30"));
  EXPECT_EQ(certificate->ValidTo(), time_from_string("2060-01-01 00:00:00"));
  EXPECT_EQ(certificate->Fingerprint().size(), 40u);
  EXPECT_NE(certificate->ToText().find("Certificate:"), std::string::npos);
  EXPECT_TRUE(KeysEqual(certificate->PublicKey(), ReadRSAPublicKey(keys_->leafPublic).get()));
  EXPECT_FALSE(KeysEqual(certificate->PublicKey(), ReadRSAPublicKey(keys_->caPublic).get()));

  // Signed by the CA key with SHA-256; the leaf key is its own key.
  EXPECT_NO_THROW(certificate->VerifySignature(ReadRSAPublicKey(keys_->caPublic).get()));
  EXPECT_THAT(
      MessageOf<CryptoException>([&] { certificate->VerifySignature(ReadRSAPublicKey(keys_->leafPublic).get()); }),
      ::testing::StartsWith("X509_verify failed: "));
  EXPECT_EQ(X509_get_signature_nid(certificate->Raw()), NID_sha256WithRSAEncryption);
  const RSACipher leaf{PrivateKey(keys_->leafPrivate)};
  EXPECT_NO_THROW(certificate->CheckPrivateKey(leaf.Key()));
  const RSACipher ca{PrivateKey(keys_->caPrivate)};
  EXPECT_THAT(MessageOf<CryptoException>([&] { certificate->CheckPrivateKey(ca.Key()); }),
              ::testing::StartsWith("X509_check_private_key failed: "));
}

TEST_F(CertificateTest, PemRoundTripKeepsEverything) {
  const std::unique_ptr<Certificate> written = BuildSigned();
  const std::string pem = written->Write();
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  const std::unique_ptr<Certificate> read = Certificate::Read(pem + "trailing text");
  EXPECT_TRUE(*read == *written);
  EXPECT_EQ(read->Fingerprint(), written->Fingerprint());
  EXPECT_EQ(read->Subject().ToString(), written->Subject().ToString());
  EXPECT_TRUE(read->Subject() == written->Subject());
  EXPECT_FALSE(read->Subject() == read->Issuer());
  EXPECT_EQ(read->ValidFrom(), written->ValidFrom());
  EXPECT_EQ(read->ValidTo(), written->ValidTo());
  const MemRange a = read->Serial();
  const MemRange b = written->Serial();
  EXPECT_EQ(std::string(a.Data(), a.Size()), std::string(b.Data(), b.Size()));

  const std::unique_ptr<Certificate> copy = Certificate::FromCopy(read->Raw());
  EXPECT_TRUE(*copy == *read);
  EXPECT_NE(copy->Raw(), read->Raw());

  EXPECT_THAT(MessageOf<CryptoException>([&] { Certificate::Read("no certificate here"); }),
              ::testing::StartsWith("PEM_read_bio_X509 failed: error:"));
}

TEST_F(CertificateTest, FromRawSharesOpenSslsCertificate) {
  EXPECT_EQ(Certificate::FromRaw(nullptr), nullptr);
  CryptoTest::Cert lent = CryptoTest::TestPki::Instance().Leaf({"lent", "", "", -1, 1});
  {
    const std::unique_ptr<Certificate> shared = Certificate::FromRaw(lent.get());
    EXPECT_EQ(shared->Raw(), lent.get());
    EXPECT_EQ(shared->Subject().GetCommonName(), "lent");
  }
  // Still ours after the wrapper let go of its reference.
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(lent.get())), 1);
}

TEST_F(CertificateTest, MinimalBuilderGivesVersionOneWithSerialZero) {
  const std::unique_ptr<Certificate> minimal = CertificateBuilder()
                                                   .PublicKey(keys_->leafPublic)
                                                   .ValidFrom(time_from_string("2030-01-01 00:00:00"))
                                                   .ValidTo(time_from_string("2031-01-01 00:00:00"))
                                                   .Build(keys_->leafPrivate, nullptr);
  EXPECT_EQ(minimal->Version(), CertVersion::V1);
  int32_t serial = -1;
  EXPECT_TRUE(minimal->Serial(&serial));
  EXPECT_EQ(serial, 0);
  EXPECT_EQ(minimal->Subject().ToString(), "");
  EXPECT_EQ(minimal->Issuer().ToString(), "");
  // No common name: empty, and the same again from the cache.
  EXPECT_EQ(minimal->Subject().GetEntry(NID_commonName), "");
  EXPECT_EQ(minimal->Subject().GetCommonName(), "");
}

TEST_F(CertificateTest, BuildChecksItsRequirementsAndState) {
  CertificateBuilder withoutEnd;
  withoutEnd.PublicKey(keys_->leafPublic).ValidFrom(time_from_string("2030-01-01 00:00:00"));
  EXPECT_THAT(MessageOf<CryptoException>([&] { withoutEnd.Build(keys_->leafPrivate, nullptr); }),
              ::testing::StartsWith("X509_getm_notAfter failed: "));
  // A failed build leaves the builder usable.
  withoutEnd.ValidTo(time_from_string("2031-01-01 00:00:00"));
  EXPECT_NE(withoutEnd.Build(keys_->leafPrivate, nullptr), nullptr);
  EXPECT_EQ(MessageOf<InvalidStateException>([&] { withoutEnd.Build(keys_->leafPrivate, nullptr); }),
            "CertificateBuilder");
  EXPECT_EQ(MessageOf<InvalidStateException>([&] { withoutEnd.Serial(1); }), "CertificateBuilder");

  CertificateBuilder withoutKey;
  withoutKey.ValidFrom(time_from_string("2030-01-01 00:00:00")).ValidTo(time_from_string("2031-01-01 00:00:00"));
  EXPECT_THAT(MessageOf<CryptoException>([&] { withoutKey.Build(keys_->leafPrivate, nullptr); }),
              ::testing::StartsWith("X509_get_pubkey failed: "));

  CertificateBuilder withoutStart;
  withoutStart.PublicKey(keys_->leafPublic).ValidTo(time_from_string("2031-01-01 00:00:00"));
  EXPECT_THAT(MessageOf<CryptoException>([&] { withoutStart.Build(keys_->leafPrivate, nullptr); }),
              ::testing::StartsWith("X509_getm_notBefore failed: "));

  EXPECT_THAT(MessageOf<CryptoException>([&] { CertificateBuilder().PublicKey(keys_->leafPrivate); }),
              ::testing::StartsWith("PEM_read_bio_RSA_PUBKEY failed: "));
  EXPECT_THAT(MessageOf<CryptoException>([&] { CertificateBuilder().Version(CertVersion::Invalid); }),
              ::testing::StartsWith("X509_set_version failed: "));

  CertificateNameBuilder names;
  names.Build();
  EXPECT_EQ(MessageOf<InvalidStateException>([&] { names.AddAsciiEntry(NID_commonName, "late"); }),
            "CertificateNameBuilder");
  EXPECT_THAT(
      MessageOf<CryptoException>([&] { CertificateNameBuilder().AddAsciiEntry(NID_countryName, "too long"); }),
      ::testing::StartsWith("X509_NAME_add_entry_by_NID failed: "));
}

TEST_F(CertificateTest, SignsWithProtectedKeysOnlyGivenThePassphrase) {
  const RSACipher cipher{PrivateKey(keys_->leafPrivate)};
  const SecureString passphrase("builder pass");
  const std::string protectedPem = cipher.WritePrivateKey(&passphrase);
  auto builder = [&] {
    CertificateBuilder b;
    b.PublicKey(keys_->leafPublic)
        .ValidFrom(time_from_string("2030-01-01 00:00:00"))
        .ValidTo(time_from_string("2031-01-01 00:00:00"));
    return b;
  };
  CertificateBuilder first = builder();
  EXPECT_THAT(MessageOf<CryptoException>([&] { first.Build(protectedPem, nullptr); }),
              ::testing::StartsWith("PEM_read_bio_RSAPrivateKey failed: "));
  EXPECT_NE(first.Build(protectedPem, &passphrase), nullptr);
}

TEST(CertificateTimeTest, WritesUtcTimeUntil2049AndGeneralizedTimeAfter) {
  Asn1Time raw(ASN1_TIME_new());
  DateTimeToRaw(time_from_string("2049-12-31 23:59:59"), raw.get());
  EXPECT_EQ(AsnText(raw.get()), "491231235959Z");
  EXPECT_EQ(ASN1_STRING_type(raw.get()), V_ASN1_UTCTIME);
  DateTimeToRaw(time_from_string("2050-01-01 00:00:00"), raw.get());
  EXPECT_EQ(AsnText(raw.get()), "20500101000000Z");
  EXPECT_EQ(ASN1_STRING_type(raw.get()), V_ASN1_GENERALIZEDTIME);
  DateTimeToRaw(time_from_string("1950-01-01 00:00:00"), raw.get());
  EXPECT_EQ(AsnText(raw.get()), "500101000000Z");

  EXPECT_EQ(MessageOf<InvalidArgumentException>(
                [&] { DateTimeToRaw(time_from_string("1949-12-31 12:00:00"), raw.get()); }),
            "dateTime failed to serialize");
  for (const ptime& special : {ptime(boost::posix_time::not_a_date_time), ptime(boost::posix_time::pos_infin),
                               ptime(boost::posix_time::neg_infin)}) {
    EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { DateTimeToRaw(special, raw.get()); }),
              "dateTime is invalid or infinity");
  }
}

TEST(CertificateTimeTest, ReadsTimesWithOffsetsAsUtc) {
  Asn1Time raw(ASN1_TIME_new());
  ptime result(boost::posix_time::not_a_date_time);
  ASSERT_EQ(ASN1_TIME_set_string(raw.get(), "20200101120000Z"), 1);
  ASSERT_TRUE(RawToDateTime(raw.get(), &result));
  EXPECT_EQ(result, time_from_string("2020-01-01 12:00:00"));
  ASSERT_EQ(ASN1_TIME_set_string(raw.get(), "990615080910Z"), 1);
  ASSERT_TRUE(RawToDateTime(raw.get(), &result));
  EXPECT_EQ(result, time_from_string("1999-06-15 08:09:10"));

  // Local time with an offset: UTC is the time minus the offset.
  Asn1Time offset(ASN1_GENERALIZEDTIME_new());
  ASSERT_EQ(ASN1_GENERALIZEDTIME_set_string(offset.get(), "20200101120000+0130"), 1);
  ASSERT_TRUE(RawToDateTime(offset.get(), &result));
  EXPECT_EQ(result, time_from_string("2020-01-01 10:30:00"));
  ASSERT_EQ(ASN1_GENERALIZEDTIME_set_string(offset.get(), "20200101120000-0245"), 1);
  ASSERT_TRUE(RawToDateTime(offset.get(), &result));
  EXPECT_EQ(result, time_from_string("2020-01-01 14:45:00"));

  // An unreadable time leaves the value alone.
  Asn1Time empty(ASN1_TIME_new());
  const ptime before = result;
  EXPECT_FALSE(RawToDateTime(empty.get(), &result));
  EXPECT_EQ(result, before);
}

}  // namespace
