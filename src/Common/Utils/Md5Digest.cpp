#include "Common/Utils/Md5Digest.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "Common/Utils/TextUtils.h"

namespace {

// MD5 as RFC 1321 defines it, computed here: a store's checksum digests
// every key and value it writes, mostly a few dozen bytes each, and the
// library's generic digest interface spent three times the block work on
// setting up and finishing each digest.
template <int Bits>
uint32_t RotateLeft(uint32_t value) {
  return (value << Bits) | (value >> (32 - Bits));
}

uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One of the 64 operations: `mixed` holds the round function, the message
// word and the sine constant.
template <int Bits>
void Step(uint32_t& a, uint32_t b, uint32_t mixed) {
  a = b + RotateLeft<Bits>(a + mixed);
}

void Md5Block(const uint8_t* block, uint32_t state[4]) {
  // The message words are little-endian: on such a processor they are the
  // block's bytes as they lie.
  uint32_t words[16];
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(words, block, sizeof(words));
  } else {
    for (int i = 0; i < 16; ++i) {
      words[i] = uint32_t{block[i * 4]} | uint32_t{block[i * 4 + 1]} << 8 | uint32_t{block[i * 4 + 2]} << 16 |
                 uint32_t{block[i * 4 + 3]} << 24;
    }
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  Step<7>(a, b, F(b, c, d) + words[0] + 0xd76aa478);
  Step<12>(d, a, F(a, b, c) + words[1] + 0xe8c7b756);
  Step<17>(c, d, F(d, a, b) + words[2] + 0x242070db);
  Step<22>(b, c, F(c, d, a) + words[3] + 0xc1bdceee);
  Step<7>(a, b, F(b, c, d) + words[4] + 0xf57c0faf);
  Step<12>(d, a, F(a, b, c) + words[5] + 0x4787c62a);
  Step<17>(c, d, F(d, a, b) + words[6] + 0xa8304613);
  Step<22>(b, c, F(c, d, a) + words[7] + 0xfd469501);
  Step<7>(a, b, F(b, c, d) + words[8] + 0x698098d8);
  Step<12>(d, a, F(a, b, c) + words[9] + 0x8b44f7af);
  Step<17>(c, d, F(d, a, b) + words[10] + 0xffff5bb1);
  Step<22>(b, c, F(c, d, a) + words[11] + 0x895cd7be);
  Step<7>(a, b, F(b, c, d) + words[12] + 0x6b901122);
  Step<12>(d, a, F(a, b, c) + words[13] + 0xfd987193);
  Step<17>(c, d, F(d, a, b) + words[14] + 0xa679438e);
  Step<22>(b, c, F(c, d, a) + words[15] + 0x49b40821);
  Step<5>(a, b, G(b, c, d) + words[1] + 0xf61e2562);
  Step<9>(d, a, G(a, b, c) + words[6] + 0xc040b340);
  Step<14>(c, d, G(d, a, b) + words[11] + 0x265e5a51);
  Step<20>(b, c, G(c, d, a) + words[0] + 0xe9b6c7aa);
  Step<5>(a, b, G(b, c, d) + words[5] + 0xd62f105d);
  Step<9>(d, a, G(a, b, c) + words[10] + 0x02441453);
  Step<14>(c, d, G(d, a, b) + words[15] + 0xd8a1e681);
  Step<20>(b, c, G(c, d, a) + words[4] + 0xe7d3fbc8);
  Step<5>(a, b, G(b, c, d) + words[9] + 0x21e1cde6);
  Step<9>(d, a, G(a, b, c) + words[14] + 0xc33707d6);
  Step<14>(c, d, G(d, a, b) + words[3] + 0xf4d50d87);
  Step<20>(b, c, G(c, d, a) + words[8] + 0x455a14ed);
  Step<5>(a, b, G(b, c, d) + words[13] + 0xa9e3e905);
  Step<9>(d, a, G(a, b, c) + words[2] + 0xfcefa3f8);
  Step<14>(c, d, G(d, a, b) + words[7] + 0x676f02d9);
  Step<20>(b, c, G(c, d, a) + words[12] + 0x8d2a4c8a);
  Step<4>(a, b, H(b, c, d) + words[5] + 0xfffa3942);
  Step<11>(d, a, H(a, b, c) + words[8] + 0x8771f681);
  Step<16>(c, d, H(d, a, b) + words[11] + 0x6d9d6122);
  Step<23>(b, c, H(c, d, a) + words[14] + 0xfde5380c);
  Step<4>(a, b, H(b, c, d) + words[1] + 0xa4beea44);
  Step<11>(d, a, H(a, b, c) + words[4] + 0x4bdecfa9);
  Step<16>(c, d, H(d, a, b) + words[7] + 0xf6bb4b60);
  Step<23>(b, c, H(c, d, a) + words[10] + 0xbebfbc70);
  Step<4>(a, b, H(b, c, d) + words[13] + 0x289b7ec6);
  Step<11>(d, a, H(a, b, c) + words[0] + 0xeaa127fa);
  Step<16>(c, d, H(d, a, b) + words[3] + 0xd4ef3085);
  Step<23>(b, c, H(c, d, a) + words[6] + 0x04881d05);
  Step<4>(a, b, H(b, c, d) + words[9] + 0xd9d4d039);
  Step<11>(d, a, H(a, b, c) + words[12] + 0xe6db99e5);
  Step<16>(c, d, H(d, a, b) + words[15] + 0x1fa27cf8);
  Step<23>(b, c, H(c, d, a) + words[2] + 0xc4ac5665);
  Step<6>(a, b, I(b, c, d) + words[0] + 0xf4292244);
  Step<10>(d, a, I(a, b, c) + words[7] + 0x432aff97);
  Step<15>(c, d, I(d, a, b) + words[14] + 0xab9423a7);
  Step<21>(b, c, I(c, d, a) + words[5] + 0xfc93a039);
  Step<6>(a, b, I(b, c, d) + words[12] + 0x655b59c3);
  Step<10>(d, a, I(a, b, c) + words[3] + 0x8f0ccc92);
  Step<15>(c, d, I(d, a, b) + words[10] + 0xffeff47d);
  Step<21>(b, c, I(c, d, a) + words[1] + 0x85845dd1);
  Step<6>(a, b, I(b, c, d) + words[8] + 0x6fa87e4f);
  Step<10>(d, a, I(a, b, c) + words[15] + 0xfe2ce6e0);
  Step<15>(c, d, I(d, a, b) + words[6] + 0xa3014314);
  Step<21>(b, c, I(c, d, a) + words[13] + 0x4e0811a1);
  Step<6>(a, b, I(b, c, d) + words[4] + 0xf7537e82);
  Step<10>(d, a, I(a, b, c) + words[11] + 0xbd3af235);
  Step<15>(c, d, I(d, a, b) + words[2] + 0x2ad7d2bb);
  Step<21>(b, c, I(c, d, a) + words[9] + 0xeb86d391);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

Digest Md5(MemRange range) {
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* data = reinterpret_cast<const uint8_t*>(range.Data());
  const uint64_t size = range.Size();
  uint64_t done = 0;
  for (; size - done >= 64; done += 64) {
    Md5Block(data + done, state);
  }
  // The rest, the 0x80 marker, zeros and the bit length fill one block or
  // two.
  uint8_t tail[128] = {};
  const uint64_t rest = size - done;
  if (rest != 0) {
    std::memcpy(tail, data + done, rest);
  }
  tail[rest] = 0x80;
  const uint64_t tailSize = rest < 56 ? 64 : 128;
  const uint64_t bits = size * 8;
  for (int i = 0; i < 8; ++i) {
    tail[tailSize - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  Md5Block(tail, state);
  if (tailSize == 128) {
    Md5Block(tail + 64, state);
  }
  Digest digest{};
  for (int i = 0; i < 16; ++i) {
    digest[i] = static_cast<uint8_t>(state[i / 4] >> (8 * (i % 4)));
  }
  return digest;
}

}  // namespace

void XorDigestInto(MemRange range, Digest& accumulator) {
  const Digest digest = Md5(range);
  for (size_t i = 0; i < digest.size(); ++i) {
    accumulator[i] ^= digest[i];
  }
}

std::string DigestText(MemRange range) { return FormatDigest(Md5(range)); }

std::string FormatDigest(const Digest& digest) {
  return FormatHexBytes(digest.data(), digest.data() + digest.size(), true, '-');
}
