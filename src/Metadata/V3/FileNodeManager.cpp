#include "Metadata/V3/FileNodeManager.h"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Actors/ResumableActor.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"

namespace V3 {

namespace {

KeyRangeQuery PointQuery(const Tuple& key, uint32_t snapshotId) {
  return KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), snapshotId);
}

// The first element of a local key's node index, as the helper wrote it.
uint32_t NodeIndexOf(const ConstTuple& key) {
  const TupleElement node = key.Get(1);
  return node.GetType() == TupleElementType::UInt32 ? node.GetUInt32() : 0;
}

// The metadata's text, nothing for none.
std::string TextOf(const std::optional<FileMetadata>& metadata) {
  std::ostringstream text;
  if (metadata) {
    text << *metadata;
  }
  return text.str();
}

}  // namespace

FileNodeManager::FileNodeManager(ActorRef store, ResumableActor* owner, const Params& params)
    : ::FileNodeManager(params, std::make_shared<AwaitingTupleKeyStore>(store, 0)),
      store_(std::move(store)),
      owner_(owner) {}

FileNodeManager::~FileNodeManager() = default;

std::optional<FileNodeManagerExtended::AllMetadataRecords> FileNodeManager::LoadMetadata(const INodeId& id) const {
  Tuple globalKey;
  try {
    globalKey = MakeGlobalKey(id);
  } catch (const InvalidKeyException&) {
    return std::nullopt;
  }
  const Tuple localKey = MakeLocalKey(id);
  // Both point reads travel together: a miss costs one round trip.
  const MessagePriority priority = owner_->GetCurrentPriority();
  auto local =
      MakeQueryCall(*owner_, priority, store_, &TupleKeyStore::GetIterator, PointQuery(localKey, SnapshotId()));
  auto global =
      MakeQueryCall(*owner_, priority, store_, &TupleKeyStore::GetIterator, PointQuery(globalKey, SnapshotId()));
  std::vector<FutureMessageRef> pending{local, global};
  AwaitAllFutures(*owner_, pending.begin(), pending.end());
  const std::unique_ptr<IteratorBase<ConstTuple>> globalFound = global->Get(*owner_);
  const std::unique_ptr<IteratorBase<ConstTuple>> localFound = local->Get(*owner_);
  if (!globalFound->IsValid()) {
    return std::nullopt;
  }
  AllMetadataRecords records;
  records.global = FileMetadataHelper().ParseFileMetadata(globalFound->GetValue());
  std::optional<FileMetadata> ownLocal;
  if (localFound->IsValid()) {
    const uint32_t node = NodeIndexOf(localFound->GetKey());
    const FileMetadata metadata = FileMetadataHelper().ParseFileMetadata(localFound->GetValue());
    records.local.push_back({node, metadata});
    if (node == NodeIndex()) {
      ownLocal = metadata;
    }
  }
  ORVIK_LOG_TRACE(Log(), "V3::FileNodeManager::LoadMetadata(" << id << ") ownLocal=" << TextOf(ownLocal)
                                                              << ", global=" << records.global);
  return records;
}

void FileNodeManager::Delete(const FileId& id) {
  const std::shared_ptr<TupleWriteBatch> batch = CreateWriteBatch();
  DeleteLocal(batch.get(), id);
  DeleteGlobal(batch.get(), id);
  CommitBatch(batch);
  InvalidateCache({id});
  if (Tracer() != nullptr && Tracer()->IsTracing()) {
    Tracer()->Trace(std::string("FileNodeManager::Delete"), TupleElement(static_cast<const Version&>(id)));
  }
}

void FileNodeManager::CreateFromMetadata(const FileId& /*id*/, const FileMetadata& /*metadata*/,
                                         const ObjectLayout::BasePointer& /*basePointer*/) {
  ORVIK_THROW(KelsumVersionException("CreateFromMetadata should only be used with kelsum V10+."));
}

void FileNodeManager::ClearLocalMetadata() {
  const MutableBufferPair range = FileMetadataHelper().MakeLocalMetadataIndexRange(NodeIndex());
  const KeyRangeQuery query(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId,
                            KeyRangeLimits{UINT64_MAX, 0xA00000});
  auto read = [&] {
    return AwaitCall(*owner_, owner_->GetCurrentPriority(), store_, &TupleKeyStore::GetIterator, query);
  };
  std::unique_ptr<IteratorBase<ConstTuple>> found = read();
  if (SnapshotId() != kNoSnapshotId && found->IsValid()) {
    ORVIK_THROW(InvalidStateException("Activating snapshot " + std::to_string(SnapshotId()) +
                                      " with local metadata is not supported"));
  }
  // One record per commit, each followed by a fresh read from the start: the
  // store's iterator is not kept across a commit.
  while (found->IsValid()) {
    const std::shared_ptr<TupleWriteBatch> batch = CreateWriteBatch();
    batch->Delete(found->GetKey());
    CommitBatch(batch);
    found = read();
  }
  ::FileNodeManager::ClearLocalMetadata();
}

}  // namespace V3
