// Helpers shared by the key-store tests: temporary directories, byte and
// tuple keys, and reading whole iterations into vectors.
#pragma once

#include "TempDir.h"
#include "LogCapture.h"
#include "ThrownBy.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Common/Buffers/MemRange.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/Common/KeyStore.h"

namespace keystore_test {

using ::TempDir;

inline MemRange Bytes(const std::string& text) { return MemRange(text.data(), text.size()); }

inline std::string Text(MemRange range) {
  return range.IsEmpty() ? std::string() : std::string(range.Data(), range.Size());
}

/// An encoded tuple of the given elements.
inline Tuple MakeTuple(std::initializer_list<TupleElement> elements) {
  Tuple tuple;
  for (const TupleElement& element : elements) {
    tuple.Append(element);
  }
  return tuple;
}

inline std::string TupleBytes(std::initializer_list<TupleElement> elements) {
  const Tuple tuple = MakeTuple(elements);
  return std::string(tuple.Data(), tuple.DataSize());
}

/// Every key of an iteration from its current position on, in its order.
template <typename Iterator>
std::vector<std::string> Keys(Iterator& iterator) {
  std::vector<std::string> keys;
  for (; iterator.IsValid(); iterator.MoveNext()) {
    keys.push_back(Text(iterator.Key()));
  }
  return keys;
}

/// Every (key, value) of an iteration from its current position on.
template <typename Iterator>
std::vector<std::pair<std::string, std::string>> Entries(Iterator& iterator) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (; iterator.IsValid(); iterator.MoveNext()) {
    entries.emplace_back(Text(iterator.Key()), Text(iterator.Value()));
  }
  return entries;
}

inline std::vector<std::string> ForwardKeys(KeyStore& store, const std::string& start, const std::string& end,
                                            const SnapshotHandle* snapshot = nullptr) {
  auto iterator = store.GetIterator(KeyRange(Bytes(start), Bytes(end)), snapshot);
  return Keys(*iterator);
}

inline std::vector<std::string> ReverseKeys(KeyStore& store, const std::string& start, const std::string& end,
                                            const SnapshotHandle* snapshot = nullptr) {
  auto iterator = store.GetReverseIterator(KeyRange(Bytes(start), Bytes(end)), snapshot);
  return Keys(*iterator);
}

/// The value of key as a text, through Get with a fresh buffer.
inline std::string GetText(const KeyStore& store, const std::string& key, const SnapshotHandle* snapshot = nullptr) {
  MutableBuffer buffer;
  return Text(store.Get(Bytes(key), &buffer, snapshot));
}

}  // namespace keystore_test
