#include "KeyStore/V3/ConsistentKeyStore/ConsistentWriteBatch.h"

#include <cstring>
#include <new>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "KeyStore/Common/DbWriteBatch.h"

namespace V3 {

namespace {

bool SameBytes(MemRange recorded, MemRange given) {
  return recorded.Size() == given.Size() &&
         (given.Size() == 0 || std::memcmp(recorded.Data(), given.Data(), given.Size()) == 0);
}

}  // namespace

ConsistentWriteBatch::ConsistentWriteBatch(std::shared_ptr<WriteBatch> batch,
                                           std::shared_ptr<KeyComparator> comparator)
    : batch_(std::move(batch)),
      noted_(dynamic_cast<DbWriteBatch*>(batch_.get())),
      comparator_(std::move(comparator)),
      keys_(Order{comparator_.get()}, &arena_) {}

ConsistentWriteBatch::~ConsistentWriteBatch() = default;

MemRange ConsistentWriteBatch::Copy(MemRange bytes) {
  if (bytes.Size() == 0) {
    return MemRange();
  }
  auto* copy = static_cast<char*>(arena_.allocate(bytes.Size(), 1));
  std::memcpy(copy, bytes.Data(), bytes.Size());
  return MemRange(copy, bytes.Size());
}

const OptionalValue* ConsistentWriteBatch::Note(OptionalValue previous) {
  if (!previous.has_value()) {
    // The note of every key new to the store: notes are never changed.
    static const OptionalValue kAbsent;
    return &kAbsent;
  }
  previous = Copy(*previous);
  return new (arena_.allocate(sizeof(OptionalValue), alignof(OptionalValue))) OptionalValue(previous);
}

namespace {

void CheckPut(const OptionalValue& recorded, const OptionalValue& previous) {
  if (previous.has_value()) {
    if (!recorded.has_value()) {
      ORVIK_THROW(AssertionFailedException("Conflicting operations in write batch (put)!"));
    }
    if (!SameBytes(*recorded, *previous)) {
      ORVIK_THROW(AssertionFailedException("Passed two different old values for the same key in put operation!"));
    }
  }
}

void CheckDelete(const OptionalValue& recorded, MemRange previous) {
  if (!recorded.has_value() || !SameBytes(*recorded, previous)) {
    ORVIK_THROW(AssertionFailedException("Conflicting operations in write batch (delete)!"));
  }
}

}  // namespace

void ConsistentWriteBatch::Put(MemRange key, MemRange value, OptionalValue previous) {
  if (noted_ != nullptr) {
    const DbWriteBatch::Spot spot = noted_->Locate(key);
    const void* note = spot.held != nullptr ? spot.held->note : nullptr;
    if (note != nullptr) {
      CheckPut(*static_cast<const OptionalValue*>(note), previous);
    } else {
      note = Note(previous);
    }
    // Nothing changes unless the write succeeds, and then with its note.
    noted_->WriteAt(spot, key, KeyStoreOperation::Put, value).note = note;
    return;
  }
  const Keys::Place place = keys_.Find(key);
  if (place.held != nullptr) {
    CheckPut(*place.held, previous);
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
  if (noted_ != nullptr) {
    const DbWriteBatch::Spot spot = noted_->Locate(key);
    const void* note = spot.held != nullptr ? spot.held->note : nullptr;
    if (note != nullptr) {
      CheckDelete(*static_cast<const OptionalValue*>(note), previous);
    } else {
      note = Note(previous);
    }
    // An earlier put of the key in this batch must not survive its deletion.
    noted_->WriteAt(spot, key, KeyStoreOperation::Delete, MemRange()).note = note;
    return;
  }
  const Keys::Place place = keys_.Find(key);
  if (place.held != nullptr) {
    CheckDelete(*place.held, previous);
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
  if (noted_ != nullptr) {
    noted_->VisitNoted([&](KeyStoreOperation operation, MemRange key, MemRange value, const void* note) {
      if (note == nullptr) {
        ORVIK_THROW(InternalErrorException("Write batch holds a key without its previous value"));
      }
      OptionalValue newValue;
      if (operation == KeyStoreOperation::Put) {
        newValue = value;
      }
      visitor(operation, key, newValue, *static_cast<const OptionalValue*>(note));
    });
    return;
  }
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

void ConsistentWriteBatchAdapter::Put(MemRange key, MemRange value, OptionalValue) { batch_->Put(key, value); }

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
