#include "Common/Unicode/UnicodeNormalizer.h"

#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Unicode/Internal/UnicodeNormalizerImpl.h"

namespace {

static_assert(std::is_nothrow_move_constructible_v<UnicodeNormalizer>);
static_assert(std::is_nothrow_move_assignable_v<UnicodeNormalizer>);

struct NfdCase {
  const char* name;
  std::string input;
  std::string nfd;
};

// Written as bytes so that the source file's own normalisation cannot change
// what is tested.
const std::vector<NfdCase>& Cases() {
  static const std::vector<NfdCase> cases = {
      {"empty", "", ""},
      {"ascii", "Report 2024 (final).txt", "Report 2024 (final).txt"},
      {"composed e acute", "caf\xC3\xA9", "cafe\xCC\x81"},
      {"decomposed e acute", "cafe\xCC\x81", "cafe\xCC\x81"},
      {"A ring and o umlaut", "\xC3\x85ngstr\xC3\xB6m", "A\xCC\x8Angstro\xCC\x88m"},
      // Hangul syllable HAN decomposes into its three jamo.
      {"hangul", "\xED\x95\x9C\xEA\xB8\x80",
       "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xB3\xE1\x86\xAF"},
      // Hiragana GA decomposes into KA and the voiced sound mark.
      {"kana", "\xE3\x81\x8C", "\xE3\x81\x8B\xE3\x82\x99"},
      {"cjk ideographs", "\xE6\x96\x87\xE4\xBB\xB6", "\xE6\x96\x87\xE4\xBB\xB6"},
      // Combining marks are put in canonical order: dot below (220) before
      // acute (230).
      {"reordering", "a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81"},
      // The Angstrom sign is a singleton that decomposes to A with ring above.
      {"singleton", "\xE2\x84\xAB", "A\xCC\x8A"},
      {"embedded nul", std::string("a\0\xC3\xA9", 4), std::string("a\0e\xCC\x81", 5)},
      {"emoji outside the BMP", "\xF0\x9F\x98\x80\xC3\xA9",
       "\xF0\x9F\x98\x80"
       "e\xCC\x81"},
  };
  return cases;
}

class UnicodeNormalizerTest : public ::testing::Test {
 protected:
  UnicodeNormalizer normalizer_;
};

TEST_F(UnicodeNormalizerTest, BringsTypicalNamesIntoNfd) {
  for (const NfdCase& c : Cases()) {
    EXPECT_EQ(normalizer_.ToNfd(c.input), c.nfd) << c.name;
  }
}

TEST_F(UnicodeNormalizerTest, NfdResultIsAFixedPoint) {
  for (const NfdCase& c : Cases()) {
    EXPECT_EQ(normalizer_.ToNfd(c.nfd), c.nfd) << c.name;
  }
}

TEST_F(UnicodeNormalizerTest, ImplRecognisesNfd) {
  CommonInternal::UnicodeNormalizerImpl impl;
  for (const NfdCase& c : Cases()) {
    const auto input = icu::UnicodeString::fromUTF8(c.input);
    EXPECT_EQ(impl.IsNfd(input), c.input == c.nfd) << c.name;
    EXPECT_TRUE(impl.IsNfd(icu::UnicodeString::fromUTF8(c.nfd))) << c.name;
  }
}

// A byte that starts no well-formed sequence is never replaced: the text
// around it is normalised on its own, so that two names differing only in
// such a byte stay two names.
TEST_F(UnicodeNormalizerTest, IllFormedBytesAreKeptWhereTheyStand) {
  const std::vector<NfdCase> cases = {
      {"ill-formed byte, otherwise NFD", "e\xCC\x81\xFF.txt", "e\xCC\x81\xFF.txt"},
      {"latin-1 name", "caf\xE9", "caf\xE9"},
      {"ill-formed byte, needs NFD", "caf\xC3\xA9\xFF", "cafe\xCC\x81\xFF"},
      {"ill-formed first", "\x80\xC3\xA9",
       "\x80"
       "e\xCC\x81"},
      {"truncated sequence at the end", "\xC3\xA9\xE2\x82", "e\xCC\x81\xE2\x82"},
      {"the escape of a separator", "\xC3\xA9\xC0\xAF\xC3\xA9",
       "e\xCC\x81\xC0\xAF"
       "e\xCC\x81"},
  };
  for (const NfdCase& c : cases) {
    const std::string nfd = normalizer_.ToNfd(c.input);
    EXPECT_EQ(nfd, c.nfd) << c.name;
    EXPECT_EQ(normalizer_.ToNfd(nfd), nfd) << c.name;
  }
  EXPECT_NE(normalizer_.ToNfd("\xC3\xA9-\xFF"), normalizer_.ToNfd("\xC3\xA9-\xFE"));
}

TEST_F(UnicodeNormalizerTest, BringsNamesIntoNfcAndBackOutOfNfd) {
  const std::vector<NfdCase> cases = {
      // Here `nfd` holds the NFC form.
      {"ascii", "Report 2024 (final).txt", "Report 2024 (final).txt"},
      {"decomposed e acute", "cafe\xCC\x81", "caf\xC3\xA9"},
      {"composed e acute", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"hangul jamo", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xED\x95\x9C"},
      {"singleton", "\xE2\x84\xAB", "\xC3\x85"},
      {"ill-formed byte kept", "cafe\xCC\x81\xFF", "caf\xC3\xA9\xFF"},
  };
  for (const NfdCase& c : cases) {
    EXPECT_EQ(normalizer_.ToNfc(c.input), c.nfd) << c.name;
  }
  for (const NfdCase& c : Cases()) {
    EXPECT_EQ(normalizer_.ToNfd(normalizer_.ToNfc(c.input)), c.nfd) << c.name;
  }
}

TEST_F(UnicodeNormalizerTest, MovedNormalizerKeepsWorking) {
  UnicodeNormalizer moved(std::move(normalizer_));
  EXPECT_EQ(moved.ToNfd("\xC3\xA9"), "e\xCC\x81");
  UnicodeNormalizer assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.ToNfd("\xC3\xA9"), "e\xCC\x81");
}

TEST_F(UnicodeNormalizerTest, SharedNormalizerServesManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        for (const NfdCase& c : Cases()) {
          if (normalizer_.ToNfd(c.input) != c.nfd) {
            ++mismatches[t];
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches, std::vector<int>(mismatches.size(), 0));
}

}  // namespace
