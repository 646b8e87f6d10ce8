// Told of the snapshot copies that the hub's snapshot stage drops while it
// deletes a snapshot: values no older snapshot can see any more, which a
// listener may want to act on (for instance, to release what they refer to).
#pragma once

#include <utility>

#include "Common/Tuple/ConstTuple.h"

/// (App key without its index number, plain value; empty for a deletion
/// marker). Views valid for the call only.
using SnapshotKeyPair = std::pair<ConstTuple, ConstTuple>;

/// Called on the metadata store's actor, synchronously, while a deletion
/// runs; what it throws fails the deletion, which the next cleanup finishes.
class SnapshotKeyListener {
 public:
  virtual ~SnapshotKeyListener() = default;
  virtual void OnSnapshotKeyDropped(const SnapshotKeyPair& pair) = 0;
  /// The copies dropped so far are committed.
  virtual void OnBatchCommitted() = 0;
};
