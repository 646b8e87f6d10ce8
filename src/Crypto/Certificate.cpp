#include "Crypto/Certificate.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/numeric/conversion/cast.hpp>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/TextUtils.h"
#include "Crypto/BioBox.h"
#include "Crypto/Key.h"
#include "Crypto/OpenSslSupport.h"
#include "Platform/SecureString.h"

namespace {

constexpr int kCommonNameNid = NID_commonName;

std::string ReadBio(const BioBox& bio) {
  const MutableBuffer bytes = bio.ReadAll();
  return std::string(bytes.Data(), bytes.Size());
}

X509NamePtr::Unique DuplicateName(const X509_NAME* name, const char* failure) {
  X509NamePtr::Unique copy(name == nullptr ? nullptr : X509_NAME_dup(name));
  if (!copy) {
    ORVIK_THROW(CryptoException(OpenSslFailure(failure)));
  }
  return copy;
}

struct Asn1GeneralizedTimeFree {
  void operator()(ASN1_GENERALIZEDTIME* time) const noexcept { ASN1_GENERALIZEDTIME_free(time); }
};

struct BnFree {
  void operator()(BIGNUM* bn) const noexcept { BN_free(bn); }
};

}  // namespace

// ---- CertificateName ---------------------------------------------------------

CertificateName::CertificateName(X509NamePtr::Unique name) : name_(std::move(name)) {}

void CertificateName::Reset(X509NamePtr::Unique name) {
  name_ = std::move(name);
  entries_.clear();
}

bool CertificateName::operator==(const CertificateName& other) const {
  return X509_NAME_cmp(name_.get(), other.name_.get()) == 0;
}

std::string CertificateName::ToString() const {
  BioBox bio;
  if (X509_NAME_print_ex(bio.Get(), name_.get(), 0, XN_FLAG_ONELINE) <= 0) {
    return std::string();
  }
  return ReadBio(bio);
}

std::string CertificateName::ReadEntry(int nid) const {
  const int index = X509_NAME_get_index_by_NID(name_.get(), nid, -1);
  if (index < 0) {
    return std::string();
  }
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name_.get(), index));
  if (data == nullptr) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<size_t>(ASN1_STRING_length(data)));
}

std::string CertificateName::GetEntry(int nid) const {
  const auto found = entries_.find(nid);
  if (found != entries_.end()) {
    return found->second;
  }
  return entries_.emplace(nid, ReadEntry(nid)).first->second;
}

std::string CertificateName::GetCommonName() const { return GetEntry(kCommonNameNid); }

// ---- Certificate -------------------------------------------------------------

Certificate::Certificate(X509Ptr::Unique certificate) : certificate_(std::move(certificate)) { Refresh(); }

Certificate::~Certificate() = default;

std::unique_ptr<Certificate> Certificate::FromRaw(x509_st* certificate) {
  if (certificate == nullptr) {
    return nullptr;
  }
  X509_up_ref(certificate);
  return std::make_unique<Certificate>(X509Ptr::Unique(certificate));
}

std::unique_ptr<Certificate> Certificate::FromCopy(const x509_st* certificate) {
  X509Ptr::Unique copy(X509_dup(certificate));
  if (!copy) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_dup failed: ")));
  }
  return std::make_unique<Certificate>(std::move(copy));
}

std::unique_ptr<Certificate> Certificate::Read(const std::string& pem) {
  BioBox bio(pem);
  X509Ptr::Unique certificate(PEM_read_bio_X509(bio.Get(), nullptr, NoPassphraseCallback, nullptr));
  if (!certificate) {
    ORVIK_THROW(CryptoException(OpenSslFailure("PEM_read_bio_X509 failed: ")));
  }
  return std::make_unique<Certificate>(std::move(certificate));
}

void Certificate::Reset(X509Ptr::Unique certificate) {
  certificate_ = std::move(certificate);
  Refresh();
}

