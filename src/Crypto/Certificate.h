// X.509 certificates and names for the rest of the system: read and write PEM,
// inspect the fields the system reads most (kept next to the certificate),
// print, check keys and signatures, and build and sign new certificates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "Common/Buffers/MemRange.h"
#include "Crypto/OpenSSLPtr.h"

class SecureString;

namespace boost::posix_time {
class ptime;
}

/// A point in time (UTC), with the special values not-a-date-time and
/// +/- infinity.
using DateTime = boost::posix_time::ptime;

/// The X.509 version field.
enum class CertVersion : int32_t {
  V1 = 0,
  V2 = 1,
  V3 = 2,
  /// Any version number above 2.
  Invalid = 2147483647,
};

/// Where an entry added to a name goes relative to the relative
/// distinguished names around it (OpenSSL's `set` argument).
enum EntryRDNSet : int {
  kNewRdn = 0,
  kAppendToPreviousRdn = -1,
  kPrependToNextRdn = 1,
};

/// One X.509 name (subject or issuer) with a cache of entry values by NID.
/// Not copyable; one thread at a time (reading entries fills the cache).
class CertificateName {
 public:
  explicit CertificateName(X509NamePtr::Unique name);
  CertificateName(const CertificateName&) = delete;
  CertificateName& operator=(const CertificateName&) = delete;

  /// Replaces the name and empties the cache.
  void Reset(X509NamePtr::Unique name);
  X509NamePtr::RawPtr Raw() const { return name_.get(); }

  bool operator==(const CertificateName& other) const;

  /// The name on one line in OpenSSL's one-line form ("C = DE, O = Org,
  /// CN = host"); empty when nothing is printed.
  std::string ToString() const;

  /// The raw bytes of the first entry of kind `nid`, without character-set
  /// conversion; empty when there is none.
  std::string ReadEntry(int nid) const;
  /// ReadEntry through the cache: the first request for a NID reads and keeps
  /// the value (an empty one too).
  std::string GetEntry(int nid) const;
  /// GetEntry of the common name (NID 13).
  std::string GetCommonName() const;

 private:
  X509NamePtr::Unique name_;
  mutable std::unordered_map<int, std::string> entries_;  // emptied with each new name
};

/// One certificate and the values read from it when it is set: version,
/// public key, SHA-1 fingerprint, subject and issuer. Not copyable; one thread
/// at a time. Failures raise CryptoException (wrapped) with the failed
/// OpenSSL call's name and error text.
class Certificate {
 public:
  /// Takes ownership of `certificate`.
  explicit Certificate(X509Ptr::Unique certificate);
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  ~Certificate();

  /// Shares a certificate that OpenSSL lends (takes a reference of its own);
  /// null for null.
  static std::unique_ptr<Certificate> FromRaw(x509_st* certificate);
  /// Over a duplicate of `certificate`.
  static std::unique_ptr<Certificate> FromCopy(const x509_st* certificate);
  /// The first certificate of a PEM text; "PEM_read_bio_X509 failed: ...".
  static std::unique_ptr<Certificate> Read(const std::string& pem);

  /// Replaces the certificate and refreshes the cached values.
  void Reset(X509Ptr::Unique certificate);

  X509Ptr::RawPtr Raw() const { return certificate_.get(); }
  CertVersion Version() const { return version_; }
  /// Lent; null when OpenSSL cannot decode the key.
  EvpPkeyPtr::RawPtr PublicKey() const { return publicKey_.get(); }
  /// 40 upper-case hexadecimal digits; empty when the digest failed.
  const std::string& Fingerprint() const { return fingerprint_; }
  const CertificateName& Subject() const { return *subject_; }
  const CertificateName& Issuer() const { return *issuer_; }

  bool operator==(const Certificate& other) const;

  /// The serial number's big-endian magnitude bytes, viewing the certificate.
  MemRange Serial() const;
  /// False when the serial number is longer than 4 bytes; otherwise stores it.
  bool Serial(int32_t* value) const;

  /// notBefore / notAfter; not-a-date-time when the time cannot be read.
  DateTime ValidFrom() const;
  DateTime ValidTo() const;

  /// Returns when `key` is the certificate's private key, raises otherwise.
  void CheckPrivateKey(EvpPkeyPtr::RawPtr key) const;
  /// Returns when the certificate's signature is valid under `key`.
  void VerifySignature(EvpPkeyPtr::RawPtr key) const;

  /// PEM text.
  std::string Write() const;
  /// OpenSSL's full human-readable dump; empty when printing fails.
  std::string ToText() const;

 private:
  void Refresh();

  X509Ptr::Unique certificate_;
  CertVersion version_ = CertVersion::V1;
  EvpPkeyPtr::Unique publicKey_;
  std::string fingerprint_;
  std::unique_ptr<CertificateName> subject_;
  std::unique_ptr<CertificateName> issuer_;
};

/// Assembles a name. Every operation after Build raises
/// InvalidStateException "CertificateNameBuilder".
class CertificateNameBuilder {
 public:
  CertificateNameBuilder();

  /// Adds an entry of kind `nid` with `value` as ASCII text at `location`
  /// (-1 appends); "X509_NAME_add_entry_by_NID failed: ...".
  CertificateNameBuilder& AddAsciiEntry(int nid, const std::string& value, int location = -1,
                                        EntryRDNSet set = kNewRdn);

  /// Hands the name over; the builder is empty afterwards.
  std::unique_ptr<CertificateName> Build();

 private:
  void CheckLive() const;

  X509NamePtr::Unique name_;
};

/// Assembles and signs a certificate. Every setter returns the builder. Every
/// operation after a successful Build raises InvalidStateException
/// "CertificateBuilder"; a failed Build leaves the builder as it was.
class CertificateBuilder {
 public:
  CertificateBuilder();

  /// The subject public key from a PEM RSA public key.
  CertificateBuilder& PublicKey(const std::string& pem);
  /// The serial number from unsigned big-endian bytes, or from a number.
  CertificateBuilder& Serial(const MemRange& bytes);
  CertificateBuilder& Serial(int32_t value);
  CertificateBuilder& Issuer(const CertificateName& name);
  CertificateBuilder& Subject(const CertificateName& name);
  CertificateBuilder& Version(CertVersion version);
  /// notBefore / notAfter, in whole seconds (see DateTimeToRaw).
  CertificateBuilder& ValidFrom(const DateTime& time);
  CertificateBuilder& ValidTo(const DateTime& time);

  /// Signs with the RSA private key `private_key_pem` (protected ones with
  /// `passphrase`; null reads only unprotected keys) using SHA-256 and hands
  /// the certificate over. Requires a public key and valid notBefore and
  /// notAfter.
  std::unique_ptr<Certificate> Build(const std::string& privateKeyPem, const SecureString* passphrase);

 private:
  void CheckLive() const;
  void CheckBuildRequirements() const;

  X509Ptr::Unique certificate_;
};

/// Writes `time` into `raw` as UTCTime (years 1950 to 2049) or GeneralizedTime
/// (2050 on), whole seconds. InvalidArgumentException "dateTime is invalid or
/// infinity" for special values, "dateTime failed to serialize" for years up
/// to 1949 or when OpenSSL refuses the text.
void DateTimeToRaw(const DateTime& time, asn1_string_st* raw);

/// Reads an ASN.1 time into `time` (UTC, offsets applied); false, leaving
/// `time` as it was, when it cannot be read.
bool RawToDateTime(const asn1_string_st* raw, DateTime* time);
