// A stage iterator that owns copies of its entries, so that a result can
// outlive the stage that produced it, be replayed both ways and be cut at a
// limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/Iterators/IteratorLimiter.h"
#include "MetaStore/Common/Iterators/StageIterator.h"

/// Built once from a vector, a source iterator or a generator; afterwards
/// all navigation is index arithmetic and reads return views into the kept
/// copies. MovePrev before the first entry leaves it not valid. Owns its
/// entries and its limiter; keeps neither the source nor the generator.
class StagePersistentIterator final : public StageBidirectionalIterator {
 public:
  /// Returns the next entry, or one whose key has an empty inner key at the
  /// end of the data.
  using Generator = std::function<BoxedKeyValue()>;
  using Limits = IteratorLimiter::Limits;

  /// Takes the entries as they are; the limiter is kept but not applied.
  StagePersistentIterator(std::vector<BoxedKeyValue>&& entries, std::unique_ptr<IteratorLimiterBase> limiter);
  /// Copies the source from its first entry until it ends or the limiter
  /// refuses an entry, taking over its mark, tag and HasMore. The source
  /// stays the caller's, left one entry past the first refused one (or at
  /// its end). Throws BadValueException when the source yields a bad key.
  StagePersistentIterator(StageIterator* source, std::unique_ptr<IteratorLimiterBase> limiter);
  /// Fills from the generator until it ends or the limiter refuses an entry
  /// (HasMore then true). Throws BadValueException for a bad key.
  StagePersistentIterator(const Generator& generator, std::unique_ptr<IteratorLimiterBase> limiter);
  // The same with an IteratorLimiter of the limits.
  StagePersistentIterator(std::vector<BoxedKeyValue>&& entries, const Limits& limits);
  StagePersistentIterator(StageIterator* source, const Limits& limits);
  StagePersistentIterator(const Generator& generator, const Limits& limits);

  bool IsValid() override { return position_ < entries_.size(); }
  bool HasMore() override { return hasMore_; }
  bool IsOffline() override { return marked_; }
  ConstBoxedKey GetKey() const override { return entries_[position_].GetKey(); }
  ConstBoxedValue GetValue() const override { return entries_[position_].GetValue(); }
  void MoveFirst() override { position_ = 0; }
  void MoveNext() override { ++position_; }
  // Unsigned arithmetic: before the first entry the position wraps and is no
  // longer valid.
  void MoveLast() override { position_ = entries_.size() - 1; }
  void MovePrev() override { --position_; }
  uint64_t GetCount() override { return entries_.size(); }
  uint32_t GetTag() override { return tag_; }
  void SetMarked(bool marked) override { marked_ = marked; }

 private:
  void Fill(const Generator& generator);

  std::vector<BoxedKeyValue> entries_;
  size_t position_ = 0;
  bool hasMore_ = false;
  bool marked_ = false;
  uint32_t tag_ = kNoIteratorTag;
  std::unique_ptr<IteratorLimiterBase> limiter_;
};
