// Certificates and keys made at run time with OpenSSL for the certificate and
// TLS tests: a CA, leaf certificates with chosen names and validity, and
// expired ones. Keys are generated once per test process.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace CryptoTest {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;

inline Pkey NewRsaKey(unsigned bits = 2048) {
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

inline std::string PrivateKeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

inline std::string PublicKeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

inline std::string CertificatePem(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

struct CertSpec {
  std::string commonName;
  std::string organisation;
  std::string dnsName;      // subjectAltName DNS entry when not empty
  long validFromDays = -1;  // relative to now
  long validToDays = 30;
  bool isCa = false;
  long serial = 1;
};

// A certificate for `key` described by `spec`, issued by `issuer` (signed with
// `issuer_key`), or self-signed when issuer is null.
inline Cert MakeCertificate(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  Cert certificate(X509_new());
  X509* x = certificate.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
  X509_gmtime_adj(X509_getm_notBefore(x), spec.validFromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.validToDays * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  if (!spec.organisation.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.organisation.c_str()), -1, -1, 0);
  }
  if (!spec.commonName.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
  }
  X509_set_issuer_name(x, issuer == nullptr ? name : X509_get_subject_name(issuer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer == nullptr ? x : issuer, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(x, extension, -1);
    X509_EXTENSION_free(extension);
  };
  add(NID_basic_constraints, spec.isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (spec.isCa) {
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  if (!spec.dnsName.empty()) {
    add(NID_subject_alt_name, "DNS:" + spec.dnsName);
  }
  X509_sign(x, issuerKey == nullptr ? key : issuerKey, EVP_sha256());
  return certificate;
}

// A CA and leaf keys shared by the tests of one process.
class TestPki {
 public:
  static TestPki& Instance() {
    static TestPki* const pki = new TestPki();
    return *pki;
  }

  EVP_PKEY* CaKey() const { return caKey_.get(); }
  X509* Ca() const { return ca_.get(); }
  std::string CaPem() const { return CertificatePem(ca_.get()); }
  EVP_PKEY* LeafKey() const { return leafKey_.get(); }
  std::string LeafKeyPem() const { return PrivateKeyPem(leafKey_.get()); }

  // A leaf certificate issued by the CA (or self-signed) for the leaf key.
  Cert Leaf(CertSpec spec, bool selfSigned = false) const {
    spec.serial = ++serial_;
    return selfSigned ? MakeCertificate(spec, leafKey_.get(), nullptr, nullptr)
                      : MakeCertificate(spec, leafKey_.get(), ca_.get(), caKey_.get());
  }
  std::string LeafPem(const CertSpec& spec, bool selfSigned = false) const {
    return CertificatePem(Leaf(spec, selfSigned).get());
  }

  // A second, unrelated CA, made on first use.
  EVP_PKEY* OtherCaKey() const {
    MakeOtherCa();
    return otherCaKey_.get();
  }
  X509* OtherCa() const {
    MakeOtherCa();
    return otherCa_.get();
  }

 private:
  TestPki() : caKey_(NewRsaKey()), leafKey_(NewRsaKey()) {
    CertSpec ca{"Test Root CA", "Test PKI", "", -1, 365, true, 1000};
    ca_ = MakeCertificate(ca, caKey_.get(), nullptr, nullptr);
  }

  void MakeOtherCa() const {
    if (!otherCa_) {
      otherCaKey_ = NewRsaKey();
      CertSpec other{"Other Root CA", "Elsewhere", "", -1, 365, true, 2000};
      otherCa_ = MakeCertificate(other, otherCaKey_.get(), nullptr, nullptr);
    }
  }

  Pkey caKey_;
  Pkey leafKey_;
  Cert ca_;
  mutable Pkey otherCaKey_;
  mutable Cert otherCa_;
  mutable long serial_ = 1;
};

}  // namespace CryptoTest
