// A tuple store that stands in front of another one and can hand it out.
#pragma once

#include "KeyStore/Common/TupleKeyStore.h"

/// Implements the four store operations in terms of the wrapped store as it
/// sees fit; GetWrappedStore hands out the wrapped store itself. Owns
/// nothing: the wrapped store must outlive the wrapper.
class TupleKeyStoreWrapper : public TupleKeyStore {
 public:
  explicit TupleKeyStoreWrapper(TupleKeyStore* wrapped) noexcept : wrapped_(wrapped) {}

  TupleKeyStore* GetWrappedStore() const noexcept { return wrapped_; }

 private:
  TupleKeyStore* wrapped_;
};
