// The bounded key cache with pinned entries: which entry an insertion drops,
// what a lookup does to the order, and that pinned entries neither count nor
// move nor go.
#include "Metadata/CryptoKeyCache.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/Profile/Profiler.h"
#include "Platform/SecureString.h"

namespace {

FileId K(uint64_t n) { return FileId(n, 7); }

/// Runs a script of "+n" (put unpinned), "*n" (put pinned), "?n" (look up)
/// against a cache of the capacity; returns which of 1..9 remain.
std::vector<uint64_t> RunScript(uint32_t capacity, const std::vector<std::string>& script) {
  CryptoKeyCache<std::string> cache(capacity);
  for (const std::string& step : script) {
    const FileId id = K(std::stoull(step.substr(1)));
    std::string value;
    switch (step[0]) {
      case '+':
        cache.PutCryptoKey(id, step, false);
        break;
      case '*':
        cache.PutCryptoKey(id, step, true);
        break;
      case '?':
        cache.TryGetCryptoKey(id, &value);
        break;
    }
  }
  std::vector<uint64_t> left;
  for (uint64_t n = 1; n <= 9; ++n) {
    std::string value;
    if (cache.TryGetCryptoKey(K(n), &value)) {
      left.push_back(n);
    }
  }
  return left;
}

}  // namespace

TEST(CryptoKeyCache, WhatStaysAndWhatGoes) {
  struct Case {
    const char* what;
    uint32_t capacity;
    std::vector<std::string> script;
    std::vector<uint64_t> left;
  };
  const std::vector<Case> cases = {
      {"an empty cache", 2, {}, {}},
      {"the least recently put goes", 2, {"+1", "+2", "+3"}, {2, 3}},
      {"a lookup makes an entry the most recent", 2, {"+1", "+2", "?1", "+3"}, {1, 3}},
      {"capacity 0 keeps only pinned entries", 0, {"+1", "*2"}, {2}},
      {"pinned entries do not count", 1, {"*1", "*2", "*3", "+4"}, {1, 2, 3, 4}},
      {"a second unpinned entry drops the first", 1, {"*1", "*2", "*3", "+4", "+5"}, {1, 2, 3, 5}},
      {"looking up a pinned entry changes nothing", 2, {"*1", "+2", "+3", "?1", "+4"}, {1, 3, 4}},
      {"an overwrite drops nothing, even when full", 2, {"+1", "+2", "+2", "+1"}, {1, 2}},
      {"an overwrite makes the entry the most recent", 2, {"+1", "+2", "+1", "+3"}, {1, 3}},
      {"pinning an unpinned entry frees its place", 1, {"+1", "*1", "+2", "+3"}, {1, 3}},
      {"a false pin never unpins", 1, {"*1", "+1", "+2", "+3"}, {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunScript(c.capacity, c.script), c.left);
  }
}

TEST(CryptoKeyCache, LookupsCopyTheValueOutOrLeaveTheOutputAlone) {
  CryptoKeyCache<std::string> cache(4);
  std::string out = "untouched";
  EXPECT_FALSE(cache.TryGetCryptoKey(K(1), &out));
  EXPECT_EQ(out, "untouched");
  cache.PutCryptoKey(K(1), "first", false);
  cache.PutCryptoKey(K(1), "second", true);
  EXPECT_TRUE(cache.TryGetCryptoKey(K(1), &out));
  EXPECT_EQ(out, "second");
  cache.PutCryptoKey(K(1), "third", false);
  EXPECT_TRUE(cache.TryGetCryptoKey(K(1), &out));
  EXPECT_EQ(out, "third");
  EXPECT_EQ(cache.PinnedCount(), 1u);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(CryptoKeyCache, ManyInsertionsStayWithinTheCapacity) {
  CryptoKeyCache<std::string> cache(16);
  for (uint64_t n = 0; n < 3; ++n) {
    cache.PutCryptoKey(FileId(n, 9), "share", true);
  }
  for (uint64_t n = 1; n <= 1000; ++n) {
    cache.PutCryptoKey(K(n), std::to_string(n), false);
    ASSERT_LE(cache.Size(), 16u + 3u);
  }
  std::string out;
  EXPECT_TRUE(cache.TryGetCryptoKey(K(1000), &out));
  EXPECT_TRUE(cache.TryGetCryptoKey(K(985), &out));
  EXPECT_FALSE(cache.TryGetCryptoKey(K(984), &out));
  for (uint64_t n = 0; n < 3; ++n) {
    EXPECT_TRUE(cache.TryGetCryptoKey(FileId(n, 9), &out));
  }
}

TEST(CryptoKeyCache, ADroppedOrOverwrittenValueIsReleasedAtOnce) {
  // The cache keeps no copy of a value it no longer holds: a dropped
  // SecureString is freed (and so wiped) there and then.
  CryptoKeyCache<std::shared_ptr<SecureString>> cache(1);
  auto first = std::make_shared<SecureString>("first key");
  auto second = std::make_shared<SecureString>("second key");
  const std::weak_ptr<SecureString> firstHeld = first;
  const std::weak_ptr<SecureString> secondHeld = second;
  cache.PutCryptoKey(K(1), first, false);
  cache.PutCryptoKey(K(2), std::make_shared<SecureString>("other"), false);  // drops K(1)
  cache.PutCryptoKey(K(2), second, false);                                   // overwrites
  first.reset();
  second.reset();
  EXPECT_TRUE(firstHeld.expired());
  EXPECT_FALSE(secondHeld.expired());
  cache.PutCryptoKey(K(2), std::make_shared<SecureString>("third"), false);
  EXPECT_TRUE(secondHeld.expired());
}

// A profiler is named from the compiler's signature text: GCC's names the
// template, so every instance reports to the same two profilers; clang's
// names each instance, so each reports to two of its own.
TEST(CryptoKeyCache, EveryInstanceReportsToTheProfilersItsSignatureNames) {
#if defined(__clang__)
  const std::string stringsClass = "CryptoKeyCache<std::basic_string<char>>";
  const std::string numbersClass = "CryptoKeyCache<int>";
#else
  const std::string stringsClass = "CryptoKeyCache<T>";
  const std::string numbersClass = "CryptoKeyCache<T>";
#endif
  ProfilerRegistry& registry = ProfilerRegistry::Instance();
  // The profiler and its count before, and the calls it is to see, by
  // name: one row when both instances share it.
  std::map<std::string, std::pair<Profiler*, uint64_t>> before;
  std::map<std::string, uint64_t> expected;
  for (const std::string& name : {stringsClass + "::TryGetCryptoKey", numbersClass + "::TryGetCryptoKey",
                                  stringsClass + "::PutCryptoKey", numbersClass + "::PutCryptoKey"}) {
    Profiler& profiler = registry.GetProfiler(name);
    before.emplace(name, std::pair(&profiler, profiler.GetCount()));
    ++expected[name];
  }
  SetProfilingEnabled(true);
  CryptoKeyCache<std::string> strings(2);
  CryptoKeyCache<int> numbers(2);
  strings.PutCryptoKey(K(1), "one", false);
  numbers.PutCryptoKey(K(1), 1, false);
  std::string text;
  int number = 0;
  strings.TryGetCryptoKey(K(1), &text);
  numbers.TryGetCryptoKey(K(2), &number);
  SetProfilingEnabled(false);
  numbers.TryGetCryptoKey(K(1), &number);
  for (const auto& [name, calls] : expected) {
    const auto& [profiler, count] = before.at(name);
    EXPECT_EQ(profiler->GetCount() - count, calls) << name;
  }
}
