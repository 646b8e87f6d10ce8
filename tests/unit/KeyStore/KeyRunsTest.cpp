#include "KeyStore/Common/KeyRuns.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory_resource>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KeyStore/Common/DefaultKeyComparator.h"

namespace {

// The byte order, counting its calls.
struct CountingOrder {
  int operator()(MemRange a, MemRange b) const {
    ++*calls;
    return DefaultKeyComparator::CompareBytes(a, b);
  }
  uint64_t* calls;
};

using Runs = KeyRuns<int, CountingOrder>;
using Entries = std::vector<std::pair<std::string, int>>;

// Keys with stable bytes: the runs keep views of them.
class KeyBank {
 public:
  MemRange Key(const std::string& text) {
    const std::string& kept = *keys_.insert(text).first;
    return MemRange(kept.data(), kept.size());
  }

 private:
  std::set<std::string> keys_;
};

std::string Record(int n) {
  char text[32];
  std::snprintf(text, sizeof(text), "1-file-%06d", n);
  return text;
}

std::string Index(int n) {
  char text[32];
  std::snprintf(text, sizeof(text), "9-%06d", n);
  return text;
}

Entries ReadBack(const Runs& runs) {
  Entries read;
  runs.ForEach([&](const Runs::Slot& slot) {
    read.emplace_back(std::string(slot.key.Data(), slot.key.Size()), slot.payload);
  });
  return read;
}

// Puts each key (a new key gets `value`, a held one has its payload set),
// as a batch does.
void Write(Runs& runs, KeyBank& bank, const std::string& text, int value) {
  const MemRange key = bank.Key(text);
  const Runs::Place place = runs.Find(key);
  if (place.held != nullptr) {
    *place.held = value;
  } else {
    runs.Insert(place, key, value);
  }
}

TEST(KeyRunsTest, RandomWritesAndUndosMatchAModel) {
  // Few distinct keys against many, so that keys are found again in every
  // position of their runs; each undo takes back the insert just made.
  for (const int keySpace : {40, 3000}) {
    SCOPED_TRACE(keySpace);
    uint64_t calls = 0;
    std::pmr::monotonic_buffer_resource memory;
    Runs runs(CountingOrder{&calls}, &memory);
    KeyBank bank;
    std::map<std::string, int> model;
    std::mt19937 random(1218u + static_cast<unsigned>(keySpace));
    for (int step = 0; step < 20000; ++step) {
      const unsigned pattern = (step / 500) % 3;
      // Ascending runs, two runs written in turn, or anywhere.
      const int n = pattern == 0   ? step % keySpace
                    : pattern == 1 ? (step / 2) % keySpace
                                   : static_cast<int>(random() % static_cast<unsigned>(keySpace));
      const std::string text = pattern == 1 && step % 2 == 1 ? Index(n) : Record(n);
      const MemRange key = bank.Key(text);
      const Runs::Place place = runs.Find(key);
      const auto modelled = model.find(text);
      ASSERT_EQ(place.held != nullptr, modelled != model.end()) << text;
      if (place.held != nullptr) {
        ASSERT_EQ(*place.held, modelled->second) << text;
        *place.held = step;
        modelled->second = step;
        continue;
      }
      const Runs::Inserted inserted = runs.Insert(place, key, step);
      ASSERT_EQ(*inserted.payload, step);
      if (random() % 8 == 0) {
        runs.Undo(inserted);
      } else {
        model[text] = step;
      }
      ASSERT_EQ(runs.Size(), model.size());
      if (step % 997 == 0) {
        ASSERT_EQ(ReadBack(runs), Entries(model.begin(), model.end()));
      }
    }
    EXPECT_EQ(ReadBack(runs), Entries(model.begin(), model.end()));
    runs.Clear();
    EXPECT_TRUE(ReadBack(runs).empty());
  }
}

TEST(KeyRunsTest, UndoOfAnInsertThatTookKeysFromAnotherRunGivesThemBack) {
  // The new key lands inside a run after one to four of its keys, with no
  // run ending below it, so that it starts a run with them.
  for (const int below : {1, 2, 3}) {
    for (const bool lowerKey : {false, true}) {
      SCOPED_TRACE(std::to_string(below) + (lowerKey ? " after a lower key" : ""));
      uint64_t calls = 0;
      std::pmr::monotonic_buffer_resource memory;
      Runs runs(CountingOrder{&calls}, &memory);
      KeyBank bank;
      Entries expected;
      if (lowerKey) {
        Write(runs, bank, "0-meta", 900);
        expected.emplace_back("0-meta", 900);
      }
      // One ascending run: the records 0 .. below-1 (2 apart), then index entries.
      for (int n = 0; n < below; ++n) {
        Write(runs, bank, Record(2 * n), n);
        expected.emplace_back(Record(2 * n), n);
      }
      for (int n = 0; n < 3; ++n) {
        Write(runs, bank, Index(n), 100 + n);
        expected.emplace_back(Index(n), 100 + n);
      }
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(ReadBack(runs), expected);
      const MemRange key = bank.Key(Record(2 * below - 1));
      const Runs::Place place = runs.Find(key);
      ASSERT_EQ(place.held, nullptr);
      const Runs::Inserted inserted = runs.Insert(place, key, -1);
      ASSERT_EQ(*inserted.payload, -1);
      ASSERT_TRUE(inserted.newRun);
      ASSERT_EQ(inserted.moved, static_cast<size_t>(below + (lowerKey ? 1 : 0)));
      runs.Undo(inserted);
      EXPECT_EQ(ReadBack(runs), expected);
      EXPECT_EQ(runs.Size(), expected.size());
      // Every key is found again where it was, and the key can go in again.
      for (const auto& [text, value] : expected) {
        const Runs::Place again = runs.Find(bank.Key(text));
        ASSERT_NE(again.held, nullptr) << text;
        EXPECT_EQ(*again.held, value) << text;
      }
      Write(runs, bank, Record(2 * below - 1), -1);
      expected.emplace_back(Record(2 * below - 1), -1);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(ReadBack(runs), expected);
    }
  }
}

TEST(KeyRunsTest, CommonWriteOrdersTakeAFewComparisonsPerKey) {
  // Comparisons per key for writing and then reading back 2,000 keys: the
  // orders batches are filled in must not pay a search or a merge per key.
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    double findAndInsert;
    double readBack;
  };
  std::vector<std::string> ascending;
  std::vector<std::string> pairs;
  std::vector<std::string> pairsAfterOthers;
  for (int n = 0; n < 2000; ++n) {
    ascending.push_back(Record(n));
  }
  for (int n = 0; n < 1000; ++n) {
    pairs.push_back(Record(n));
    pairs.push_back(Index(n));
  }
  // A key of the store's own bookkeeping first, below both runs.
  pairsAfterOthers.push_back("0-meta");
  pairsAfterOthers.insert(pairsAfterOthers.end(), pairs.begin(), pairs.end());
  const std::vector<Case> cases = {
      {"ascending", ascending, 1.01, 0.01},
      {"record and index in turn", pairs, 2.01, 0.01},
      {"in turn after a lower key", pairsAfterOthers, 2.05, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t calls = 0;
    std::pmr::monotonic_buffer_resource memory;
    Runs runs(CountingOrder{&calls}, &memory);
    KeyBank bank;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      Write(runs, bank, c.keys[i], static_cast<int>(i));
    }
    const double keys = static_cast<double>(c.keys.size());
    EXPECT_LE(static_cast<double>(calls) / keys, c.findAndInsert);
    calls = 0;
    const auto read = ReadBack(runs);
    EXPECT_LE(static_cast<double>(calls) / keys, c.readBack);
    ASSERT_EQ(read.size(), c.keys.size());
    for (size_t i = 1; i < read.size(); ++i) {
      ASSERT_LT(read[i - 1].first, read[i].first);
    }
  }
}

}  // namespace
