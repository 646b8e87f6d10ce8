#include "Common/Utils/SmallHelpers.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

MemRange Range(const std::string& text) {
  return MemRange(text.data(), text.size());
}

// ---- ScopedAction -----------------------------------------------------------

TEST(ScopedActionTest, ArmedGuardRunsOnceOnScopeExit) {
  int runs = 0;
  {
    ScopedAction guard([&runs] { ++runs; });
    EXPECT_TRUE(guard.IsArmed());
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopedActionTest, ArmedGuardRunsWhenTheScopeThrows) {
  int runs = 0;
  try {
    ScopedAction guard([&runs] { ++runs; });
    throw std::runtime_error("leaving");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopedActionTest, DisarmedGuardRunsNothingButReleasesTheCallable) {
  int runs = 0;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  {
    ScopedAction guard([&runs, captured = std::move(captured)] { ++runs; });
    guard.Disarm();
    EXPECT_FALSE(guard.IsArmed());
  }
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(watch.expired());
}

TEST(ScopedActionTest, EmptyCallableIsNotArmed) {
  ScopedAction guard{std::function<void()>()};
  EXPECT_FALSE(guard.IsArmed());
}

TEST(ScopedActionTest, MovedGuardRunsOnceFromItsNewOwner) {
  std::vector<std::string> runs;
  {
    ScopedAction first([&runs] { runs.push_back("first"); });
    ScopedAction second([&runs] { runs.push_back("second"); });
    ScopedAction taken(std::move(first));
    EXPECT_FALSE(first.IsArmed());
    EXPECT_TRUE(taken.IsArmed());
    // Assignment runs the target's own action before taking the other's.
    taken = std::move(second);
    EXPECT_EQ(runs, std::vector<std::string>{"first"});
    EXPECT_FALSE(second.IsArmed());
    ScopedAction empty;
    EXPECT_FALSE(empty.IsArmed());
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"first", "second"}));
}

TEST(ScopedActionTest, AThrowingActionEndsTheScopeQuietly) {
  int runs = 0;
  {
    ScopedAction guard([&runs] {
      ++runs;
      throw std::runtime_error("cleanup failed");
    });
  }
  EXPECT_EQ(runs, 1);
}

// ---- SpinLock ---------------------------------------------------------------

TEST(SpinLockTest, IsOneByte) {
  EXPECT_EQ(sizeof(SpinLock), 1u);
}

TEST(SpinLockTest, ExcludesOtherThreadsAndHandsOverTheData) {
  SpinLock lock;
  // Two plain counters that must always move together under the lock.
  uint64_t first = 0;
  uint64_t second = 0;
  bool torn = false;
  constexpr int kThreads = 8;
  constexpr int kIterations = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        lock.Lock();
        if (first != second) {
          torn = true;
        }
        ++first;
        ++second;
        lock.Unlock();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(torn);
  EXPECT_EQ(first, uint64_t{kThreads} * kIterations);
  EXPECT_EQ(second, first);
}

TEST(SpinLockTest, WorksWithStandardLockGuards) {
  SpinLock lock;
  std::vector<int> values;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        std::lock_guard guard(lock);
        values.push_back(t);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(values.size(), 4000u);
}

// ---- RecentUniqueList -------------------------------------------------------

TEST(RecentUniqueListTest, KeepsTheLastDistinctTexts) {
  RecentUniqueList list(2);
  EXPECT_FALSE(list.IsFull());
  EXPECT_TRUE(list.Add("x"));
  EXPECT_TRUE(list.Add("y"));
  EXPECT_TRUE(list.IsFull());
  EXPECT_FALSE(list.Add("x"));
  EXPECT_TRUE(list.Add("z"));  // drops x, the oldest
  EXPECT_FALSE(list.Contains("x"));
  EXPECT_TRUE(list.Contains("y"));
  EXPECT_TRUE(list.Add("x"));  // drops y
  EXPECT_FALSE(list.Contains("y"));
  EXPECT_TRUE(list.Contains("z"));
}

TEST(RecentUniqueListTest, ComparesWholeTexts) {
  RecentUniqueList list(10);
  EXPECT_TRUE(list.Add(std::string("a\0b", 3)));
  EXPECT_TRUE(list.Add("a"));
  EXPECT_TRUE(list.Add("ab"));
  EXPECT_FALSE(list.Add(std::string("a\0b", 3)));
}