void Certificate::Refresh() {
  X509* certificate = certificate_.get();
  // Names first: they are the only values whose failure is an error.
  auto subject = std::make_unique<CertificateName>(
      DuplicateName(X509_get_subject_name(certificate), "X509_get_subject_name failed: "));
  auto issuer = std::make_unique<CertificateName>(
      DuplicateName(X509_get_issuer_name(certificate), "X509_get_issuer_name failed: "));
  subject_ = std::move(subject);
  issuer_ = std::move(issuer);

  const long version = X509_get_version(certificate);
  version_ = (version >= 0 && version <= 2) ? static_cast<CertVersion>(version) : CertVersion::Invalid;

  publicKey_.reset(X509_get_pubkey(certificate));
  if (!publicKey_) {
    ERR_clear_error();
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha1(), digest, &length) == 1) {
    fingerprint_ = ToHexUpper(std::string_view(reinterpret_cast<const char*>(digest), length));
  } else {
    fingerprint_.clear();
    ERR_clear_error();
  }
}

bool Certificate::operator==(const Certificate& other) const {
  return X509_cmp(certificate_.get(), other.certificate_.get()) == 0;
}

MemRange Certificate::Serial() const {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate_.get());
  if (serial == nullptr) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_get_serialNumber failed: ")));
  }
  return MemRange(ASN1_STRING_get0_data(serial), static_cast<uint64_t>(ASN1_STRING_length(serial)));
}

bool Certificate::Serial(int32_t* value) const {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate_.get());
  if (serial == nullptr) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_get_serialNumber failed: ")));
  }
  if (ASN1_STRING_length(serial) > 4) {
    return false;
  }
  *value = static_cast<int32_t>(ASN1_INTEGER_get(serial));
  return true;
}

DateTime Certificate::ValidFrom() const {
  const ASN1_TIME* time = X509_get0_notBefore(certificate_.get());
  if (time == nullptr) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_getm_notBefore failed: ")));
  }
  DateTime result(boost::posix_time::not_a_date_time);
  RawToDateTime(time, &result);
  return result;
}

DateTime Certificate::ValidTo() const {
  const ASN1_TIME* time = X509_get0_notAfter(certificate_.get());
  if (time == nullptr) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_getm_notAfter failed: ")));
  }
  DateTime result(boost::posix_time::not_a_date_time);
  RawToDateTime(time, &result);
  return result;
}

void Certificate::CheckPrivateKey(EvpPkeyPtr::RawPtr key) const {
  if (X509_check_private_key(certificate_.get(), key) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_check_private_key failed: ")));
  }
}

void Certificate::VerifySignature(EvpPkeyPtr::RawPtr key) const {
  if (X509_verify(certificate_.get(), key) <= 0) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_verify failed: ")));
  }
}

std::string Certificate::Write() const {
  BioBox bio;
  if (PEM_write_bio_X509(bio.Get(), certificate_.get()) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("PEM_write_bio_X509 failed: ")));
  }
  return ReadBio(bio);
}

std::string Certificate::ToText() const {
  BioBox bio;
  if (X509_print_ex(bio.Get(), certificate_.get(), 0, 0) != 1) {
    ERR_clear_error();
    return std::string();
  }
  return ReadBio(bio);
}

// ---- CertificateNameBuilder --------------------------------------------------

CertificateNameBuilder::CertificateNameBuilder() : name_(X509_NAME_new()) {
  if (!name_) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_NAME_new failed: ")));
  }
}

void CertificateNameBuilder::CheckLive() const {
  if (!name_) {
    ORVIK_THROW(InvalidStateException("CertificateNameBuilder"));
  }
}

CertificateNameBuilder& CertificateNameBuilder::AddAsciiEntry(int nid, const std::string& value, int location,
                                                              EntryRDNSet set) {
  CheckLive();
  if (X509_NAME_add_entry_by_NID(name_.get(), nid, MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 boost::numeric_cast<int>(value.size()), location, static_cast<int>(set)) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_NAME_add_entry_by_NID failed: ")), nid);
  }
  return *this;
}

std::unique_ptr<CertificateName> CertificateNameBuilder::Build() {
  CheckLive();
  return std::make_unique<CertificateName>(std::move(name_));
}

// ---- CertificateBuilder ------------------------------------------------------

