#include "Common/Utils/DigestLanes.h"

// GCC 12 takes the undefined pass-through operand of some AVX-512
// intrinsics for an uninitialised read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <bit>
#include <cstring>

namespace {

using CommonInternal::DigestLaneKernel;

constexpr size_t kLanes = DigestLanes::kLanes;

// The additive constants: the integer part of |sin(i + 1)| * 2^32. Known
// at compile time, each step's constant is an immediate and no table is
// computed at start.
constexpr uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// MD5 reads its words little-endian, as the messages lie in memory here.
static_assert(std::endian::native == std::endian::little);

// Where the group of messages of `blocks` blocks begins.
constexpr size_t Offset(size_t blocks) { return kLanes * 64 * (blocks * (blocks - 1) / 2); }

constexpr uint32_t kInitial[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Sums kept in registers: XOR-ing into `sum` lane by lane would chain every
// step through a store and a load.
void XorLanes(const uint32_t (&state)[4][kLanes], size_t count, uint32_t sum[4]) {
  for (size_t word = 0; word < 4; ++word) {
    uint32_t lanes = 0;
    for (size_t lane = 0; lane < count; ++lane) {
      lanes ^= state[word][lane];
    }
    sum[word] ^= lanes;
  }
}

// The 64 steps as the four rounds' sixteen, each step's message word and
// shift spelled out so that every rotation is by a constant. STEP is
// defined per instruction set before use.
#define ORVIK_MD5_ROUNDS(F, G, H, I) \
  STEP(F, a, b, c, d, 0, 7, 0);      \
  STEP(F, d, a, b, c, 1, 12, 1);     \
  STEP(F, c, d, a, b, 2, 17, 2);     \
  STEP(F, b, c, d, a, 3, 22, 3);     \
  STEP(F, a, b, c, d, 4, 7, 4);      \
  STEP(F, d, a, b, c, 5, 12, 5);     \
  STEP(F, c, d, a, b, 6, 17, 6);     \
  STEP(F, b, c, d, a, 7, 22, 7);     \
  STEP(F, a, b, c, d, 8, 7, 8);      \
  STEP(F, d, a, b, c, 9, 12, 9);     \
  STEP(F, c, d, a, b, 10, 17, 10);   \
  STEP(F, b, c, d, a, 11, 22, 11);   \
  STEP(F, a, b, c, d, 12, 7, 12);    \
  STEP(F, d, a, b, c, 13, 12, 13);   \
  STEP(F, c, d, a, b, 14, 17, 14);   \
  STEP(F, b, c, d, a, 15, 22, 15);   \
  STEP(G, a, b, c, d, 1, 5, 16);     \
  STEP(G, d, a, b, c, 6, 9, 17);     \
  STEP(G, c, d, a, b, 11, 14, 18);   \
  STEP(G, b, c, d, a, 0, 20, 19);    \
  STEP(G, a, b, c, d, 5, 5, 20);     \
  STEP(G, d, a, b, c, 10, 9, 21);    \
  STEP(G, c, d, a, b, 15, 14, 22);   \
  STEP(G, b, c, d, a, 4, 20, 23);    \
  STEP(G, a, b, c, d, 9, 5, 24);     \
  STEP(G, d, a, b, c, 14, 9, 25);    \
  STEP(G, c, d, a, b, 3, 14, 26);    \
  STEP(G, b, c, d, a, 8, 20, 27);    \
  STEP(G, a, b, c, d, 13, 5, 28);    \
  STEP(G, d, a, b, c, 2, 9, 29);     \
  STEP(G, c, d, a, b, 7, 14, 30);    \
  STEP(G, b, c, d, a, 12, 20, 31);   \
  STEP(H, a, b, c, d, 5, 4, 32);     \
  STEP(H, d, a, b, c, 8, 11, 33);    \
  STEP(H, c, d, a, b, 11, 16, 34);   \
  STEP(H, b, c, d, a, 14, 23, 35);   \
  STEP(H, a, b, c, d, 1, 4, 36);     \
  STEP(H, d, a, b, c, 4, 11, 37);    \
  STEP(H, c, d, a, b, 7, 16, 38);    \
  STEP(H, b, c, d, a, 10, 23, 39);   \
  STEP(H, a, b, c, d, 13, 4, 40);    \
  STEP(H, d, a, b, c, 0, 11, 41);    \
  STEP(H, c, d, a, b, 3, 16, 42);    \
  STEP(H, b, c, d, a, 6, 23, 43);    \
  STEP(H, a, b, c, d, 9, 4, 44);     \
  STEP(H, d, a, b, c, 12, 11, 45);   \
  STEP(H, c, d, a, b, 15, 16, 46);   \
  STEP(H, b, c, d, a, 2, 23, 47);    \
  STEP(I, a, b, c, d, 0, 6, 48);     \
  STEP(I, d, a, b, c, 7, 10, 49);    \
  STEP(I, c, d, a, b, 14, 15, 50);   \
  STEP(I, b, c, d, a, 5, 21, 51);    \
  STEP(I, a, b, c, d, 12, 6, 52);    \
  STEP(I, d, a, b, c, 3, 10, 53);    \
  STEP(I, c, d, a, b, 10, 15, 54);   \
  STEP(I, b, c, d, a, 1, 21, 55);    \
  STEP(I, a, b, c, d, 8, 6, 56);     \
  STEP(I, d, a, b, c, 15, 10, 57);   \
  STEP(I, c, d, a, b, 6, 15, 58);    \
  STEP(I, b, c, d, a, 13, 21, 59);   \
  STEP(I, a, b, c, d, 4, 6, 60);     \
  STEP(I, d, a, b, c, 11, 10, 61);   \
  STEP(I, c, d, a, b, 2, 15, 62);    \
  STEP(I, b, c, d, a, 9, 21, 63)

// ---- Portable kernels ---------------------------------------------------------
//
// GCC's vector extensions: the compiler splits the operations into whatever
// vector width the target has. Built twice, for the base instruction set and
// for AVX2.

template <size_t kWidth>
using Lanes __attribute__((vector_size(kWidth * sizeof(uint32_t)))) = uint32_t;

#define ORVIK_MD5_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define ORVIK_MD5_G(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define ORVIK_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define ORVIK_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// The message words word-major, [block][word][lane], so that one word of
// every lane is one vector load.
using WordMajor = uint32_t[DigestLanes::kMaxBlocks][16][kLanes];

// `kWidth` lanes at a time from the lane `first` on.
template <size_t kWidth>
__attribute__((always_inline)) inline void PortableRounds(const WordMajor& words, size_t blocks, size_t first,
                                                          uint32_t (&state)[4][kLanes]) {
  using V = Lanes<kWidth>;
  V a = V{} + kInitial[0];
  V b = V{} + kInitial[1];
  V c = V{} + kInitial[2];
  V d = V{} + kInitial[3];
  for (size_t block = 0; block < blocks; ++block) {
    V m[16];
    for (size_t word = 0; word < 16; ++word) {
      std::memcpy(&m[word], &words[block][word][first], sizeof(V));
    }
    const V a0 = a;
    const V b0 = b;
    const V c0 = c;
    const V d0 = d;
#define STEP(FN, w, x, y, z, k, s, i)                 \
  do {                                                \
    const V sum = w + FN(x, y, z) + kSines[i] + m[k]; \
    w = x + ((sum << (s)) | (sum >> (32 - (s))));     \
  } while (false)
    ORVIK_MD5_ROUNDS(ORVIK_MD5_F, ORVIK_MD5_G, ORVIK_MD5_H, ORVIK_MD5_I);
#undef STEP
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  for (size_t lane = 0; lane < kWidth; ++lane) {
    state[0][first + lane] = a[lane];
    state[1][first + lane] = b[lane];
    state[2][first + lane] = c[lane];
    state[3][first + lane] = d[lane];
  }
}

// Four lanes to a register: what SSE2, the base of x86-64, holds. The words
// are turned one by one.
void RunGeneric(const unsigned char* messages, size_t blocks, size_t count, uint32_t sum[4]) {
  constexpr size_t kWidth = 4;
  const size_t stride = blocks * 64;
  const size_t lanes = (count + kWidth - 1) / kWidth * kWidth;
  alignas(64) WordMajor words;
  for (size_t lane = 0; lane < lanes; ++lane) {
    for (size_t block = 0; block < blocks; ++block) {
      for (size_t word = 0; word < 16; ++word) {
        std::memcpy(&words[block][word][lane], messages + lane * stride + block * 64 + word * 4, sizeof(uint32_t));
      }
    }
  }
  uint32_t state[4][kLanes];
  for (size_t first = 0; first < count; first += kWidth) {
    PortableRounds<kWidth>(words, blocks, first, state);
  }
  XorLanes(state, count, sum);
}

// Each half block of eight lanes turned in registers: 32-bit and 64-bit
// interleaves within the 128-bit halves, then the halves exchanged.
__attribute__((target("avx2"))) void TransposeAvx2(const unsigned char* messages, size_t blocks, WordMajor& words) {
  const size_t stride = blocks * 64;
  for (size_t block = 0; block < blocks; ++block) {
    for (size_t set = 0; set < kLanes / 8; ++set) {
      for (size_t half = 0; half < 2; ++half) {
        const unsigned char* rows = messages + 8 * set * stride + block * 64 + 32 * half;
        __m256i t[8];
#pragma GCC unroll 4
        for (size_t i = 0; i < 4; ++i) {
          const __m256i even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + 2 * i * stride));
          const __m256i odd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + (2 * i + 1) * stride));
          t[2 * i] = _mm256_unpacklo_epi32(even, odd);
          t[2 * i + 1] = _mm256_unpackhi_epi32(even, odd);
        }
        // u[4q + k], 128-bit half h: word 4h + k of the lanes 4q to 4q + 3.
        __m256i u[8];
#pragma GCC unroll 2
        for (size_t q = 0; q < 2; ++q) {
          u[4 * q] = _mm256_unpacklo_epi64(t[4 * q], t[4 * q + 2]);
          u[4 * q + 1] = _mm256_unpackhi_epi64(t[4 * q], t[4 * q + 2]);
          u[4 * q + 2] = _mm256_unpacklo_epi64(t[4 * q + 1], t[4 * q + 3]);
          u[4 * q + 3] = _mm256_unpackhi_epi64(t[4 * q + 1], t[4 * q + 3]);
        }
#pragma GCC unroll 4
        for (size_t k = 0; k < 4; ++k) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(&words[block][8 * half + k][8 * set]),
                              _mm256_permute2x128_si256(u[k], u[4 + k], 0x20));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(&words[block][8 * half + 4 + k][8 * set]),
                              _mm256_permute2x128_si256(u[k], u[4 + k], 0x31));
        }
      }
    }
  }
}

