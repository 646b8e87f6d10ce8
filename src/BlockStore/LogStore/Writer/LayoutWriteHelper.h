// Turns the put of one file block into one new immutable object: the block's
// bytes and copies of every descriptor on the path from the file's root down
// to the block (copy-on-write); descriptors off the path stay where they are,
// shared by pointer. Pointers the write makes unreachable become GC markers,
// saved just before the file's new root pointer.
#pragma once

#include <cstdint>

#include <boost/uuid/uuid.hpp>

#include "Actors/Fwd.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/FileId/FileId.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/LogStore/Writer/LayoutCommonHelper.h"

namespace BlockStore {

class WriteOperation;
struct PendingLayout;

/// The Context of one prepare call, with the request it lays out.
struct WriteContext : Context {
  PutRequest* request = nullptr;  // not owned
};

/// Static operations, run on the log store's actor inside one operation;
/// they may park while descriptors or records are read. Failures are
/// exceptions; a failed prepare leaves the pending layout unchanged.
class LayoutWriteHelper {
 public:
  /// Lays out the request's first block as object `physId` into `buffer`
  /// and publishes the layout into the context's pending layout; answers
  /// the object's bytes.
  static MemRange PrepareObject(const boost::uuids::uuid& physId, PutRequest* request, MutableBuffer* buffer,
                                Layout::ManagerContext* context);
  /// Fills the context's descriptors, root pointer and replaced pointers
  /// and appends {block, version} to the request's block versions.
  /// InvalidArgumentException for a first block without data.
  static void PrepareLayout(WriteContext* context);
  /// Markers, then the root pointer, when the pending layout holds a root;
  /// then the pending layout is reset (its descriptors go to the cache).
  static void CommitOperation(WriteOperation* operation, Layout::ManagerContext* context);
  /// Deletion marker, markers, then the root-pointer record is deleted.
  static void DeleteLayout(const FileId& file, Layout::ManagerContext* context);
  /// Puts every block of a request of more than one block as a request of
  /// its own through `self`, all at once; false (nothing done) for one
  /// block or none. Rethrows the failure of the first failed block.
  static bool RunPutPerBlock(PutRequest* request, const ActorRef& self);

  /// Writes and removes the pending layout's markers in pointer order, one
  /// batch each; a failure keeps the failed marker and the rest.
  static void SaveGcMarkers(Layout::ManagerContext* context);
  static void SaveGcMarkersAndWriteRoot(const FileId& file, PendingLayout* pending, Layout::ManagerContext* context);
  /// Adds the file's stored root pointer (when there is one) to the pending
  /// layout's markers.
  static void AddDeletionMarker(const FileId& file, Layout::ManagerContext* context);

  static uint64_t GetObjectSize(const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors, MemRange data);
  static void SerializeObjectWithData(const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors,
                                      MemRange data, MutableBuffer* buffer);
  static void WriteObject(const boost::uuids::uuid& physId, MemRange data, Layout::ManagerContext* context,
                          ObjectStoreRetryStrategy retry);

  // Steps shared with the writer of the V3 format.
  static ObjectStoreRetryStrategy RetryStrategyOf(const PutRequest& request);
  /// Steps 1 to 3: the request's block index, the write version and the
  /// current root.
  static uint32_t BeginLayout(WriteContext* context, Version* version, ObjectLayout::Pointer* current);
  /// Places the block below root index `root` (or in a new level-1
  /// descriptor when `root` is negative) and finishes the layout.
  static void PlaceAndFinish(WriteContext* context, uint32_t block, int32_t root, const Version& version);
  static MemRange PrepareWith(void (*prepare)(WriteContext*), const boost::uuids::uuid& physId, PutRequest* request,
                              MutableBuffer* buffer, Layout::ManagerContext* context);
};

}  // namespace BlockStore