CertificateBuilder::CertificateBuilder() : certificate_(X509_new()) {
  // A fresh X509's serial number is an empty INTEGER, which is no number at
  // all in DER; start from a real 0.
  if (!certificate_ || ASN1_INTEGER_set(X509_get_serialNumber(certificate_.get()), 0) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_new failed: ")));
  }
}

void CertificateBuilder::CheckLive() const {
  if (!certificate_) {
    ORVIK_THROW(InvalidStateException("CertificateBuilder"));
  }
}

CertificateBuilder& CertificateBuilder::PublicKey(const std::string& pem) {
  CheckLive();
  const EvpPkeyPtr::Unique key = ReadRSAPublicKey(pem);
  if (X509_set_pubkey(certificate_.get(), key.get()) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_set_pubkey failed: ")));
  }
  return *this;
}

CertificateBuilder& CertificateBuilder::Serial(const MemRange& bytes) {
  CheckLive();
  ASN1_INTEGER* serial = X509_get_serialNumber(certificate_.get());
  if (serial == nullptr) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_get_serialNumber failed: ")));
  }
  std::unique_ptr<BIGNUM, BnFree> number(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.Data()),
                                                   boost::numeric_cast<int>(bytes.Size()), nullptr));
  if (!number) {
    ORVIK_THROW(CryptoException(OpenSslFailure("BN_bin2bn failed: ")));
  }
  if (BN_to_ASN1_INTEGER(number.get(), serial) == nullptr) {
    ORVIK_THROW(CryptoException(OpenSslFailure("ASN1_INTEGER_set failed: ")));
  }
  return *this;
}

CertificateBuilder& CertificateBuilder::Serial(int32_t value) {
  CheckLive();
  ASN1_INTEGER* serial = X509_get_serialNumber(certificate_.get());
  if (serial == nullptr || ASN1_INTEGER_set(serial, value) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("ASN1_INTEGER_set failed: ")), value);
  }
  return *this;
}

CertificateBuilder& CertificateBuilder::Issuer(const CertificateName& name) {
  CheckLive();
  if (X509_set_issuer_name(certificate_.get(), name.Raw()) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_set_issuer_name failed: ")));
  }
  return *this;
}

CertificateBuilder& CertificateBuilder::Subject(const CertificateName& name) {
  CheckLive();
  if (X509_set_subject_name(certificate_.get(), name.Raw()) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_set_subject_name failed: ")));
  }
  return *this;
}

CertificateBuilder& CertificateBuilder::Version(CertVersion version) {
  CheckLive();
  // OpenSSL 3.0 stores any number; only versions 1 to 3 make a certificate.
  const bool known = version == CertVersion::V1 || version == CertVersion::V2 || version == CertVersion::V3;
  if (!known || X509_set_version(certificate_.get(), static_cast<long>(version)) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_set_version failed: ")), static_cast<int32_t>(version));
  }
  return *this;
}

CertificateBuilder& CertificateBuilder::ValidFrom(const DateTime& time) {
  CheckLive();
  ASN1_TIME* raw = X509_getm_notBefore(certificate_.get());
  if (raw == nullptr) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_getm_notBefore failed: ")));
  }
  DateTimeToRaw(time, raw);
  return *this;
}

CertificateBuilder& CertificateBuilder::ValidTo(const DateTime& time) {
  CheckLive();
  ASN1_TIME* raw = X509_getm_notAfter(certificate_.get());
  if (raw == nullptr) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_getm_notAfter failed: ")));
  }
  DateTimeToRaw(time, raw);
  return *this;
}

void CertificateBuilder::CheckBuildRequirements() const {
  EvpPkeyPtr::Unique key(X509_get_pubkey(certificate_.get()));
  if (!key) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_get_pubkey failed: ")));
  }
  const ASN1_TIME* notBefore = X509_get0_notBefore(certificate_.get());
  if (notBefore == nullptr || ASN1_TIME_check(notBefore) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_getm_notBefore failed: ")));
  }
  const ASN1_TIME* notAfter = X509_get0_notAfter(certificate_.get());
  if (notAfter == nullptr || ASN1_TIME_check(notAfter) != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_getm_notAfter failed: ")));
  }
}

