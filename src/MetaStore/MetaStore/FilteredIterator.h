// Stage iterators that wrap another stage iterator: the filtered iterator
// skips the entries a predicate rejects, and every wrapper can be asked for
// the iterator it wraps, so a reader can reach the innermost stage iterator
// beneath a chain of wrappers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "MetaStore/Common/Iterators/StageIterator.h"

/// An iterator that reads another one of kind Wrapped.
template <class Wrapped>
class WrappedIteratorBase {
 public:
  virtual ~WrappedIteratorBase() = default;
  /// The wrapped iterator; may be null.
  virtual Wrapped* GetWrapped() = 0;
};

/// Declared for the stage iterator only; see the specialisation below.
template <class Iterator>
class FilteredIterator;

namespace Detail {

/// What a filtered stage iterator holds and forwards unchanged. The
/// predicate is destroyed before the wrapped iterator.
class FilteredIteratorBase : public StageIterator, public WrappedIteratorBase<StageIterator> {
 public:
  /// Given the wrapped iterator standing on an entry; true accepts it.
  using Predicate = std::function<bool(StageIterator*)>;

  FilteredIteratorBase(std::unique_ptr<StageIterator> wrapped, Predicate predicate) noexcept;

  bool IsValid() override { return wrapped_->IsValid(); }
  bool HasMore() override { return wrapped_->HasMore(); }
  bool IsOffline() override { return wrapped_->IsOffline(); }
  ConstBoxedKey GetKey() const override { return wrapped_->GetKey(); }
  ConstBoxedValue GetValue() const override { return wrapped_->GetValue(); }
  void SetMarked(bool marked) override { wrapped_->SetMarked(marked); }
  uint32_t GetTag() override { return wrapped_->GetTag(); }
  StageIterator* GetWrapped() override { return wrapped_.get(); }

 protected:
  bool Accepts() { return predicate_(wrapped_.get()); }

 private:
  std::unique_ptr<StageIterator> wrapped_;
  Predicate predicate_;
};

}  // namespace Detail

/// Shows only the entries of the wrapped iterator that the predicate
/// accepts. Positioned on the first accepted entry at construction; every
/// move skips rejected entries until an accepted one or the end. A filter
/// without a predicate throws std::bad_function_call on its first move
/// (construction included, unless the wrapped iterator is empty). Errors of
/// the wrapped iterator pass through. One thread at a time.
template <>
class FilteredIterator<StageIterator> : public Detail::FilteredIteratorBase {
 public:
  FilteredIterator(std::unique_ptr<StageIterator> wrapped, Predicate predicate);

  void MoveFirst() override;
  void MoveNext() override;

 protected:
  /// Moves the wrapped iterator on by one.
  virtual void SkipStep();

 private:
  void SkipRejected();
};
