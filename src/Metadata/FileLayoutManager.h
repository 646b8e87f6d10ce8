// The records that tie a file node to its object layout: the layout root
// pointer and external metadata in the node's metadata record, the base
// pointer of an external file, and the garbage-collection marker of a root
// pointer. The block log store and the file-system actor read and write them
// through these managers, one committed write batch per change; two changes
// are not atomic together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Actors/Fwd.h"
#include "Common/FileId/FileId.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/IteratorBase.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/KvHelpers/KvTypes.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "ObjectLayout/Pointers.h"

/// Used from resumable actors (the file-system actor, the log store), whose
/// store calls are awaited; no lock and no mutable state of its own. Failures
/// of the store and of the layout helper reach the caller unchanged.
class FileLayoutManagerBase {
 public:
  virtual ~FileLayoutManagerBase();

  /// The root pointer of the file at the snapshot; the default pointer when
  /// the file has no metadata record or the record holds no pointer.
  virtual ObjectLayout::Pointer GetLayoutRoot(const FileId& file, uint32_t snapshotId) const = 0;
  /// Root pointer, base pointer and external metadata, folded from every
  /// record of the node in key order.
  virtual MetaLayoutInfo GetLayoutInfo(const FileId& file, uint32_t snapshotId) const = 0;
  /// The root pointers that the snapshots keep of the file, in the order the
  /// store keeps them, default pointers left out.
  virtual std::vector<ObjectLayout::Pointer> GetSnapshotLayoutRoots(const FileId& file) const = 0;
  /// Sets element 0 of the metadata record, keeping the other elements.
  virtual void SetLayoutRoot(const FileId& file, const ObjectLayout::Pointer& pointer) = 0;
  virtual void SetBasePointer(const FileId& file, const ObjectLayout::BasePointer& pointer) = 0;
  virtual void DeleteMetadataRecord(const FileId& file) = 0;
  virtual void PutGcMarker(const FileId& file, const ObjectLayout::Pointer& pointer) = 0;
  /// The value of the node's metadata record; zero bytes when there is none.
  virtual Tuple ReadMetadataValue(const FileId& file, uint32_t snapshotId) const = 0;
};

/// The state and the operations that every format shares.
class FileLayoutManagerCommon : public FileLayoutManagerBase {
 public:
  /// The records of one key as the metadata store keeps them for snapshots.
  using SnapshotIterator = std::function<std::unique_ptr<IteratorBase<ConstTuple>>(const KeyRangeQuery&)>;

  /// The helper is not owned and outlives the manager. An empty snapshot
  /// iterator makes GetSnapshotLayoutRoots throw std::bad_function_call.
  FileLayoutManagerCommon(std::shared_ptr<TupleKeyStore> store, SnapshotIterator snapshotIterator,
                          const ObjectLayout::LayoutKvHelperBase& helper);
  ~FileLayoutManagerCommon() override;

  ObjectLayout::Pointer GetLayoutRoot(const FileId& file, uint32_t snapshotId) const override;
  MetaLayoutInfo GetLayoutInfo(const FileId& file, uint32_t snapshotId) const override;
  void SetLayoutRoot(const FileId& file, const ObjectLayout::Pointer& pointer) override;
  void DeleteMetadataRecord(const FileId& file) override;
  void PutGcMarker(const FileId& file, const ObjectLayout::Pointer& pointer) override;
  Tuple ReadMetadataValue(const FileId& file, uint32_t snapshotId) const override;

 protected:
  /// One batch with one put, committed.
  void PutOne(const ConstTuple& key, const ConstTuple& value);

  // Set at construction, never replaced.
  std::shared_ptr<TupleKeyStore> store_;
  const ObjectLayout::LayoutKvHelperBase& helper_;  // not owned
  SnapshotIterator snapshotIterator_;
};

/// The newest format (kelsum versions from V11 on): the base pointer has a
/// record of its own.
class FileLayoutManager : public FileLayoutManagerCommon {
 public:
  using FileLayoutManagerCommon::FileLayoutManagerCommon;

  std::vector<ObjectLayout::Pointer> GetSnapshotLayoutRoots(const FileId& file) const override;
  void SetBasePointer(const FileId& file, const ObjectLayout::BasePointer& pointer) override;
};

/// The manager of the version (the unknown version is the kelsum context's)
/// over an awaiting store on the metadata-store actor, whose snapshot reads
/// go to the actor's SnapshotInternals at the same priority: V10::
/// FileLayoutManager for V4 to V10, FileLayoutManager from V11 on. The V3
/// manager lives elsewhere: versions below V4 throw KelsumVersionException.
std::unique_ptr<FileLayoutManagerBase> CreateFileLayoutManager(std::shared_ptr<ActorRefBase> metaStore,
                                                               MessagePriority priority,
                                                               const ObjectLayout::LayoutKvHelperBase& helper,
                                                               KelsumVersion version);
