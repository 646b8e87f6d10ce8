#include "KeyStore/V3/VersionedKeyStore/KeyStoreIterators.h"

#include <chrono>

#include "Common/Profile/Profiler.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"

namespace V3 {

VersionedKeyStoreIterator::~VersionedKeyStoreIterator() = default;

void VersionedKeyStoreIterator::MoveNext() {
  ORVIK_PROFILE_FUNCTION();
  if (IsOn()) {
    ++position_;
  }
}

int64_t KeyStoreUpdateIterator::SteadyClock::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

KeyStoreUpdateIterator::KeyStoreUpdateIterator(const Logger* logger, ConsistentKeyStoreBase* store,
                                               const VersionVector& start, const VersionVector& end,
                                               uint64_t byteBudget, int64_t timeBudgetMs,
                                               const std::vector<Tuple>& skipPatterns,
                                               std::unique_ptr<SteadyClock> clock)
    : logger_(logger),
      store_(store),
      start_(start),
      end_(end.Entries()),
      byteBudget_(byteBudget),
      timeBudgetMs_(timeBudgetMs),
      skipPatterns_(skipPatterns),
      clock_(clock ? std::move(clock) : std::make_unique<SteadyClock>()),
      startTime_(clock_->Now()) {
  progress_ = start_.Entries();
  Walk();
}

KeyStoreUpdateIterator::~KeyStoreUpdateIterator() = default;

bool KeyStoreUpdateIterator::HasMore() {
  if (IsValid()) {
    return false;
  }
  return (byteBudget_ != 0 && bytesRead_ >= byteBudget_) || timedOut_;
}

void KeyStoreUpdateIterator::MoveFirst() {
  bytesRead_ = 0;
  updateKeys_ = 0;
  skippedKeys_ = 0;
  progress_ = start_.Entries();
  progressCursor_ = 0;
  endCursor_ = 0;
  nodeIterator_.reset();
  Walk();
}

void KeyStoreUpdateIterator::MoveNext() {
  if (!nodeIterator_) {
    return;
  }
  nodeIterator_->MoveNext();
  if (!Scan()) {
    Walk();
  }
}

VersionVector KeyStoreUpdateIterator::GetProgress() const {
  VersionVector progress;
  for (const Version& entry : progress_) {
    progress.Add(entry);
  }
  return progress;
}

void KeyStoreUpdateIterator::Clear() {
  nodeIterator_.reset();
  currentKey_ = Tuple();
  currentValue_ = ConstTuple();
}

void KeyStoreUpdateIterator::Walk() {
  for (;;) {
    if (endCursor_ >= end_.size()) {
      progress_.erase(progress_.begin() + static_cast<std::ptrdiff_t>(progressCursor_), progress_.end());
      Clear();
      return;
    }
    const Version endEntry = end_[endCursor_];
    if (progressCursor_ >= progress_.size() || endEntry.GetNodeId() < progress_[progressCursor_].GetNodeId()) {
      progress_.insert(progress_.begin() + static_cast<std::ptrdiff_t>(progressCursor_),
                       Version(endEntry.GetNodeId(), 0));
      nodeIndex_ = progressCursor_++;
      ++endCursor_;
      if (OpenNode(endEntry.GetNodeId(), 0, endEntry.GetCounter())) {
        return;
      }
      continue;
    }
    Version& entry = progress_[progressCursor_];
    if (entry.GetNodeId() < endEntry.GetNodeId()) {
      progress_.erase(progress_.begin() + static_cast<std::ptrdiff_t>(progressCursor_));
      continue;
    }
    if (entry.GetCounter() < endEntry.GetCounter()) {
      const uint64_t from = entry.GetCounter() == 0 ? 0 : (entry + 1).GetCounter();
      nodeIndex_ = progressCursor_++;
      ++endCursor_;
      if (OpenNode(endEntry.GetNodeId(), from, endEntry.GetCounter())) {
        return;
      }
      continue;
    }
    entry = endEntry;
    ++progressCursor_;
    ++endCursor_;
  }
}

bool KeyStoreUpdateIterator::OpenNode(NodeId node, uint64_t from, uint64_t to) {
  Tuple low;
  low.Append(TupleElement(static_cast<uint8_t>(RecordKind::Index))).Append(TupleElement(Version(node, from)));
  low.Append(TupleElement::Min());
  Tuple high;
  high.Append(TupleElement(static_cast<uint8_t>(RecordKind::Index))).Append(TupleElement(Version(node, to)));
  high.Append(TupleElement::Max());
  nodeIterator_ = store_->GetIterator(KeyRange(low.GetRange(), high.GetRange()));
  if (!nodeIterator_->IsValid()) {
    Clear();
    return false;
  }
  return Scan();
}

bool KeyStoreUpdateIterator::Scan() {
  while (nodeIterator_->IsValid()) {
    const ConstTuple indexKey(nodeIterator_->Key());
    const auto operation = static_cast<uint8_t>(nodeIterator_->Value().Read<char>());
    Tuple dataKey;
    if (indexKey.Size() > 4 && indexKey.Get(4).GetUInt32() != kNoTag) {
      dataKey.Append(TupleElement(static_cast<uint8_t>(RecordKind::Tagged)))
          .Append(indexKey.Get(4))
          .Append(indexKey.Get(2))
          .Append(indexKey.Get(1))
          .Append(indexKey.Get(3))
          .Append(TupleElement(operation));
    } else {
      dataKey.Append(TupleElement(operation))
          .Append(indexKey.Get(2))
          .Append(indexKey.Get(1))
          .Append(indexKey.Get(3));
    }
    const Version version = indexKey.Get(1).GetVersion();
    bool skip = false;
    for (const Tuple& pattern : skipPatterns_) {
      if (MatchesPattern(dataKey, pattern)) {
        skip = true;
        break;
      }
    }
    if (skip) {
      ++skippedKeys_;
    } else {
      ++updateKeys_;
      const MemRange value = store_->Get(dataKey.GetRange(), &valueBuffer_);
      currentValue_ = ConstTuple(value);
      bytesRead_ += dataKey.DataSize() + value.Size();
    }
    const bool boundary = !(lastVersion_.IsNil() || lastVersion_ == version);
    if (boundary && ((byteBudget_ != 0 && bytesRead_ >= byteBudget_) || TimeBudgetExceeded())) {
      Clear();
      return false;
    }
    lastVersion_ = version;
    progress_[nodeIndex_] = version;
    currentKey_ = std::move(dataKey);
    if (skip) {
      nodeIterator_->MoveNext();
      continue;
    }
    return true;
  }
  Clear();
  return false;
}

bool KeyStoreUpdateIterator::TimeBudgetExceeded() {
  if (timedOut_) {
    return true;
  }
  if (timeBudgetMs_ <= 0) {
    return false;
  }
  const int64_t elapsed = clock_->Now() - startTime_;
  if (elapsed <= timeBudgetMs_ * 1000000) {
    return false;
  }
  timedOut_ = true;
  ORVIK_LOG_DEBUG(*logger_, "KeyStoreUpdateIterator taking too much time " << elapsed / 1000000
                                                                           << "ms. updateKeys=" << updateKeys_
                                                                           << ", skippedKeys=" << skippedKeys_);
  return true;
}

}  // namespace V3
