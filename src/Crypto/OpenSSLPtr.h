// Owning and lending pointers to OpenSSL objects without OpenSSL's headers:
// the object types are forward-declared here and each deleter is defined out
// of line, so a header that holds a certificate or a key stays light.
#pragma once

#include <memory>

struct asn1_string_st;
struct bio_st;
struct evp_pkey_st;
struct x509_st;
struct X509_name_st;
struct x509_store_ctx_st;
struct ssl_st;
struct ssl_ctx_st;

namespace OpenSSLDeleters {

struct Bio {
  void operator()(bio_st* bio) const noexcept;
};
struct EvpPkey {
  void operator()(evp_pkey_st* key) const noexcept;
};
struct X509 {
  void operator()(x509_st* certificate) const noexcept;
};
struct X509Name {
  void operator()(X509_name_st* name) const noexcept;
};

}  // namespace OpenSSLDeleters

/// Gives an OpenSSL object type an owning pointer (`Unique`, freed with the
/// type's own freeing function) and a lending pointer (`RawPtr`, never freed).
template <typename T, typename Deleter>
struct OpenSSLPtr {
  using Unique = std::unique_ptr<T, Deleter>;
  using RawPtr = T*;
};

using BioPtr = OpenSSLPtr<bio_st, OpenSSLDeleters::Bio>;
using EvpPkeyPtr = OpenSSLPtr<evp_pkey_st, OpenSSLDeleters::EvpPkey>;
using X509Ptr = OpenSSLPtr<x509_st, OpenSSLDeleters::X509>;
using X509NamePtr = OpenSSLPtr<X509_name_st, OpenSSLDeleters::X509Name>;