// ---- Digests and hexadecimal ------------------------------------------------

TEST(DigestTest, DigestTextOfKnownMd5Vectors) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "D4-1D-8C-D9-8F-00-B2-04-E9-80-09-98-EC-F8-42-7E"},
      {"a", "0C-C1-75-B9-C0-F1-B6-A8-31-C3-99-E2-69-77-26-61"},
      {"abc", "90-01-50-98-3C-D2-4F-B0-D6-96-3F-7D-28-E1-7F-72"},
      {"message digest", "F9-6B-69-7D-7C-B7-93-8D-52-5A-2F-31-AA-F1-61-D0"},
      {"The quick brown fox jumps over the lazy dog", "9E-10-7D-9D-37-2B-B6-82-6B-D8-1D-35-42-A4-19-D6"},
  };
  for (const auto& [input, digest] : cases) {
    EXPECT_EQ(DigestText(Range(input)), digest) << input;
  }
  EXPECT_EQ(DigestText(MemRange()), "D4-1D-8C-D9-8F-00-B2-04-E9-80-09-98-EC-F8-42-7E");
}

// Every length from empty to past four blocks, through each padding case
// (the marker and length in the same block or in a block of their own),
// against the crypto library's MD5.
TEST(DigestTest, DigestOfEveryLengthMatchesTheCryptoLibrary) {
  std::string input;
  for (int length = 0; length <= 300; ++length) {
    unsigned char expected[16];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(input.data(), input.size(), expected, &size, EVP_md5(), nullptr), 1);
    ASSERT_EQ(size, 16u);
    EXPECT_EQ(DigestText(Range(input)), FormatHexBytes(expected, expected + 16, true, '-')) << length;
    input.push_back(static_cast<char>(length * 37 + 11));
  }
}

TEST(DigestTest, XorDigestIsOrderFreeAndSelfCancelling) {
  const std::string a = "first entry";
  const std::string b = "second entry";
  Digest forward{};
  XorDigestInto(Range(a), forward);
  XorDigestInto(Range(b), forward);
  Digest backward{};
  XorDigestInto(Range(b), backward);
  XorDigestInto(Range(a), backward);
  EXPECT_EQ(forward, backward);
  EXPECT_NE(forward, Digest{});

  Digest single{};
  XorDigestInto(Range("abc"), single);
  EXPECT_EQ(FormatDigest(single), "90-01-50-98-3C-D2-4F-B0-D6-96-3F-7D-28-E1-7F-72");
  XorDigestInto(Range("abc"), single);
  EXPECT_EQ(single, Digest{});
}

TEST(DigestTest, FormatDigestIsSixteenUpperCasePairs) {
  EXPECT_EQ(FormatDigest(Digest{}), "00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00");
  Digest digest;
  for (size_t i = 0; i < digest.size(); ++i) {
    digest[i] = static_cast<uint8_t>(0xA0 + i);
  }
  const std::string text = FormatDigest(digest);
  EXPECT_EQ(text.size(), 47u);
  EXPECT_EQ(text, "A0-A1-A2-A3-A4-A5-A6-A7-A8-A9-AA-AB-AC-AD-AE-AF");
}

TEST(DigestTest, FormatHexBytesCases) {
  const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x5c};
  struct Case {
    size_t count;
    bool upper;
    char separator;
    const char* text;
  };
  const Case cases[] = {
      {2, true, ':', "0A:FF"}, {2, false, '\0', "0aff"}, {4, false, ' ', "0a ff 00 5c"},
      {1, true, ':', "0A"},    {0, true, ':', ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatHexBytes(bytes, bytes + c.count, c.upper, c.separator), c.text);
  }
}

// ---- Host name and exception text -------------------------------------------

TEST(HostNameTest, MatchesTheSystemHostName) {
  char name[1024] = {};
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  EXPECT_EQ(GetHostName(), name);
}

class NullTextException : public std::exception {
 public:
  const char* what() const noexcept override { return nullptr; }
};

TEST(ExceptionStreamTest, WritesTheMessageOrSetsBadBit) {
  std::ostringstream out;
  out << std::runtime_error("disk full");
  EXPECT_EQ(out.str(), "disk full");
  EXPECT_TRUE(out.good());

  std::ostringstream bad;
  bad << NullTextException();
  EXPECT_TRUE(bad.bad());
  EXPECT_EQ(bad.str(), "");
}

}  // namespace
