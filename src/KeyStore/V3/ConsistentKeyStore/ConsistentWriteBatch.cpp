#include "KeyStore/V3/ConsistentKeyStore/ConsistentWriteBatch.h"

#include <cstring>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace V3 {

namespace {

bool SameBytes(MemRange recorded, MemRange given) {
  return recorded.Size() == given.Size() &&
         (given.Size() == 0 || std::memcmp(recorded.Data(), given.Data(), given.Size()) == 0);
}

}  // namespace

ConsistentWriteBatch::ConsistentWriteBatch(std::shared_ptr<WriteBatch> batch,
                                           std::shared_ptr<KeyComparator> comparator)
    : batch_(std::move(batch)), comparator_(std::move(comparator)), keys_(Order{comparator_.get()}, &arena_) {}

ConsistentWriteBatch::~ConsistentWriteBatch() = default;

MemRange ConsistentWriteBatch::Copy(MemRange bytes) {
  if (bytes.Size() == 0) {
    return MemRange();
  }
  auto* copy = static_cast<char*>(arena_.allocate(bytes.Size(), 1));
  std::memcpy(copy, bytes.Data(), bytes.Size());
  return MemRange(copy, bytes.Size());
}

void ConsistentWriteBatch::Put(MemRange key, MemRange value, OptionalValue previous) {
  const Keys::Place place = keys_.Find(key);
  if (place.held != nullptr) {
    if (previous.has_value()) {
      if (!place.held->has_value()) {
        ORVIK_THROW(AssertionFailedException("Conflicting operations in write batch (put)!"));
      }
      if (!SameBytes(**place.held, *previous)) {
        ORVIK_THROW(AssertionFailedException(
            "Passed two different old values for the same key in put operation!"));
      }
    }
    batch_->Put(key, value);
    return;
  }
  if (previous.has_value()) {
    previous = Copy(*previous);
  }
  const Keys::Inserted inserted = keys_.Insert(place, Copy(key), previous);
  try {
    batch_->Put(key, value);
  } catch (...) {
    // A key recorded without its entry would pair every later previous value
    // with the wrong entry in Visit, and the checksum would drift.
    keys_.Undo(inserted);
    throw;
  }
}

void ConsistentWriteBatch::Delete(MemRange key, MemRange previous) {
  const Keys::Place place = keys_.Find(key);
  if (place.held != nullptr) {
    if (!place.held->has_value() || !SameBytes(**place.held, previous)) {
      ORVIK_THROW(AssertionFailedException("Conflicting operations in write batch (delete)!"));
    }
    // An earlier put of the key in this batch must not survive its deletion.
    batch_->Delete(key);
    return;
  }
  const Keys::Inserted inserted = keys_.Insert(place, Copy(key), Copy(previous));
  try {
    batch_->Delete(key);
  } catch (...) {
    keys_.Undo(inserted);
    throw;
  }
}

uint64_t ConsistentWriteBatch::Size() { return batch_->GetSize(); }

void ConsistentWriteBatch::Visit(const Visitor& visitor) const {
  Keys::Cursor recorded(keys_);
  batch_->Visit([&](KeyStoreOperation operation, MemRange key, MemRange value) {
    const Keys::Slot* slot = recorded.Next();
    if (slot == nullptr) {
      ORVIK_THROW(InternalErrorException("Write batch holds a key without its previous value"));
    }
    OptionalValue newValue;
    if (operation == KeyStoreOperation::Put) {
      newValue = value;
    }
    visitor(operation, key, newValue, slot->payload);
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
