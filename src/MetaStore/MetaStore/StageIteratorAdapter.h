// The border between plain tuple iterators and stage iterators: an adapter
// that boxes a tuple iterator's entries into the application index, and an
// unwrapper that reads a tuple iterator which only wraps a stage iterator at
// the stage level again, without unboxing and reboxing its entries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "Common/Tuple/ConstTuple.h"
#include "KeyStore/Common/IteratorBase.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/ConstBoxedValue.h"
#include "MetaStore/Common/Iterators/StageIterator.h"
#include "MetaStore/MetaStore/FilteredIterator.h"

/// The plain iterators of the tuple stores.
using PlainTupleIterator = IteratorBase<ConstTuple, ConstTuple>;

namespace Detail {

/// Boxes each plain key into index 1 ("App") and each plain value into a
/// boxed value without sTime, mTime or state (an empty plain value is a
/// deletion request). Each is boxed on first request, at most once per
/// position; the views stay valid until the next move. The mark and the
/// offline answer are the source's; SetMarked does nothing and the tag is
/// kNoIteratorTag. One thread at a time.
class StageIteratorAdapterBase : public StageIterator {
 public:
  /// Reads `source`, which is not moved here and must outlive the adapter;
  /// `owner`, when given, is the same iterator, destroyed with the adapter.
  StageIteratorAdapterBase(PlainTupleIterator* source, std::unique_ptr<PlainTupleIterator> owner) noexcept;

  bool IsValid() override { return source_->IsValid(); }
  bool HasMore() override { return source_->HasMore(); }
  bool IsOffline() override { return source_->IsOffline(); }
  ConstBoxedKey GetKey() const override;
  ConstBoxedValue GetValue() const override;
  void MoveFirst() override;
  void MoveNext() override;
  void SetMarked(bool) override {}
  uint32_t GetTag() override { return kNoIteratorTag; }

 private:
  std::unique_ptr<PlainTupleIterator> owner_;
  PlainTupleIterator* source_;
  // The boxed forms of the current entry; emptied by every move.
  mutable std::optional<BoxedKey> keyCache_;
  mutable std::optional<BoxedValue> valueCache_;
};

}  // namespace Detail

/// See Detail::StageIteratorAdapterBase.
class StageIteratorAdapter final : public Detail::StageIteratorAdapterBase {
 public:
  using StageIteratorAdapterBase::StageIteratorAdapterBase;
  /// Over a source the caller keeps.
  explicit StageIteratorAdapter(PlainTupleIterator* source) noexcept : StageIteratorAdapterBase(source, nullptr) {}
};

/// Forwards every call to a target stage iterator, which it does not own,
/// or to an adapter, which it owns and destroys with itself.
class StageIteratorUnwrapper final : public StageIterator {
 public:
  explicit StageIteratorUnwrapper(StageIterator* target) noexcept : target_(target) {}
  explicit StageIteratorUnwrapper(std::unique_ptr<StageIteratorAdapter> adapter) noexcept
      : adapter_(std::move(adapter)), target_(adapter_.get()) {}

  bool IsValid() override { return target_->IsValid(); }
  bool HasMore() override { return target_->HasMore(); }
  bool IsOffline() override { return target_->IsOffline(); }
  ConstBoxedKey GetKey() const override { return target_->GetKey(); }
  ConstBoxedValue GetValue() const override { return target_->GetValue(); }
  void MoveFirst() override { target_->MoveFirst(); }
  void MoveNext() override { target_->MoveNext(); }
  void SetMarked(bool marked) override { target_->SetMarked(marked); }
  uint32_t GetTag() override { return target_->GetTag(); }

 private:
  std::unique_ptr<StageIteratorAdapter> adapter_;
  StageIterator* target_;
};

/// The innermost stage iterator beneath a tuple iterator that wraps one
/// (through any number of wrapping stage iterators, whose filters are thus
/// bypassed), or null when the tuple iterator is null, wraps no stage
/// iterator, or a link of the chain is null.
StageIterator* UnwrapStageIterator(PlainTupleIterator* iterator);
