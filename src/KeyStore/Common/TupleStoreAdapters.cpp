#include "KeyStore/Common/TupleStoreAdapters.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

void WriteBatchAdapter::Put(const ConstTuple& key, const ConstTuple& value) {
  batch_->Put(key.GetRange(), value.GetRange());
}

void WriteBatchAdapter::Delete(const ConstTuple& key) { batch_->Delete(key.GetRange()); }

void WriteBatchAdapter::Visit(const Visitor& visitor) {
  batch_->Visit([&visitor](KeyStoreOperation operation, MemRange key, MemRange value) {
    visitor(operation, ConstTuple(key), ConstTuple(value));
  });
}

size_t WriteBatchAdapter::GetSize() { return batch_->GetSize(); }

void WriteBatchAdapter::RegisterCacheRange(const TupleRange& /*range*/) {}

void WriteBatchAdapter::DeleteCacheRange(const TupleRange& /*range*/) {}

void WriteBatchAdapter::DeleteRange(const TupleRange& /*range*/) { ORVIK_THROW(NotImplementedException()); }

void WriteBatchAdapter::DropLocalRange(const TupleRange& /*range*/) {}

bool KeyStoreIteratorAdapter::IsValid() { return iterator_->IsValid(); }

bool KeyStoreIteratorAdapter::HasMore() { return iterator_->StatusFlag(); }

bool KeyStoreIteratorAdapter::IsOffline() { return false; }

ConstTuple KeyStoreIteratorAdapter::GetKey() const { return ConstTuple(iterator_->Key()); }

ConstTuple KeyStoreIteratorAdapter::GetValue() const { return ConstTuple(iterator_->Value()); }

void KeyStoreIteratorAdapter::MoveFirst() { iterator_->Reset(); }

void KeyStoreIteratorAdapter::MoveNext() { iterator_->MoveNext(); }
