// AES-256-GCM through AESCipher against the same work done with raw EVP calls
// in the same run, for 64-byte values and 64 KiB and 1 MiB blocks, encrypting
// and decrypting. The raw side is measured three ways: a context built and
// freed per block with the cipher fetched once (what AESCipher does), the
// same with EVP_aes_256_gcm(), whose implicit fetch costs every call, and one
// context keyed once and only re-initialised with each block's IV, the best
// a caller can do, which shows what the per-call set-up costs small values.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Common/Buffers/MutableBuffer.h"
#include "Crypto/AESCipher.h"
#include "Platform/SecureString.h"

namespace {

// Every variant works on one set of buffers per size, which MaterialFor builds on first request
// and keeps. Building a set runs one AESCipher encryption, so a matching ciphertext and tag exist
// before a decrypting loop starts. The timed loops write their text into a separate output buffer,
// so the plaintext, ciphertext and stored tag stay the same from one iteration and benchmark to
// the next. The raw helpers report success as a bool, which the benchmark functions turn into an
// error on the state.
struct Material {
  explicit Material(int64_t size)
      : key(AESCipher::GenerateKey()),
        iv("0123456789ab"),
        plain(static_cast<uint64_t>(size)),
        cipher(static_cast<uint64_t>(size)),
        output(static_cast<uint64_t>(size)) {
    plain.Fill('p');
    // Fills both the ciphertext and the tag. The tag member is declared before the buffers, but it
    // is assigned only here, once plain has its contents.
    tag = AESCipher().Encrypt(plain, &cipher, key, iv);
  }

