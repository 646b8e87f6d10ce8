#include "KeyStore/V3/ConsistentKeyStore/ConsistentWriteBatch.h"

#include <cstring>
#include <iterator>
#include <tuple>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace V3 {

namespace {

MemRange View(const std::pmr::string& bytes) { return MemRange(bytes.data(), bytes.size()); }

bool SameBytes(const std::pmr::string& recorded, MemRange given) {
  return recorded.size() == given.Size() &&
         (given.Size() == 0 || std::memcmp(recorded.data(), given.Data(), given.Size()) == 0);
}

}  // namespace

bool ConsistentWriteBatch::KeyLess::operator()(const std::pmr::string& a, const std::pmr::string& b) const {
  return comparator->Compare(View(a), View(b)) < 0;
}

bool ConsistentWriteBatch::KeyLess::operator()(const std::pmr::string& a, MemRange b) const {
  return comparator->Compare(View(a), b) < 0;
}

bool ConsistentWriteBatch::KeyLess::operator()(MemRange a, const std::pmr::string& b) const {
  return comparator->Compare(a, View(b)) < 0;
}

ConsistentWriteBatch::ConsistentWriteBatch(std::shared_ptr<WriteBatch> batch,
                                           std::shared_ptr<KeyComparator> comparator)
    : batch_(std::move(batch)),
      previous_(KeyLess{std::move(comparator)}, &arena_),
      recent_{previous_.end(), previous_.end()} {}

ConsistentWriteBatch::~ConsistentWriteBatch() = default;

ConsistentWriteBatch::PreviousValues::iterator ConsistentWriteBatch::Search(MemRange key) {
  // Keys mostly arrive in ascending runs: a versioned commit writes its
  // records and their index entries as two runs interleaved. A key that
  // falls right after one of the last two keys written is placed with two
  // comparisons instead of a search of the whole tree. Otherwise one search
  // serves the check and the insert.
  const auto& less = previous_.key_comp();
  for (const PreviousValues::iterator& recent : recent_) {
    if (recent == previous_.end() || !less(recent->first, key)) {
      continue;
    }
    auto next = std::next(recent);
    if (next == previous_.end() || !less(next->first, key)) {
      return next;
    }
  }
  return previous_.lower_bound(key);
}

bool ConsistentWriteBatch::Holds(PreviousValues::iterator node, MemRange key) const {
  return node != previous_.end() && !previous_.key_comp()(key, node->first);
}

ConsistentWriteBatch::PreviousValues::iterator ConsistentWriteBatch::Record(PreviousValues::iterator before,
                                                                            MemRange key,
                                                                            OptionalValue previous) {
  std::optional<std::pmr::string> recorded;
  if (previous.has_value()) {
    recorded.emplace(previous->Data(), previous->Size(), &arena_);
  }
  return previous_.emplace_hint(before, std::piecewise_construct, std::forward_as_tuple(key.Data(), key.Size()),
                                std::forward_as_tuple(std::move(recorded)));
}

void ConsistentWriteBatch::Remember(PreviousValues::iterator node) {
  if (recent_[0] != node) {
    recent_[1] = recent_[0];
    recent_[0] = node;
  }
}

void ConsistentWriteBatch::Put(MemRange key, MemRange value, OptionalValue previous) {
  auto found = Search(key);
  if (Holds(found, key)) {
    if (previous.has_value()) {
      if (!found->second.has_value()) {
        ORVIK_THROW(AssertionFailedException("Conflicting operations in write batch (put)!"));
      }
      if (!SameBytes(*found->second, *previous)) {
        ORVIK_THROW(AssertionFailedException(
            "Passed two different old values for the same key in put operation!"));
      }
    }
    batch_->Put(key, value);
    Remember(found);
    return;
  }
  auto inserted = Record(found, key, previous);
  try {
    batch_->Put(key, value);
  } catch (...) {
    // A key recorded without its entry would pair every later previous value
    // with the wrong entry in Visit, and the checksum would drift.
    previous_.erase(inserted);
    throw;
  }
  Remember(inserted);
}

void ConsistentWriteBatch::Delete(MemRange key, MemRange previous) {
  auto found = Search(key);
  if (Holds(found, key)) {
    if (!found->second.has_value() || !SameBytes(*found->second, previous)) {
      ORVIK_THROW(AssertionFailedException("Conflicting operations in write batch (delete)!"));
    }
    // An earlier put of the key in this batch must not survive its deletion.
    batch_->Delete(key);
    Remember(found);
    return;
  }
  auto inserted = Record(found, key, previous);
  try {
    batch_->Delete(key);
  } catch (...) {
    previous_.erase(inserted);
    throw;
  }
  Remember(inserted);
}

uint64_t ConsistentWriteBatch::Size() { return batch_->GetSize(); }

void ConsistentWriteBatch::Visit(const Visitor& visitor) const {
  auto cursor = previous_.begin();
  batch_->Visit([&](KeyStoreOperation operation, MemRange key, MemRange value) {
    if (cursor == previous_.end()) {
      ORVIK_THROW(InternalErrorException("Write batch holds a key without its previous value"));
    }
    OptionalValue previousValue;
    if (cursor->second.has_value()) {
      previousValue = View(*cursor->second);
    }
    ++cursor;
    OptionalValue newValue;
    if (operation == KeyStoreOperation::Put) {
      newValue = value;
    }
    visitor(operation, key, newValue, previousValue);
  });
}

ConsistentWriteBatchAdapter::ConsistentWriteBatchAdapter(std::shared_ptr<WriteBatch> batch)
    : batch_(std::move(batch)) {}

ConsistentWriteBatchAdapter::~ConsistentWriteBatchAdapter() = default;

void ConsistentWriteBatchAdapter::Put(MemRange key, MemRange value, OptionalValue) {
  batch_->Put(key, value);
}

void ConsistentWriteBatchAdapter::Delete(MemRange key, MemRange) { batch_->Delete(key); }

uint64_t ConsistentWriteBatchAdapter::Size() { return batch_->GetSize(); }

void ConsistentWriteBatchAdapter::Visit(const Visitor& visitor) const {
  batch_->Visit([&](KeyStoreOperation operation, MemRange key, MemRange value) {
    if (operation == KeyStoreOperation::Put) {
      visitor(operation, key, value, std::nullopt);
    } else if (operation == KeyStoreOperation::Delete) {
      visitor(operation, key, std::nullopt, MemRange());
    }
  });
}

}  // namespace V3
