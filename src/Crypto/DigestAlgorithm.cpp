#include "Crypto/DigestAlgorithm.h"

#include <utility>

#include <openssl/evp.h>

DigestAlgorithm::DigestAlgorithm(std::string name, const evp_md_st* md, int32_t size)
    : name_(std::move(name)), md_(md), size_(size) {}

DigestAlgorithm DigestAlgorithm::Sha1() { return DigestAlgorithm("SHA1", EVP_sha1(), 20); }

DigestAlgorithm DigestAlgorithm::Sha256() { return DigestAlgorithm("SHA256", EVP_sha256(), 32); }

DigestAlgorithm DigestAlgorithm::Sha512() { return DigestAlgorithm("SHA512", EVP_sha512(), 64); }

std::vector<DigestAlgorithm> DigestAlgorithm::All() { return {Sha1(), Sha256(), Sha512()}; }
