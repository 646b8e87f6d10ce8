// Flushes, backend writes and entries made from templates: small sequences
// of calls handed straight to the stores below the actor.
#include "FileSystem/Actor/FileSystemActor.h"

#include "Actors/ActorCall.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "FileStore/FileStoreBase.h"
#include "FileSystem/Actor/FileSystemActorErrors.h"

void FileSystemActor::Flush(const FileHandle& handle) { FlushFiles({handle.fileId}); }

void FileSystemActor::FlushFiles(const std::vector<FileId>& ids) {
  // Both flushes run at the same time; the metadata's failure comes first.
  auto metadata = MakeQueryCall(*this, GetCurrentPriority(), metaStore_, &TupleKeyStore::Flush);
  auto data = MakeQueryCall(*this, GetCurrentPriority(), fileStore_, &FileStore::FileStoreBase::Flush, ids);
  metadata->Get(*this);
  data->Get(*this);
}

void FileSystemActor::SetBackendWrites(bool enabled) {
  const ActorRef cache = FindActor("DataCache");
  if (cache == nullptr) {
    return;
  }
  if (enabled) {
    AwaitCall(*this, GetCurrentPriority(), cache, &BlockStore::CacheControl::EnableBackendWrites);
  } else {
    AwaitCall(*this, GetCurrentPriority(), cache, &BlockStore::CacheControl::DisableBackendWrites);
  }
}

FileHandle FileSystemActor::CreateEntryFromMetaTemplate(const FileSystemActor::Path&, const FileMetadataTemplate&) {
  RefuseUnservedOperation();
}
