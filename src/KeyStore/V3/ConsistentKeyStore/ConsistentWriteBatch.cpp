#include "KeyStore/V3/ConsistentKeyStore/ConsistentWriteBatch.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace V3 {

namespace {

// A few runs cover every ascending pattern seen in practice; more would make
// each search of a key check more runs than a tree search costs.
constexpr size_t kMaxRuns = 4;

bool SameBytes(MemRange recorded, MemRange given) {
  return recorded.Size() == given.Size() &&
         (given.Size() == 0 || std::memcmp(recorded.Data(), given.Data(), given.Size()) == 0);
}

}  // namespace

ConsistentWriteBatch::ConsistentWriteBatch(std::shared_ptr<WriteBatch> batch,
                                           std::shared_ptr<KeyComparator> comparator)
    : batch_(std::move(batch)),
      comparator_(std::move(comparator)),
      runs_(&arena_),
      overflow_(KeyLess{comparator_.get()}, &arena_) {
  runs_.reserve(kMaxRuns);
}

ConsistentWriteBatch::~ConsistentWriteBatch() = default;

MemRange ConsistentWriteBatch::Copy(MemRange bytes) {
  if (bytes.Size() == 0) {
    return MemRange();
  }
  auto* copy = static_cast<char*>(arena_.allocate(bytes.Size(), 1));
  std::memcpy(copy, bytes.Data(), bytes.Size());
  return MemRange(copy, bytes.Size());
}

ConsistentWriteBatch::Place ConsistentWriteBatch::Find(MemRange key) {
  Place place;
  // The runs are ordered by their last keys: the first run from the end
  // that ends below the key is the one it may extend, and no run before it
  // can hold the key. A key of an ascending run costs one comparison, a key
  // of the other run of an interleaved pair two.
  for (size_t i = runs_.size(); i-- > 0;) {
    Run& run = runs_[i];
    const int atBack = Compare(run.back().key, key);
    if (atBack < 0) {
      place.run = static_cast<int>(i);
      break;
    }
    if (atBack == 0) {
      place.previous = &run.back().previous;
      return place;
    }
    if (Compare(key, run.front().key) >= 0) {
      const auto last = run.end() - 1;
      const auto found = std::lower_bound(run.begin(), last, key, [this](const Slot& slot, MemRange wanted) {
        return Compare(slot.key, wanted) < 0;
      });
      if (found != last && Compare(key, found->key) == 0) {
        place.previous = &found->previous;
        return place;
      }
    }
  }
  if (!overflow_.empty()) {
    const auto found = overflow_.find(key);
    if (found != overflow_.end()) {
      place.previous = &found->second;
    }
  }
  return place;
}

ConsistentWriteBatch::Recorded ConsistentWriteBatch::Record(const Place& place, MemRange key,
                                                            OptionalValue previous) {
  Slot slot{Copy(key), std::nullopt};
  if (previous.has_value()) {
    slot.previous = Copy(*previous);
  }
  Recorded recorded;
  if (place.run >= 0) {
    // It ends below the next run's last key, so the runs stay in order.
    runs_[static_cast<size_t>(place.run)].push_back(slot);
    recorded.run = place.run;
    return recorded;
  }
  if (runs_.size() < kMaxRuns) {
    // No run ends below the key: as a run of its own it ends first.
    runs_.emplace(runs_.begin())->push_back(slot);
    recorded.run = 0;
    recorded.newRun = true;
    return recorded;
  }
  recorded.node = overflow_.emplace(slot.key, slot.previous).first;
  return recorded;
}

void ConsistentWriteBatch::Forget(const Recorded& recorded) {
  if (recorded.run < 0) {
    overflow_.erase(recorded.node);
  } else if (recorded.newRun) {
    runs_.erase(runs_.begin() + recorded.run);
  } else {
    runs_[static_cast<size_t>(recorded.run)].pop_back();
  }
}

void ConsistentWriteBatch::Put(MemRange key, MemRange value, OptionalValue previous) {
  const Place place = Find(key);
  if (place.previous != nullptr) {
    if (previous.has_value()) {
      if (!place.previous->has_value()) {
        ORVIK_THROW(AssertionFailedException("Conflicting operations in write batch (put)!"));
      }
      if (!SameBytes(**place.previous, *previous)) {
        ORVIK_THROW(AssertionFailedException(
            "Passed two different old values for the same key in put operation!"));
      }
    }
    batch_->Put(key, value);
    return;
  }
  const Recorded recorded = Record(place, key, previous);
  try {
    batch_->Put(key, value);
  } catch (...) {
    // A key recorded without its entry would pair every later previous value
    // with the wrong entry in Visit, and the checksum would drift.
    Forget(recorded);
    throw;
  }
}

void ConsistentWriteBatch::Delete(MemRange key, MemRange previous) {
  const Place place = Find(key);
  if (place.previous != nullptr) {
    if (!place.previous->has_value() || !SameBytes(**place.previous, previous)) {
      ORVIK_THROW(AssertionFailedException("Conflicting operations in write batch (delete)!"));
    }
    // An earlier put of the key in this batch must not survive its deletion.
    batch_->Delete(key);
    return;
  }
  const Recorded recorded = Record(place, key, previous);
  try {
    batch_->Delete(key);
  } catch (...) {
    Forget(recorded);
    throw;
  }
}

uint64_t ConsistentWriteBatch::Size() { return batch_->GetSize(); }

void ConsistentWriteBatch::Visit(const Visitor& visitor) const {
  // The recorded keys in key order: the runs merged with the overflow tree.
  struct Head {
    const Slot* at;
    const Slot* end;
  };
  Head heads[kMaxRuns];
  size_t count = 0;
  for (const Run& run : runs_) {
    // Kept ordered by first key, so that runs that do not overlap are read
    // one after the other without comparing.
    size_t i = count++;
    for (; i > 0 && Compare(run.front().key, heads[i - 1].at->key) < 0; --i) {
      heads[i] = heads[i - 1];
    }
    heads[i] = Head{run.data(), run.data() + run.size()};
  }
  bool disjoint = overflow_.empty();
  for (size_t i = 1; disjoint && i < count; ++i) {
    disjoint = Compare((heads[i - 1].end - 1)->key, heads[i].at->key) < 0;
  }
  size_t current = 0;
  auto node = overflow_.begin();
  auto next = [&]() -> const OptionalValue* {
    if (disjoint) {
      while (current < count && heads[current].at == heads[current].end) {
        ++current;
      }
      return current < count ? &(heads[current].at++)->previous : nullptr;
    }
    Head* least = nullptr;
    for (size_t i = 0; i < count; ++i) {
      if (heads[i].at != heads[i].end && (least == nullptr || Compare(heads[i].at->key, least->at->key) < 0)) {
        least = &heads[i];
      }
    }
    if (node != overflow_.end() && (least == nullptr || Compare(node->first, least->at->key) < 0)) {
      return &(node++)->second;
    }
    return least != nullptr ? &(least->at++)->previous : nullptr;
  };
  batch_->Visit([&](KeyStoreOperation operation, MemRange key, MemRange value) {
    const OptionalValue* previous = next();
    if (previous == nullptr) {
      ORVIK_THROW(InternalErrorException("Write batch holds a key without its previous value"));
    }
    OptionalValue newValue;
    if (operation == KeyStoreOperation::Put) {
      newValue = value;
    }
    visitor(operation, key, newValue, *previous);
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
