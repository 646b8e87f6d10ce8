// Entries, chains and clocks for the tests of stored procedures at the level
// of the stages.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/Tuple/Tuple.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "BoxedTestSupport.h"
#include "ManualClock.h"

namespace MetaStoreTest {

/// The key "k00", "k01", ... of the application index.
inline BoxedKey AppKey(int number) {
  char text[8];
  std::snprintf(text, sizeof(text), "k%02d", number);
  return BoxedKey(BoxedIndex::App, MetaStoreCommonTest::T(std::string(text)));
}

/// A live entry with a value of `valueBytes` characters, both versions set.
inline BoxedKeyValue AppEntry(int number, size_t valueBytes = 4) {
  BoxedValue value(MetaStoreCommonTest::T(std::string(valueBytes, 'v')));
  value.SetSecondElement(Version(1, 5));
  value.SetThirdElement(Version(1, 5));
  return BoxedKeyValue(AppKey(number), std::move(value));
}

/// Entries first..last (inclusive).
inline std::vector<BoxedKeyValue> AppEntries(int first, int last, size_t valueBytes = 4) {
  std::vector<BoxedKeyValue> entries;
  for (int number = first; number <= last; ++number) {
    entries.push_back(AppEntry(number, valueBytes));
  }
  return entries;
}

/// An iterator over copies of the entries, without limits.
inline std::unique_ptr<StagePersistentIterator> IteratorOver(std::vector<BoxedKeyValue> entries) {
  return std::make_unique<StagePersistentIterator>(std::move(entries), nullptr);
}

/// The keys an iterator delivers from its first entry on, as text.
inline std::vector<std::string> KeysOf(StageIterator* iterator) {
  std::vector<std::string> keys;
  if (iterator == nullptr) {
    return keys;
  }
  for (iterator->MoveFirst(); iterator->IsValid(); iterator->MoveNext()) {
    keys.push_back(iterator->GetKey().Unbox().ToString());
  }
  return keys;
}

inline std::string KeyText(const ConstBoxedKey& key) { return key.Unbox().ToString(); }

}  // namespace MetaStoreTest