// All sixteen lanes at once: two chains of eight interleaved, which hides
// the latency of each step's dependent additions.
__attribute__((target("avx2"))) void RunAvx2(const unsigned char* messages, size_t blocks, size_t count,
                                             uint32_t sum[4]) {
  alignas(64) WordMajor words;
  TransposeAvx2(messages, blocks, words);
  uint32_t state[4][kLanes];
  PortableRounds<kLanes>(words, blocks, 0, state);
  XorLanes(state, count, sum);
}

#undef ORVIK_MD5_F
#undef ORVIK_MD5_G
#undef ORVIK_MD5_H
#undef ORVIK_MD5_I

// ---- AVX-512 kernel -----------------------------------------------------------
//
// Sixteen lanes in one register, the messages turned in registers; the
// round functions are one vpternlogd each and the rotations one vprold. GCC
// finds those two in the portable code as well, but orders the additions so
// that all of them wait for the previous step.

// The words of sixteen 64-byte blocks, one block per lane, turned so that
// m[w] holds word w of every lane: 32-bit and 64-bit interleaves within each
// 128-bit quarter, then a 4x4 transposition of the quarters.
__attribute__((target("avx512f"), always_inline)) inline void LoadTransposed(const unsigned char* messages,
                                                                             size_t stride, __m512i (&m)[16]) {
  __m512i t[16];
#pragma GCC unroll 8
  for (size_t i = 0; i < 8; ++i) {
    const __m512i even = _mm512_loadu_si512(messages + 2 * i * stride);
    const __m512i odd = _mm512_loadu_si512(messages + (2 * i + 1) * stride);
    t[2 * i] = _mm512_unpacklo_epi32(even, odd);
    t[2 * i + 1] = _mm512_unpackhi_epi32(even, odd);
  }
  // u[4q + k], quarter j: word 4j + k of the lanes 4q to 4q + 3.
  __m512i u[16];
#pragma GCC unroll 4
  for (size_t q = 0; q < 4; ++q) {
    u[4 * q] = _mm512_unpacklo_epi64(t[4 * q], t[4 * q + 2]);
    u[4 * q + 1] = _mm512_unpackhi_epi64(t[4 * q], t[4 * q + 2]);
    u[4 * q + 2] = _mm512_unpacklo_epi64(t[4 * q + 1], t[4 * q + 3]);
    u[4 * q + 3] = _mm512_unpackhi_epi64(t[4 * q + 1], t[4 * q + 3]);
  }
#pragma GCC unroll 4
  for (size_t k = 0; k < 4; ++k) {
    const __m512i low01 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0x44);
    const __m512i high01 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0xEE);
    const __m512i low23 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0x44);
    const __m512i high23 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0xEE);
    m[k] = _mm512_shuffle_i32x4(low01, low23, 0x88);
    m[4 + k] = _mm512_shuffle_i32x4(low01, low23, 0xDD);
    m[8 + k] = _mm512_shuffle_i32x4(high01, high23, 0x88);
    m[12 + k] = _mm512_shuffle_i32x4(high01, high23, 0xDD);
  }
}

