#include "KeyStore/MemKeyStore/TupleMemKeyStore.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/Common/IteratorTupleWrapper.h"
#include "KeyStore/Common/TupleStoreAdapters.h"
#include "KeyStore/MemKeyStore/MemKeyStore.h"

TupleMemKeyStore::TupleMemKeyStore() : store_(std::make_unique<MemKeyStore>(std::make_shared<TupleComparator>())) {}

TupleMemKeyStore::~TupleMemKeyStore() = default;

std::shared_ptr<TupleWriteBatch> TupleMemKeyStore::CreateWriteBatch() const {
  return std::make_shared<WriteBatchAdapter>(store_->CreateWriteBatch());
}

void TupleMemKeyStore::Commit(std::shared_ptr<TupleWriteBatch> batch) {
  // A foreign batch would otherwise be reinterpreted as ours and corrupt
  // memory; refusing it costs one cast.
  auto* adapter = dynamic_cast<WriteBatchAdapter*>(batch.get());
  if (adapter == nullptr) {
    ORVIK_THROW(InvalidArgumentException("The write batch was not made by this store."));
  }
  std::shared_ptr<WriteBatch> byteBatch = adapter->GetByteBatch();
  store_->CommitWrites(std::move(byteBatch));
}

std::unique_ptr<IteratorBase<ConstTuple>> TupleMemKeyStore::GetIterator(const KeyRangeQuery& query) const {
  KeyStoreIteratorAdapter source(store_->GetIterator(query, nullptr));
  // The copy is complete before the byte iterator and its frozen view go.
  return std::make_unique<IteratorTupleWrapper<Tuple, IteratorBase<ConstTuple, ConstTuple>>>(query.maxKeys,
                                                                                             query.maxSize, &source);
}

void TupleMemKeyStore::Flush() {}

void TupleMemKeyStore::DeleteAll() { store_->DeleteAll(); }
