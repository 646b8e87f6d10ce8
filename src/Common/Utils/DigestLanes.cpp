#include "Common/Utils/DigestLanes.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace {

// Eight 32-bit lanes; the compiler splits the operations into whatever
// vector width the target has.
typedef uint32_t Lanes __attribute__((vector_size(DigestLanes::kLanes * sizeof(uint32_t))));

// The additive constants: the integer part of |sin(i + 1)| * 2^32. Doubles
// carry enough precision; the unit tests compare with a reference digest.
const std::array<uint32_t, 64>& Sines() {
  static const std::array<uint32_t, 64> sines = [] {
    std::array<uint32_t, 64> table{};
    for (size_t i = 0; i < table.size(); ++i) {
      table[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(static_cast<double>(i + 1))) * 4294967296.0));
    }
    return table;
  }();
  return sines;
}

static_assert(std::endian::native == std::endian::little);

constexpr uint32_t kShifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Vectors go by reference: passed by value they would depend on the
// target's vector registers.
inline void AddRotated(Lanes& sum, const Lanes& value, uint32_t bits) {
  sum += (value << bits) | (value >> (32 - bits));
}

inline void Load(Lanes& value, const uint32_t* words) { std::memcpy(&value, words, sizeof(value)); }

// The rounds over every lane at once; `state` receives A, B, C and D. Built
// for AVX2 too, picked at load time where the processor has it.
__attribute__((target_clones("avx2", "default"))) void Compress(const uint32_t (*words)[16][DigestLanes::kLanes],
                                                               size_t blocks, const std::array<uint32_t, 64>& sines,
                                                               Lanes* state) {
  Lanes a = Lanes{} + 0x67452301u;
  Lanes b = Lanes{} + 0xefcdab89u;
  Lanes c = Lanes{} + 0x98badcfeu;
  Lanes d = Lanes{} + 0x10325476u;
  for (size_t block = 0; block < blocks; ++block) {
    Lanes m[16];
    for (size_t word = 0; word < 16; ++word) {
      Load(m[word], words[block][word]);
    }
    const Lanes a0 = a;
    const Lanes b0 = b;
    const Lanes c0 = c;
    const Lanes d0 = d;
    for (size_t i = 0; i < 64; ++i) {
      const size_t round = i / 16;
      Lanes f;
      size_t g;
      switch (round) {
        case 0:
          f = (b & c) | (~b & d);
          g = i;
          break;
        case 1:
          f = (b & d) | (c & ~d);
          g = (5 * i + 1) % 16;
          break;
        case 2:
          f = b ^ c ^ d;
          g = (3 * i + 5) % 16;
          break;
        default:
          f = c ^ (b | ~d);
          g = (7 * i) % 16;
          break;
      }
      f = f + a + sines[i] + m[g];
      a = d;
      d = c;
      c = b;
      AddRotated(b, f, kShifts[round][i % 4]);
    }
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

}  // namespace

DigestLanes::DigestLanes() = default;

void DigestLanes::Add(MemRange range, Digest& accumulator) {
  const size_t size = range.Size();
  // The 0x80 marker and the 8-byte bit length follow the bytes.
  const size_t blocks = (size + 9 + 63) / 64;
  if (blocks > kMaxBlocks) {
    XorDigestInto(range, accumulator);
    return;
  }
  unsigned char padded[kMaxBlocks * 64] = {};
  if (size != 0) {
    std::memcpy(padded, range.Data(), size);
  }
  padded[size] = 0x80;
  const uint64_t bits = static_cast<uint64_t>(size) * 8;
  for (size_t i = 0; i < 8; ++i) {
    padded[blocks * 64 - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  Group& group = groups_[blocks - 1];
  const size_t lane = group.count;
  for (size_t block = 0; block < blocks; ++block) {
    for (size_t word = 0; word < 16; ++word) {
      // MD5 reads its words little-endian, as this machine does.
      std::memcpy(&group.words[block][word][lane], padded + block * 64 + word * 4, sizeof(uint32_t));
    }
  }
  if (++group.count == kLanes) {
    Run(group, blocks, accumulator);
  }
}

void DigestLanes::Finish(Digest& accumulator) {
  for (size_t blocks = 1; blocks <= kMaxBlocks; ++blocks) {
    if (groups_[blocks - 1].count != 0) {
      Run(groups_[blocks - 1], blocks, accumulator);
    }
  }
}

void DigestLanes::Run(Group& group, size_t blocks, Digest& accumulator) {
  Lanes state[4];
  Compress(group.words, blocks, Sines(), state);
  const Lanes& a = state[0];
  const Lanes& b = state[1];
  const Lanes& c = state[2];
  const Lanes& d = state[3];
  for (size_t lane = 0; lane < group.count; ++lane) {
    const uint32_t words[4] = {a[lane], b[lane], c[lane], d[lane]};
    for (size_t i = 0; i < 16; ++i) {
      accumulator[i] ^= static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
    }
  }
  group.count = 0;
}