// The truth tables of the round functions for vpternlogd, taking (z, x, y):
// the instruction overwrites its first operand, so the register copied for
// it is the oldest of the three, not the one the previous step just made.
#define ORVIK_MD5_F(x, y, z) _mm512_ternarylogic_epi32(z, x, y, 0xB8)
#define ORVIK_MD5_G(x, y, z) _mm512_ternarylogic_epi32(z, x, y, 0xCA)
#define ORVIK_MD5_H(x, y, z) _mm512_ternarylogic_epi32(z, x, y, 0x96)
#define ORVIK_MD5_I(x, y, z) _mm512_ternarylogic_epi32(z, x, y, 0x65)

__attribute__((target("avx512f"))) void RunAvx512(const unsigned char* messages, size_t blocks, size_t count,
                                                  uint32_t sum[4]) {
  const size_t stride = blocks * 64;
  __m512i a = _mm512_set1_epi32(static_cast<int>(kInitial[0]));
  __m512i b = _mm512_set1_epi32(static_cast<int>(kInitial[1]));
  __m512i c = _mm512_set1_epi32(static_cast<int>(kInitial[2]));
  __m512i d = _mm512_set1_epi32(static_cast<int>(kInitial[3]));
  for (size_t block = 0; block < blocks; ++block) {
    __m512i m[16];
    LoadTransposed(messages + block * 64, stride, m);
    const __m512i a0 = a;
    const __m512i b0 = b;
    const __m512i c0 = c;
    const __m512i d0 = d;
    // The word, the constant and w do not wait for the previous step: their
    // sum is made ahead, and the empty asm keeps the compiler from folding
    // its additions back into the chain of steps.
#define STEP(FN, w, x, y, z, k, s, i)                                                   \
  do {                                                                                  \
    const __m512i constant = _mm512_set1_epi32(static_cast<int>(kSines[i]));            \
    __m512i early = _mm512_add_epi32(w, _mm512_add_epi32(m[k], constant));              \
    __asm__("" : "+v"(early));                                                          \
    w = _mm512_add_epi32(x, _mm512_rol_epi32(_mm512_add_epi32(early, FN(x, y, z)), s)); \
  } while (false)
    ORVIK_MD5_ROUNDS(ORVIK_MD5_F, ORVIK_MD5_G, ORVIK_MD5_H, ORVIK_MD5_I);
#undef STEP
    a = _mm512_add_epi32(a, a0);
    b = _mm512_add_epi32(b, b0);
    c = _mm512_add_epi32(c, c0);
    d = _mm512_add_epi32(d, d0);
  }
  uint32_t state[4][kLanes];
  _mm512_storeu_si512(state[0], a);
  _mm512_storeu_si512(state[1], b);
  _mm512_storeu_si512(state[2], c);
  _mm512_storeu_si512(state[3], d);
  XorLanes(state, count, sum);
}