std::unique_ptr<Certificate> CertificateBuilder::Build(const std::string& privateKeyPem,
                                                       const SecureString* passphrase) {
  CheckLive();
  CheckBuildRequirements();
  BioBox bio(privateKeyPem);
  EvpPkeyPtr::Unique key(
      passphrase == nullptr
          ? PEM_read_bio_PrivateKey(bio.Get(), nullptr, NoPassphraseCallback, nullptr)
          : PEM_read_bio_PrivateKey(bio.Get(), nullptr, PassphraseCallback, const_cast<char*>(passphrase->c_str())));
  if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
    ORVIK_THROW(CryptoException(OpenSslFailure("PEM_read_bio_RSAPrivateKey failed: ")));
  }
  // SHA-256: OpenSSL 3 refuses SHA-1 certificate signatures at its default
  // security level, so a SHA-1 certificate would fail every TLS handshake.
  if (X509_sign(certificate_.get(), key.get(), EVP_sha256()) <= 0) {
    ORVIK_THROW(CryptoException(OpenSslFailure("X509_sign failed: ")));
  }
  return std::make_unique<Certificate>(std::move(certificate_));
}

// ---- Time conversions --------------------------------------------------------

void DateTimeToRaw(const DateTime& time, asn1_string_st* raw) {
  if (time.is_special()) {
    ORVIK_THROW(InvalidArgumentException("dateTime is invalid or infinity"));
  }
  const auto date = time.date();
  const auto clock = time.time_of_day();
  const int year = date.year();
  if (year <= 1949) {
    ORVIK_THROW(InvalidArgumentException("dateTime failed to serialize"), year);
  }
  char text[64];
  const int month = date.month();
  const int day = date.day();
  const int hours = static_cast<int>(clock.hours());
  const int minutes = static_cast<int>(clock.minutes());
  const int seconds = static_cast<int>(clock.seconds());
  if (year <= 2049) {
    std::snprintf(text, sizeof(text), "%02d%02d%02d%02d%02d%02dZ", year % 100, month, day, hours, minutes, seconds);
  } else {
    std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02dZ", year, month, day, hours, minutes, seconds);
  }
  if (ASN1_TIME_set_string(raw, text) != 1) {
    ERR_clear_error();
    ORVIK_THROW(InvalidArgumentException("dateTime failed to serialize"), text);
  }
}

bool RawToDateTime(const asn1_string_st* raw, DateTime* time) {
  std::unique_ptr<ASN1_GENERALIZEDTIME, Asn1GeneralizedTimeFree> generalized(
      ASN1_TIME_to_generalizedtime(raw, nullptr));
  if (!generalized) {
    ERR_clear_error();
    return false;
  }
  const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(generalized.get())),
                         static_cast<size_t>(ASN1_STRING_length(generalized.get())));
  if (text.size() <= 14) {
    return false;
  }
  for (size_t i = 0; i < 14; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
  }
  const auto number = [&text](size_t position, size_t digits) { return std::stoi(text.substr(position, digits)); };
  boost::posix_time::ptime parsed;
  try {
    parsed = boost::posix_time::ptime(
        boost::gregorian::date(static_cast<unsigned short>(number(0, 4)), static_cast<unsigned short>(number(4, 2)),
                               static_cast<unsigned short>(number(6, 2))),
        boost::posix_time::time_duration(number(8, 2), number(10, 2), number(12, 2)));
  } catch (const std::out_of_range&) {
    return false;
  }
  const char zone = text[14];
  if (zone == 'Z') {
    *time = parsed;
    return true;
  }
  if (zone != '+' && zone != '-') {
    return false;
  }
  const std::string offsetText = text.substr(14);
  char* end = nullptr;
  const long offset = std::strtol(offsetText.c_str(), &end, 10);
  if (end == offsetText.c_str() + 1 || offset < -9999 || offset > 9999) {
    return false;
  }
  // hhmm: local time minus the offset is UTC.
  *time = parsed - boost::posix_time::hours(offset / 100) - boost::posix_time::minutes(offset % 100);
  return true;
}