  SecureString key;
  // Twelve bytes is the default GCM IV length, so the raw calls need no control call to set
  // another one. The same IV is used for every block under one key, which is acceptable only
  // because this is benchmark data.
  std::string iv;
  std::string tag;
  MutableBuffer plain;
  MutableBuffer cipher;
  MutableBuffer output;
};

// One set of buffers per size, shared by every variant, so that all of them
// work on the same memory.
Material& MaterialFor(int64_t size) {
  static std::map<int64_t, std::unique_ptr<Material>> materials;
  // Indexing inserts an empty pointer for a new size, and the test below turns it into a built
  // entry. The Material is held by pointer, so references handed out earlier stay valid as the map
  // grows.
  std::unique_ptr<Material>& material = materials[size];
  if (!material) {
    material = std::make_unique<Material>(size);
  }
  return *material;
}

const EVP_CIPHER* FetchedCipher() {
  // The fetch runs on the first call only, and the result is kept for the life of the process, so
  // callers must not free it.
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

unsigned char* Bytes(char* data) { return reinterpret_cast<unsigned char*>(data); }

// The context is created and freed inside the call, so its set-up is part of each timed block. The
// text goes to m.output and the tag to the caller's array, leaving m.cipher and m.tag untouched
// for the decrypting benchmarks.
bool RawEncrypt(const EVP_CIPHER* cipher, Material& m, unsigned char tag[16]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  int finalWritten = 0;
  // The && chain fixes the order and stops at the first failure, while the context is still freed
  // below. The tag can be read only after the final call has completed the authentication. GCM
  // adds no padding, so 64 bytes in give 64 bytes out and the final call writes nothing more. The
  // largest size, 1048576, fits the int that the update call takes.
  const bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, Bytes(m.key.data()), Bytes(m.iv.data())) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, Bytes(m.output.Data()), &written, Bytes(m.plain.Data()),
                                    static_cast<int>(m.plain.Size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, Bytes(m.output.Data()) + written, &finalWritten) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool RawDecrypt(const EVP_CIPHER* cipher, Material& m) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  int finalWritten = 0;
  // The expected tag must be set before the final call, because that is where OpenSSL compares it
  // and fails on a mismatch. The update call has already written plaintext to m.output by then, so
  // the output counts as authentic only when the whole chain returns true.
  const bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, Bytes(m.key.data()), Bytes(m.iv.data())) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_DecryptUpdate(ctx, Bytes(m.output.Data()), &written, Bytes(m.cipher.Data()),
                                    static_cast<int>(m.cipher.Size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, m.tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx, Bytes(m.output.Data()) + written, &finalWritten) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// A context keyed once; each block only sets its IV.
class ReusedContext {
 public:
  // The encrypt flag should match the method called later: true for Encrypt, false for Decrypt.
  // The fetch and the key set-up happen here, which the benchmarks run before their timed loop.
  ReusedContext(Material& m, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    // The IV is left null, so this call sets only cipher, key and direction. Each block supplies
    // its IV later.
    EVP_CipherInit_ex(ctx_, FetchedCipher(), nullptr, Bytes(m.key.data()), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~ReusedContext() { EVP_CIPHER_CTX_free(ctx_); }
  // The destructor frees the raw context pointer, so a copy would free it a second time.
  ReusedContext(const ReusedContext&) = delete;
  ReusedContext& operator=(const ReusedContext&) = delete;

  bool Encrypt(Material& m, unsigned char tag[16]) {
    int written = 0;
    int finalWritten = 0;
    // Null cipher and key keep those already in the context, so the key schedule is not computed
    // again. Setting the IV restarts the GCM state, which is needed before every block because the
    // previous final call ended that message.
    return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, Bytes(m.iv.data()), 1) == 1 &&
           EVP_EncryptUpdate(ctx_, Bytes(m.output.Data()), &written, Bytes(m.plain.Data()),
                             static_cast<int>(m.plain.Size())) == 1 &&
           EVP_EncryptFinal_ex(ctx_, Bytes(m.output.Data()) + written, &finalWritten) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  }

  bool Decrypt(Material& m) {
    int written = 0;
    int finalWritten = 0;
    // The same restart as in Encrypt, with direction 0. The tag has to be set again for each
    // block, before the final call checks it.
    return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, Bytes(m.iv.data()), 0) == 1 &&
           EVP_DecryptUpdate(ctx_, Bytes(m.output.Data()), &written, Bytes(m.cipher.Data()),
                             static_cast<int>(m.cipher.Size())) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, m.tag.data()) == 1 &&
           EVP_DecryptFinal_ex(ctx_, Bytes(m.output.Data()) + written, &finalWritten) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

void BM_Encrypt_RawEvpReusedContext(benchmark::State& state) {
  Material& m = MaterialFor(state.range(0));
  ReusedContext context(m, true);
  unsigned char tag[16];
  for (auto _ : state) {
    if (!context.Encrypt(m, tag)) {
      state.SkipWithError("encryption failed");
    }
    // Makes the compiler treat the tag as used, so the work that produces it cannot be dropped.
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Decrypt_RawEvpReusedContext(benchmark::State& state) {
  Material& m = MaterialFor(state.range(0));
  ReusedContext context(m, false);
  for (auto _ : state) {
    if (!context.Decrypt(m)) {
      state.SkipWithError("decryption failed");
    }
    // Decryption leaves its result only in the output buffer, so the compiler is told that memory
    // may be observed and must keep the writes.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Encrypt_AESCipher(benchmark::State& state) {
  Material& m = MaterialFor(state.range(0));
  const AESCipher cipher;
  for (auto _ : state) {
    // The returned tag is created and destroyed in every iteration, so that cost is part of the
    // figure. The raw variants write into one stack array instead.
    benchmark::DoNotOptimize(cipher.Encrypt(m.plain, &m.output, m.key, m.iv));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Encrypt_RawEvpFetched(benchmark::State& state) {
  Material& m = MaterialFor(state.range(0));
  unsigned char tag[16];
  for (auto _ : state) {
    // FetchedCipher does its fetch on the first call and afterwards costs only a check of the
    // static's guard.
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

// The arguments are bytes: 64, 65536 and 1048576. They become state.range(0), which selects the
// Material and scales the bytes-per-second figure.
void Sizes(benchmark::internal::Benchmark* benchmark) { benchmark->Arg(64)->Arg(64 << 10)->Arg(1 << 20); }

}  // namespace

BENCHMARK(BM_Encrypt_AESCipher)->Apply(Sizes);
BENCHMARK(BM_Encrypt_RawEvpFetched)->Apply(Sizes);
BENCHMARK(BM_Encrypt_RawEvpImplicit)->Apply(Sizes);
BENCHMARK(BM_Encrypt_RawEvpReusedContext)->Apply(Sizes);
BENCHMARK(BM_Decrypt_AESCipher)->Apply(Sizes);
BENCHMARK(BM_Decrypt_RawEvpFetched)->Apply(Sizes);
BENCHMARK(BM_Decrypt_RawEvpImplicit)->Apply(Sizes);
BENCHMARK(BM_Decrypt_RawEvpReusedContext)->Apply(Sizes);

BENCHMARK_MAIN();
