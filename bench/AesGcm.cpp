// AES-256-GCM through AESCipher against the same work done with raw EVP calls
// in the same run, for 64 KiB and 1 MiB blocks, encrypting and decrypting.
// Both sides build and free an EVP context per block, as AESCipher does; the
// raw side is measured twice: with the cipher fetched once (what AESCipher
// does) and with EVP_aes_256_gcm(), whose implicit fetch costs every call.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "Common/Buffers/MutableBuffer.h"
#include "Crypto/AESCipher.h"
#include "Platform/SecureString.h"

namespace {

struct Material {
  explicit Material(int64_t size)
      : key(AESCipher::GenerateKey()), iv("0123456789ab"), plain(static_cast<uint64_t>(size)),
        cipher(static_cast<uint64_t>(size)), output(static_cast<uint64_t>(size)) {
    plain.Fill('p');
    tag = AESCipher().Encrypt(plain, &cipher, key, iv);
  }

  SecureString key;
  std::string iv;
  std::string tag;
  MutableBuffer plain;
  MutableBuffer cipher;
  MutableBuffer output;
};

// One set of buffers per size, shared by every variant, so that all of them
// work on the same memory.
Material& MaterialFor(int64_t size) {
  static Material* const small = new Material(64 << 10);
  static Material* const large = new Material(1 << 20);
  return size == (64 << 10) ? *small : *large;
}

const EVP_CIPHER* FetchedCipher() {
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

unsigned char* Bytes(char* data) { return reinterpret_cast<unsigned char*>(data); }

bool RawEncrypt(const EVP_CIPHER* cipher, Material& m, unsigned char tag[16]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  int final_written = 0;
  const bool ok =
      EVP_EncryptInit_ex(ctx, cipher, nullptr, Bytes(m.key.data()), Bytes(m.iv.data())) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_EncryptUpdate(ctx, Bytes(m.output.Data()), &written, Bytes(m.plain.Data()),
                        static_cast<int>(m.plain.Size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, Bytes(m.output.Data()) + written, &final_written) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool RawDecrypt(const EVP_CIPHER* cipher, Material& m) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  int final_written = 0;
  const bool ok =
      EVP_DecryptInit_ex(ctx, cipher, nullptr, Bytes(m.key.data()), Bytes(m.iv.data())) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_DecryptUpdate(ctx, Bytes(m.output.Data()), &written, Bytes(m.cipher.Data()),
                        static_cast<int>(m.cipher.Size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, m.tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, Bytes(m.output.Data()) + written, &final_written) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void BM_Encrypt_AESCipher(benchmark::State& state) {
  Material& m = MaterialFor(state.range(0));
  const AESCipher cipher;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cipher.Encrypt(m.plain, &m.output, m.key, m.iv));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Encrypt_RawEvpFetched(benchmark::State& state) {
  Material& m = MaterialFor(state.range(0));
  unsigned char tag[16];
  for (auto _ : state) {
    if (!RawEncrypt(FetchedCipher(), m, tag)) {
      state.SkipWithError("encryption failed");
    }
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Encrypt_RawEvpImplicit(benchmark::State& state) {
  Material& m = MaterialFor(state.range(0));
  unsigned char tag[16];
  for (auto _ : state) {
    if (!RawEncrypt(EVP_aes_256_gcm(), m, tag)) {
      state.SkipWithError("encryption failed");
    }
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Decrypt_AESCipher(benchmark::State& state) {
  Material& m = MaterialFor(state.range(0));
  const AESCipher cipher;
  for (auto _ : state) {
    cipher.Decrypt(m.cipher, &m.output, m.key, m.iv, m.tag);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Decrypt_RawEvpFetched(benchmark::State& state) {
  Material& m = MaterialFor(state.range(0));
  for (auto _ : state) {
    if (!RawDecrypt(FetchedCipher(), m)) {
      state.SkipWithError("decryption failed");
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Decrypt_RawEvpImplicit(benchmark::State& state) {
  Material& m = MaterialFor(state.range(0));
  for (auto _ : state) {
    if (!RawDecrypt(EVP_aes_256_gcm(), m)) {
      state.SkipWithError("decryption failed");
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

constexpr int64_t k64KiB = 64 << 10;
constexpr int64_t k1MiB = 1 << 20;

}  // namespace

BENCHMARK(BM_Encrypt_AESCipher)->Arg(k64KiB)->Arg(k1MiB);
BENCHMARK(BM_Encrypt_RawEvpFetched)->Arg(k64KiB)->Arg(k1MiB);
BENCHMARK(BM_Encrypt_RawEvpImplicit)->Arg(k64KiB)->Arg(k1MiB);
BENCHMARK(BM_Decrypt_AESCipher)->Arg(k64KiB)->Arg(k1MiB);
BENCHMARK(BM_Decrypt_RawEvpFetched)->Arg(k64KiB)->Arg(k1MiB);
BENCHMARK(BM_Decrypt_RawEvpImplicit)->Arg(k64KiB)->Arg(k1MiB);

BENCHMARK_MAIN();
