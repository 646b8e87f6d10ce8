// A walk over the Floating or the SoftPin index of the cache, oldest first.
#pragma once

#include <cstdint>
#include <memory>

#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/Iterators/StageIterator.h"
#include "MetaStore/Common/StageInterfaces.h"

class StagePersistentIterator;

/// Yields the entries of index 82 (floating) or 83 (SoftPin), in key order,
/// from a start key up to and including the cache time `upTo`. The entries
/// are read from the stages below the cache in batches of `batchSize`, each
/// an in-memory copy; no iterator of the stages below stays open between
/// batches, so the caller may commit deletions between two steps. Each
/// further batch is a fresh read from where the previous one stopped: it
/// sees the index as it is then. A read copies at most `batchSize` entries
/// and looks at one more, so the end of the line is known without a further
/// read.
///
/// MoveFirst reads the first batch again (also after the line was
/// exhausted). An error of the stages below propagates from the step that
/// read; the line may then only be destroyed.
///
/// Threading: one caller on the metadata store's actor; no locks.
class CacheLineIterator final : public StageIterator {
 public:
  /// `start` empty (no inner key): the first entry of the index. Reads the
  /// first batch. `batchSize` of 0 counts as 1. The accessor is not owned.
  CacheLineIterator(StageAccessor* lowerAccessor, bool floating, const BoxedKey& start, uint64_t upTo,
                    uint32_t batchSize);
  ~CacheLineIterator() override;

  bool IsValid() override;
  bool HasMore() override { return false; }
  bool IsOffline() override { return false; }
  ConstBoxedKey GetKey() const override;
  ConstBoxedValue GetValue() const override;
  void MoveFirst() override;
  void MoveNext() override;
  uint32_t GetTag() override;
  void SetMarked(bool) override {}

  uint8_t GetIndex() const noexcept;

 private:
  BoxedKey MakeStartKey(const BoxedKey& start) const;
  BoxedKey MakeEndKey() const;
  void FetchNextBatch();
  void SetAndCopyIterator(const std::unique_ptr<StageIterator>& source);

  std::unique_ptr<StagePersistentIterator> batch_;
  StageAccessor* lowerAccessor_;
  bool floating_;
  uint64_t upTo_;
  uint32_t batchSize_;
  BoxedKey nextKey_;
  BoxedKey startKey_;
  bool hasMore_ = true;
};
