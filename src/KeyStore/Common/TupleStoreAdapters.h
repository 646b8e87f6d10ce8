// Views of byte-level batches and iterators as their tuple-level forms. The
// byte form of a tuple key or value is the tuple's encoded bytes, so the
// adapters copy nothing: they pass tuple bytes down as they are and hand back
// tuple views over the byte objects' bytes.
#pragma once

#include <memory>

#include "KeyStore/Common/KeyStore.h"
#include "KeyStore/Common/TupleKeyStore.h"

/// A byte WriteBatch as a TupleWriteBatch. Shares ownership of the byte
/// batch; exceptions of the byte batch pass through unchanged.
class WriteBatchAdapter : public TupleWriteBatch {
 public:
  explicit WriteBatchAdapter(std::shared_ptr<WriteBatch> batch) : batch_(std::move(batch)) {}

  void Put(const ConstTuple& key, const ConstTuple& value) override;
  void Delete(const ConstTuple& key) override;
  /// An empty visitor throws std::bad_function_call at the first entry.
  void Visit(const Visitor& visitor) override;
  size_t GetSize() override;
  /// A byte batch has no cache ranges: both do nothing.
  void RegisterCacheRange(const TupleRange& range) override;
  void DeleteCacheRange(const TupleRange& range) override;
  /// A byte batch cannot read the records of a range: throws
  /// NotImplementedException.
  void DeleteRange(const TupleRange& range) override;
  /// A byte store is no copy of other data: nothing.
  void DropLocalRange(const TupleRange& range) override;

  const std::shared_ptr<WriteBatch>& GetByteBatch() const { return batch_; }

 private:
  std::shared_ptr<WriteBatch> batch_;
};

/// A byte KeyStoreIterator as a forward tuple iterator. Shares ownership of
/// the byte iterator; the views it hands out are valid until it moves.
class KeyStoreIteratorAdapter : public IteratorBase<ConstTuple, ConstTuple> {
 public:
  explicit KeyStoreIteratorAdapter(std::shared_ptr<KeyStoreIterator> iterator) : iterator_(std::move(iterator)) {}

  bool IsValid() override;
  /// The byte iterator's StatusFlag.
  bool HasMore() override;
  /// Byte stores read local data only: always false.
  bool IsOffline() override;
  ConstTuple GetKey() const override;
  ConstTuple GetValue() const override;
  /// The byte iterator's Reset.
  void MoveFirst() override;
  void MoveNext() override;

 private:
  std::shared_ptr<KeyStoreIterator> iterator_;
};
