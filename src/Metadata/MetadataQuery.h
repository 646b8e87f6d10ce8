// The one way the metadata managers read: a key range, both ends included,
// of the live kelsum, with no count or size limit.
#pragma once

#include "Common/Buffers/MutableBuffer.h"
#include "KeyStore/Common/KeyRangeQuery.h"

inline KeyRangeQuery MakeMetadataQuery(const MutableBufferPair& range) {
  return KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId);
}