#undef ORVIK_MD5_F
#undef ORVIK_MD5_G
#undef ORVIK_MD5_H
#undef ORVIK_MD5_I

#undef ORVIK_MD5_ROUNDS

}  // namespace

namespace CommonInternal {

const std::vector<DigestLaneKernel>& AvailableDigestLaneKernels() {
  static const std::vector<DigestLaneKernel> kernels = [] {
    std::vector<DigestLaneKernel> available;
    // The checks include the operating system's saving of the wide registers.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
      available.push_back({"avx512", &RunAvx512});
    }
    if (__builtin_cpu_supports("avx2")) {
      available.push_back({"avx2", &RunAvx2});
    }
    available.push_back({"generic", &RunGeneric});
    return available;
  }();
  return kernels;
}

}  // namespace CommonInternal

DigestLanes::DigestLanes() : DigestLanes(CommonInternal::AvailableDigestLaneKernels().front()) {}

DigestLanes::DigestLanes(const CommonInternal::DigestLaneKernel& kernel) : run_(kernel.run) {}

void DigestLanes::Add(MemRange range, Digest& accumulator) {
  const size_t size = range.Size();
  // The 0x80 marker and the 8-byte bit length follow the bytes.
  const size_t blocks = (size + 9 + 63) / 64;
  if (blocks > kMaxBlocks) {
    XorDigestInto(range, accumulator);
    return;
  }
  size_t& count = counts_[blocks - 1];
  unsigned char* message = messages_ + Offset(blocks) + count * blocks * 64;
  unsigned char* last = message + (blocks - 1) * 64;
  // The zeros of the padding begin at most 7 bytes before the last block,
  // since the marker and the length would not fit in less; the bytes of the
  // range cover the rest.
  std::memset(last, 0, 64);
  if (blocks > 1) {
    std::memset(last - 8, 0, 8);
  }
  if (size != 0) {
    std::memcpy(message, range.Data(), size);
  }
  message[size] = 0x80;
  const uint64_t bits = static_cast<uint64_t>(size) * 8;
  std::memcpy(last + 56, &bits, sizeof(bits));
  if (++count == kLanes) {
    Run(blocks, accumulator);
  }
}

void DigestLanes::Finish(Digest& accumulator) {
  for (size_t blocks = 1; blocks <= kMaxBlocks; ++blocks) {
    if (counts_[blocks - 1] != 0) {
      Run(blocks, accumulator);
    }
  }
}

void DigestLanes::Run(size_t blocks, Digest& accumulator) {
  uint32_t sum[4] = {};
  run_(messages_ + Offset(blocks), blocks, counts_[blocks - 1], sum);
  counts_[blocks - 1] = 0;
  unsigned char bytes[sizeof(sum)];
  std::memcpy(bytes, sum, sizeof(sum));
  for (size_t i = 0; i < sizeof(bytes); ++i) {
    accumulator[i] ^= bytes[i];
  }
}
