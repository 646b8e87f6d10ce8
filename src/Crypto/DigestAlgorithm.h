// Descriptions of the message digests the system uses by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct evp_md_st;

/// A value: name, OpenSSL's static digest object (not owned, never freed) and
/// digest size in bytes.
class DigestAlgorithm {
 public:
  DigestAlgorithm(std::string name, const evp_md_st* md, int32_t size);

  const std::string& GetName() const { return name_; }
  const evp_md_st* GetEvpMd() const { return md_; }
  int32_t GetSize() const { return size_; }

  /// "SHA1" (20 bytes), "SHA256" (32), "SHA512" (64).
  static DigestAlgorithm Sha1();
  static DigestAlgorithm Sha256();
  static DigestAlgorithm Sha512();
  /// The three, in the order SHA1, SHA256, SHA512.
  static std::vector<DigestAlgorithm> All();

 private:
  std::string name_;
  const evp_md_st* md_;
  int32_t size_;
};
