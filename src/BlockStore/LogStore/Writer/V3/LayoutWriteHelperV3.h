// The layout writer of kelsums of format 3 and below. It differs from the
// current writer only in how it walks the current layout and grows the
// root: its trees never skip a level, so every level a write adds is a
// descriptor of its own, and every descriptor on the walked path is copied.
#pragma once

#include <boost/uuid/uuid.hpp>

#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "BlockStore/LogStore/Writer/LayoutWriteHelper.h"

namespace BlockStore {

/// Static operations with the contracts of LayoutWriteHelper's namesakes.
class LayoutWriteHelperV3 {
 public:
  static MemRange PrepareObject(const boost::uuids::uuid& physId, PutRequest* request, MutableBuffer* buffer,
                                Layout::ManagerContext* context);
  static void PrepareLayout(WriteContext* context);
  static void CommitOperation(WriteOperation* operation, Layout::ManagerContext* context);
};

}  // namespace BlockStore
