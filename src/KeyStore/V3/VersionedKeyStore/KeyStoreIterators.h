// The iterators of the versioned key store: the local read iterator over
// copies of live values, and the update iterator that walks the version
// index node by node between two sync times.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Kelsum/VersionVector.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/IteratorBase.h"
#include "KeyStore/Common/KeyStore.h"

namespace V3 {

class ConsistentKeyStoreBase;

/// The iterator interface the versioned store hands out and takes in: data
/// record keys with their values, or user keys with their values.
using RawKeyStoreIterator = IteratorBase<ConstTuple, ConstTuple>;

/// The pairs of a local read, owned copies, so the store may change while
/// they are read. Filled by the store, then only the position moves.
class VersionedKeyStoreIterator : public RawKeyStoreIterator {
 public:
  VersionedKeyStoreIterator() = default;
  ~VersionedKeyStoreIterator() override;

  void Append(const ConstTuple& key, const ConstTuple& value) { pairs_.emplace_back(Tuple(key), Tuple(value)); }
  void SetTruncated(bool truncated) { truncated_ = truncated; }

  bool IsValid() override { return position_ < pairs_.size(); }
  bool HasMore() override { return truncated_; }
  bool IsOffline() override { return false; }
  ConstTuple GetKey() const override { return IsOn() ? ConstTuple(pairs_[position_].first) : ConstTuple(); }
  ConstTuple GetValue() const override { return IsOn() ? ConstTuple(pairs_[position_].second) : ConstTuple(); }
  void MoveFirst() override { position_ = 0; }
  /// Timed by the process profiler while profiling is switched on.
  void MoveNext() override;

 private:
  bool IsOn() const { return position_ < pairs_.size(); }

  std::vector<std::pair<Tuple, Tuple>> pairs_;
  size_t position_ = 0;
  bool truncated_ = false;
};

/// Walks the version index of a consistent store from a start to an end
/// version vector, node by node in node order and, within a node, in counter
/// order, yielding (data-record key, value) for every change. Records whose
/// key matches a skip pattern are passed over (their version still counts as
/// taken). Once the byte budget is used up or the time budget has run out,
/// it stops at the next change of commit version, so a transaction is never
/// split; it then still walks the remaining nodes so that the progress
/// vector says, per node of the end vector, up to which version changes
/// were taken.
///
/// Not synchronised; the store is read while the iterator is used.
class KeyStoreUpdateIterator : public RawKeyStoreIterator {
 public:
  /// The monotonic clock of the time budget, replaceable in tests.
  class SteadyClock {
   public:
    virtual int64_t Now();  ///< nanoseconds
    virtual ~SteadyClock() = default;
  };

  /// Stands on the first record to yield, if any. A byte budget of 0 and a
  /// time budget of 0 or less mean none. The logger and the store must
  /// outlive the iterator.
  KeyStoreUpdateIterator(const Logger* logger, ConsistentKeyStoreBase* store, const VersionVector& start,
                         const VersionVector& end, uint64_t byteBudget, int64_t timeBudgetMs,
                         const std::vector<Tuple>& skipPatterns, std::unique_ptr<SteadyClock> clock);
  ~KeyStoreUpdateIterator() override;

  bool IsValid() override { return nodeIterator_ != nullptr; }
  /// After the end: whether a budget stopped the walk.
  bool HasMore() override;
  bool IsOffline() override { return false; }
  ConstTuple GetKey() const override { return ConstTuple(currentKey_); }
  ConstTuple GetValue() const override { return currentValue_; }
  /// A new walk from the start vector; a run-out time budget stays run out.
  void MoveFirst() override;
  void MoveNext() override;

  /// Per node, the version up to which changes were taken.
  VersionVector GetProgress() const;
  uint32_t GetUpdateKeys() const { return updateKeys_; }
  uint32_t GetSkippedKeys() const { return skippedKeys_; }

 private:
  void Walk();
  bool OpenNode(NodeId node, uint64_t from, uint64_t to);
  bool Scan();
  bool TimeBudgetExceeded();
  void Clear();

  // Set in the constructor, then read-only.
  const Logger* logger_;
  ConsistentKeyStoreBase* store_;
  VersionVector start_;
  std::vector<Version> end_;
  uint64_t byteBudget_;
  int64_t timeBudgetMs_;
  std::vector<Tuple> skipPatterns_;
  std::unique_ptr<SteadyClock> clock_;
  int64_t startTime_;

  uint64_t bytesRead_ = 0;
  bool timedOut_ = false;
  uint32_t updateKeys_ = 0;
  uint32_t skippedKeys_ = 0;
  // The progress vector, sorted by node; the walk inserts and removes at
  // its cursor.
  std::vector<Version> progress_;
  size_t progressCursor_ = 0;
  size_t endCursor_ = 0;
  // The progress entry of the node being scanned.
  size_t nodeIndex_ = 0;
  std::unique_ptr<KeyStoreIterator> nodeIterator_;
  Version lastVersion_;
  Tuple currentKey_;
  ConstTuple currentValue_;
  MutableBuffer valueBuffer_;
};

}  // namespace V3
