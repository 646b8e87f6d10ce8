#include "Common/Unicode/CaseInsensitiveOrder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <Poco/UTF8Encoding.h>
#include <Poco/UTF8String.h>
#include <Poco/Unicode.h>

namespace {

constexpr int kCodePoints = 0x110000;
constexpr int kBlockBits = 8;
constexpr int kBlockSize = 1 << kBlockBits;

// What Poco's comparison does with text, asked of Poco once. Lower: its
// lower-casing of every code point, in blocks of 256; a block none of whose
// code points changes when lowered (most of them: CJK, punctuation,
// symbols) is not stored, so looking a code point up is one small load and,
// for the few blocks with letters that change, a second one. Step: how far
// it steps over a text from each byte, the length that byte announces as a
// lead byte (1 for ASCII and for bytes that lead nothing), whatever the
// bytes behind it are.
class PocoText {
 public:
  PocoText() {
    blocks_.emplace_back();  // index 0: the blocks that lower to themselves
    for (int block = 0; block < kCodePoints / kBlockSize; ++block) {
      std::array<int32_t, kBlockSize> lowered{};
      bool changes = false;
      for (int offset = 0; offset < kBlockSize; ++offset) {
        const int codePoint = block * kBlockSize + offset;
        lowered[offset] = Poco::Unicode::toLower(codePoint);
        changes = changes || lowered[offset] != codePoint;
      }
      if (changes) {
        blockIndex_[block] = static_cast<uint16_t>(blocks_.size());
        blocks_.push_back(lowered);
      }
    }
    const Poco::UTF8Encoding utf8;
    for (int byte = 0; byte < 256; ++byte) {
      const auto lead = static_cast<unsigned char>(byte);
      const int step = utf8.sequenceLength(&lead, 1);
      steps_[byte] = static_cast<uint8_t>(step < 1 ? 1 : step);
      longestStep_ = std::max<uint64_t>(longestStep_, steps_[byte]);
    }
  }

  int Lower(int codePoint) const {
    const uint16_t index = blockIndex_[codePoint >> kBlockBits];
    return index == 0 ? codePoint : blocks_[index][codePoint & (kBlockSize - 1)];
  }

  uint64_t Step(unsigned char byte) const { return steps_[byte]; }
  uint64_t LongestStep() const { return longestStep_; }

 private:
  std::array<uint16_t, kCodePoints / kBlockSize> blockIndex_{};
  std::vector<std::array<int32_t, kBlockSize>> blocks_;
  std::array<uint8_t, 256> steps_{};
  uint64_t longestStep_ = 1;
};

[[gnu::always_inline]] inline const PocoText& PocoTables() {
  static const PocoText text;
  return text;
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the well-formed UTF-8 sequence at `text` (a code point up to
// U+10FFFF, no surrogate, no overlong form: what Poco's decoder takes as a
// code point); false for anything else, which Poco decodes its own way.
// Reads a byte only after a byte that is not the NUL, so never past the
// text's end.
[[gnu::always_inline]] inline bool Decode(const unsigned char* text, int* codePoint, int* length) {
  const unsigned lead = text[0];
  if (lead < 0x80) {
    *codePoint = static_cast<int>(lead);
    *length = 1;
    return true;
  }
  if (lead < 0xC2 || lead > 0xF4) {
    return false;
  }
  const unsigned second = text[1];
  if (!IsContinuation(static_cast<unsigned char>(second))) {
    return false;
  }
  if (lead < 0xE0) {
    *codePoint = static_cast<int>((lead & 0x1F) << 6 | (second & 0x3F));
    *length = 2;
    return true;
  }
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
      (lead == 0xF4 && second > 0x8F)) {
    return false;
  }
  const unsigned third = text[2];
  if (!IsContinuation(static_cast<unsigned char>(third))) {
    return false;
  }
  if (lead < 0xF0) {
    *codePoint = static_cast<int>((lead & 0x0F) << 12 | (second & 0x3F) << 6 | (third & 0x3F));
    *length = 3;
    return true;
  }
  const unsigned fourth = text[3];
  if (!IsContinuation(static_cast<unsigned char>(fourth))) {
    return false;
  }
  *codePoint = static_cast<int>((lead & 0x07) << 18 | (second & 0x3F) << 12 | (third & 0x3F) << 6 | (fourth & 0x3F));
  *length = 4;
  return true;
}

int Sign(int value) { return (value > 0) - (value < 0); }

// Poco's comparison of the rest of both texts. Exact from here because
// Poco walks each text code point by code point, each step decided by the
// bytes from where it stands, and every code point so far lowered alike.
int CompareRestWithPoco(const unsigned char* a, const unsigned char* b) {
  return Sign(Poco::UTF8::icompare(std::string(reinterpret_cast<const char*>(a)),
                                   std::string(reinterpret_cast<const char*>(b))));
}

}  // namespace

namespace CaseInsensitiveOrder {

int Compare(const char* textA, const char* textB) {
  const auto* a = reinterpret_cast<const unsigned char*>(textA);
  const auto* b = reinterpret_cast<const unsigned char*>(textB);
  const PocoText& table = PocoTables();
  for (;;) {
    if ((*a | *b) < 0x80) {
      if (*a != *b) {
        const int lowerA = table.Lower(*a);
        const int lowerB = table.Lower(*b);
        if (lowerA != lowerB) {
          return lowerA < lowerB ? -1 : 1;
        }
      } else if (*a == 0) {
        return 0;
      }
      ++a;
      ++b;
      continue;
    }
    int codePointA = 0;
    int codePointB = 0;
    int lengthA = 0;
    int lengthB = 0;
    if (!Decode(a, &codePointA, &lengthA) || !Decode(b, &codePointB, &lengthB)) {
      return CompareRestWithPoco(a, b);
    }
    // A text that has ended (its NUL decodes as 0) orders first: every other
    // code point lowers to one above 0.
    if (codePointA != codePointB) {
      const int lowerA = table.Lower(codePointA);
      const int lowerB = table.Lower(codePointB);
      if (lowerA != lowerB) {
        return lowerA < lowerB ? -1 : 1;
      }
    }
    a += lengthA;
    b += lengthB;
  }
}

// Poco steps over a text by the length each byte it stands on announces,
// whatever the bytes behind it are. So a byte starts a step for sure when
// none of the bytes before it announces a step long enough to reach it: no
// step can then cover it, wherever the steps before it began. In
// well-formed text that holds at the start of every code point.
uint64_t ResumePoint(const char* alike, uint64_t n) {
  if (std::memchr(alike, 0, n) != nullptr) {
    return kNoResumePoint;
  }
  const PocoText& poco = PocoTables();
  const auto* bytes = reinterpret_cast<const unsigned char*>(alike);
  // Where the code point that holds byte n starts, if the text is well-formed
  // there: the lead byte before at most three continuation bytes.
  uint64_t point = n;
  for (uint64_t back = 1; back <= 3 && back <= n; ++back) {
    const unsigned char byte = bytes[n - back];
    if (!IsContinuation(byte)) {
      if (poco.Step(byte) > back) {
        point = n - back;
      }
      break;
    }
  }
  const uint64_t reach = poco.LongestStep() - 1;
  for (uint64_t at = point > reach ? point - reach : 0; at < point; ++at) {
    if (poco.Step(bytes[at]) > point - at) {
      return kNoResumePoint;
    }
  }
  return point;
}

}  // namespace CaseInsensitiveOrder
