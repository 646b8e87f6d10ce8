// Plain tuple iterators over a stage iterator: what callers of the metadata
// store read. The unboxed form shows the application's plain keys and
// values; the boxed form the whole boxed tuples, for readers that need the
// index number and the value's times and state.
#pragma once

#include <memory>

#include "Common/Tuple/ConstTuple.h"
#include "KeyStore/Common/IteratorBase.h"
#include "MetaStore/Common/Iterators/StageIterator.h"
#include "MetaStore/MetaStore/FilteredIterator.h"

namespace MetaStoreInternal {

/// Owns the wrapped stage iterator and passes positioning and state on to it.
/// A wrapper that says what it wraps: a procedure's results read through it
/// go out as the stored boxed values, their times and state kept.
class TupleIteratorAdapterBase : public IteratorBase<ConstTuple, ConstTuple>,
                                 public WrappedIteratorBase<StageIterator> {
 public:
  explicit TupleIteratorAdapterBase(std::unique_ptr<StageIterator>&& wrapped) noexcept;
  ~TupleIteratorAdapterBase() override;

  bool IsValid() override { return wrapped_->IsValid(); }
  bool HasMore() override { return wrapped_->HasMore(); }
  bool IsOffline() override { return wrapped_->IsOffline(); }
  void MoveFirst() override { wrapped_->MoveFirst(); }
  void MoveNext() override { wrapped_->MoveNext(); }

  /// The wrapped iterator, still owned by the adapter.
  StageIterator* GetWrappedIterator() const noexcept { return wrapped_.get(); }
  StageIterator* GetWrapped() override { return wrapped_.get(); }

 protected:
  std::unique_ptr<StageIterator> wrapped_;
};

}  // namespace MetaStoreInternal

/// Keys and values in plain form: the inner key (BadValueException "Invalid
/// tuple structure!" for a bad key) and the plain value, empty for an entry
/// that carries the deletion flag. Views are valid until the iterator moves.
class UnboxedTupleIteratorAdapter final : public MetaStoreInternal::TupleIteratorAdapterBase {
 public:
  using TupleIteratorAdapterBase::TupleIteratorAdapterBase;
  ConstTuple GetKey() const override;
  ConstTuple GetValue() const override;
};

/// Keys and values as the whole boxed tuples, index number and metadata
/// included.
class BoxedTupleIteratorAdapter final : public MetaStoreInternal::TupleIteratorAdapterBase {
 public:
  using TupleIteratorAdapterBase::TupleIteratorAdapterBase;
  ConstTuple GetKey() const override;
  ConstTuple GetValue() const override;
};
