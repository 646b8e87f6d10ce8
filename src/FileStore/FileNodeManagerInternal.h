// What the file system asks a file store about its file nodes beyond their
// records: whether another node's upload of a file is in flight, and a
// barrier behind the invalidations already sent to the store.
#pragma once

#include "Common/FileId/FileId.h"
#include "FileSystem/Interface/FsEntryState.h"

namespace FileStore {

/// Served by an actor, by message.
class FileNodeManagerInternal {
 public:
  virtual ~FileNodeManagerInternal() = default;

  virtual FsEntryState::RemoteData GetRemoteUploadState(const FileId& id) = 0;
  /// Returns once every message of priority 0 that reached the store before
  /// the call has been handled; called at priority 0 it returns at once.
  virtual void AwaitAllPendingInvalidates() = 0;
  /// Whether this node wrote bytes of the file that no committed write-back
  /// carries yet: among them its bytes written again over a merge of its
  /// layout with another node's, which the merge at the hub left out, and
  /// those such a writing again failed to put back, until they are dropped;
  /// and, until this node writes the file again, a change of it dropped
  /// for another node's of the same bytes, which never reaches the hub.
  virtual bool HoldsWritesNotWrittenBack(const FileId& id) = 0;
  /// Forgets this node's changes of the files' records that the hub has not
  /// taken, without telling it, and the cached blocks: the files read as
  /// the hub holds them from then on. The data cache's pages of the files
  /// are its own to drop (BlockStore::CacheInvalidationControl::DiscardFiles).
  virtual void DiscardLocalChanges(const VecINodeIds& ids) = 0;
  /// Deletes this node's local record of each file, also one the hub holds:
  /// the size it names is of writes that were dropped.
  virtual void DropLocalRecords(const VecINodeIds& ids) = 0;
};

}  // namespace FileStore
