/*
 * Presents the entries of a stage iterator as plain tuples, converting at the moment of each read.
 * One adapter unboxes the key and value, the other passes the boxed tuples through, and both leave
 * positioning to the shared base.
 */
#include "MetaStore/MetaStore/TupleIteratorAdapters.h"

#include <utility>

namespace MetaStoreInternal {

TupleIteratorAdapterBase::TupleIteratorAdapterBase(std::unique_ptr<StageIterator>&& wrapped) noexcept
    : wrapped_(std::move(wrapped)) {}

TupleIteratorAdapterBase::~TupleIteratorAdapterBase() = default;

}  // namespace MetaStoreInternal

// Unbox checks the structure first: a bad key or value throws here.
ConstTuple UnboxedTupleIteratorAdapter::GetKey() const { return wrapped_->GetKey().Unbox(); }

ConstTuple UnboxedTupleIteratorAdapter::GetValue() const { return wrapped_->GetValue().Unbox(); }

ConstTuple BoxedTupleIteratorAdapter::GetKey() const { return wrapped_->GetKey().GetBoxedTuple(); }

ConstTuple BoxedTupleIteratorAdapter::GetValue() const { return wrapped_->GetValue().GetBoxedTuple(); }
