// The stage iterators of the bottom stage: they read the persistent key
// store's own iterators and present each stored entry as a boxed key and a
// boxed value. The stored bytes are the encoded boxed tuples themselves, so
// these iterators only parse; they never convert, filter or copy. The bytes
// were validated where they entered the process, before they were stored,
// so a read checks their leading tags only (ParseStored).
#pragma once

#include <cstdint>
#include <memory>

#include "KeyStore/Common/KeyStore.h"
#include "MetaStore/Common/Iterators/StageIterator.h"

/// Owns its key-store iterator, which is already positioned on the first key
/// of its range when handed over: the iterator can be read without a
/// MoveFirst, and a MoveFirst before any MoveNext does not seek again.
/// Repeated MoveFirst calls after a MoveNext seek the key store once.
/// HasMore answers the source's status flag (false for the byte stores). The
/// views of GetKey and GetValue point into the source's current entry and
/// stay valid until the iterator moves. A stored tuple whose leading tags are
/// not those of the boxed layout gives a bad view (reading its parts throws
/// BadValueException); key-store errors pass through. One thread at a time.
class RawStageIterator final : public StageIterator {
 public:
  explicit RawStageIterator(std::unique_ptr<KeyStoreIterator> source) noexcept;

  bool IsValid() override;
  bool HasMore() override;
  bool IsOffline() override { return marked_; }
  ConstBoxedKey GetKey() const override;
  ConstBoxedValue GetValue() const override;
  void MoveFirst() override;
  void MoveNext() override;
  void SetMarked(bool marked) override { marked_ = marked; }
  uint32_t GetTag() override { return kNoIteratorTag; }

 private:
  std::unique_ptr<KeyStoreIterator> source_;
  bool positioned_ = true;
  bool marked_ = false;
};

/// The descending form over a reverse key-store iterator, positioned on the
/// last key of its range when handed over. Every MoveLast seeks again. The
/// same contract as RawStageIterator otherwise.
class RawStageReverseIterator final : public StageReverseIterator {
 public:
  explicit RawStageReverseIterator(std::unique_ptr<KeyStoreReverseIterator> source) noexcept;

  bool IsValid() override;
  bool HasMore() override;
  bool IsOffline() override { return marked_; }
  ConstBoxedKey GetKey() const override;
  ConstBoxedValue GetValue() const override;
  void MoveLast() override;
  void MovePrev() override;
  void SetMarked(bool marked) override { marked_ = marked; }
  uint32_t GetTag() override { return kNoIteratorTag; }

 private:
  std::unique_ptr<KeyStoreReverseIterator> source_;
  bool marked_ = false;
};
