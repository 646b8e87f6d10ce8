#include "KeyStore/Common/DbWriteBatch.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Utils/ScopedAction.h"
#include "DevSupport/DebugPointManager.h"
#include "KeyStore/Common/DefaultKeyComparator.h"

DbWriteBatch::Order::Order(const KeyComparator* comparator)
    : comparator_(comparator), bytewise_(DefaultKeyComparator::IsExactly(*comparator)) {}

int DbWriteBatch::Order::operator()(MemRange a, MemRange b) const {
  return bytewise_ ? DefaultKeyComparator::CompareBytes(a, b) : comparator_->Compare(a, b);
}

DbWriteBatch::DbWriteBatch(uint32_t maxKeySize, const KeyStoreFatalErrorHandler& fatalErrorHandler,
                           std::shared_ptr<KeyComparator> comparator)
    : maxKeySize_(maxKeySize),
      fatalErrorHandler_(fatalErrorHandler),
      comparator_(std::move(comparator)),
      entries_(Order(comparator_.get()), &arena_) {}

DbWriteBatch::~DbWriteBatch() = default;

char* DbWriteBatch::Copy(MemRange bytes) {
  if (bytes.Size() == 0) {
    return nullptr;
  }
  auto* copy = static_cast<char*>(arena_.allocate(bytes.Size(), 1));
  std::memcpy(copy, bytes.Data(), bytes.Size());
  return copy;
}

DbWriteBatch::Spot DbWriteBatch::Locate(MemRange key) { return entries_.Find(key); }

DbWriteBatch::Entry& DbWriteBatch::WriteAt(const Spot& spot, MemRange key, KeyStoreOperation operation,
                                           MemRange value) {
  Entry* entry = spot.held;
  if (entry == nullptr) {
    // Both copies before the insert: a failed copy leaves no entry behind.
    char* keyCopy = Copy(key);
    char* valueCopy = Copy(value);
    entry =
        entries_.Insert(spot, MemRange(keyCopy, key.Size()), Entry{operation, valueCopy, value.Size(), value.Size()})
            .payload;
  } else if (value.Size() <= entry->capacity) {
    // A key written again mostly gets a value of the same size.
    if (value.Size() != 0) {
      std::memcpy(entry->bytes, value.Data(), value.Size());
    }
    entry->operation = operation;
    entry->size = value.Size();
  } else {
    entry->bytes = Copy(value);
    entry->capacity = value.Size();
    entry->operation = operation;
    entry->size = value.Size();
  }
  ++(operation == KeyStoreOperation::Delete ? counters_.deletes : counters_.puts);
  return *entry;
}

void DbWriteBatch::Put(MemRange key, MemRange value) { WriteAt(Locate(key), key, KeyStoreOperation::Put, value); }

void DbWriteBatch::Delete(MemRange key) { WriteAt(Locate(key), key, KeyStoreOperation::Delete, MemRange()); }

void DbWriteBatch::Visit(const Visitor& visitor) {
  entries_.ForEach(
      [&](const Entries::Slot& slot) { visitor(slot.payload.operation, slot.key, slot.payload.Value()); });
}

void DbWriteBatch::VisitNoted(const NotedVisitor& visitor) const {
  entries_.ForEach([&](const Entries::Slot& slot) {
    visitor(slot.payload.operation, slot.key, slot.payload.Value(), slot.payload.note);
  });
}

size_t DbWriteBatch::GetSize() { return entries_.Size(); }

void DbWriteBatch::ValidateKey(MemRange key) const {
  if (key.Size() == 0) {
    ORVIK_THROW(std::invalid_argument("Key cannot be empty!"));
  }
  if (key.Size() > maxKeySize_) {
    ORVIK_THROW(std::invalid_argument("Key size is too large!"), key.Size(), maxKeySize_);
  }
}

void DbWriteBatch::ApplyAll() {
  entries_.ForEach([this](const Entries::Slot& slot) {
    ValidateKey(slot.key);
    if (slot.payload.operation == KeyStoreOperation::Put) {
      PutEntry(slot.key, slot.payload.Value());
    } else if (slot.payload.operation == KeyStoreOperation::Delete) {
      DeleteEntry(slot.key);
    }
    ORVIK_DEBUG_POINT("DbWriteBatch.ApplyAll");
  });
}

void DbWriteBatch::Commit() {
  ORVIK_DEBUG_POINT("DbWriteBatch.BeforeBeginTransaction");
  const auto started = std::chrono::steady_clock::now();
  const ScopedAction timer([this, started] {
    counters_.totalCommitTime += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  });

  BeginTransaction();
  try {
    ApplyAll();
    ORVIK_DEBUG_POINT("DbWriteBatch.BeforeCommitTransaction");
  } catch (...) {
    AbortTransaction();
    ++counters_.aborts;
    counters_.puts = 0;
    counters_.deletes = 0;
    throw;
  }
  CommitTransaction();
  ++counters_.commits;
  entries_.Clear();
  arena_.release();
}

WriteBatchCounters DbWriteBatch::DrainCounters() { return std::exchange(counters_, {}); }
