// The iterators that every metadata-store stage returns: cursors over boxed
// key/value views that a stage may wrap, filter or replace on their way up.
//
// Protocol: position first (MoveFirst or MoveLast), read GetKey and GetValue
// only while IsValid holds, then MoveNext or MovePrev. The views stay valid
// until the iterator moves or is destroyed. Reading an iterator that is not
// valid is a caller error that only StageNullIterator checks. Iterators are
// handed around as std::unique_ptr and used by one actor at a time.
#pragma once

#include <cstdint>

#include "KeyStore/Common/IteratorBase.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/ConstBoxedValue.h"

/// The tag of an iterator that carries none.
inline constexpr uint32_t kNoIteratorTag = 0xFFFFFFFF;

/// What every stage iterator has besides the key/value interface. The mark
/// that SetMarked sets is what IsOffline answers: the cache stage marks the
/// iterators of its local read path, and iterators that copy another take its
/// mark over.
class StageIteratorCommon {
 public:
  virtual ~StageIteratorCommon() = default;
  /// The iterator's tag; kNoIteratorTag when it has none.
  virtual uint32_t GetTag() = 0;
  virtual void SetMarked(bool marked) = 0;
};

/// Ascending iteration over boxed entries.
class StageIterator : public IteratorBase<ConstBoxedKey, ConstBoxedValue>, public virtual StageIteratorCommon {};

/// Descending iteration over boxed entries.
class StageReverseIterator : public ReverseIteratorBase<ConstBoxedKey, ConstBoxedValue>,
                             public virtual StageIteratorCommon {};

/// Iteration both ways; serves as either kind. (It does not derive from
/// BidirectionalIteratorBase, whose two bases are not virtual and would give
/// it a second forward interface.)
class StageBidirectionalIterator : public StageIterator, public StageReverseIterator {
 public:
  /// The number of entries.
  virtual uint64_t GetCount() = 0;
};
