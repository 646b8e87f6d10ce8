/*
 * Serves the size, times and tiering data of files from tuple records in a key store, with a cache
 * of recently used files in front. A read goes from the cache to one range scan on a miss, and
 * then folds this node's local record into the global one. An update takes its own copy of the
 * records, changes it, commits its batches and puts the copy into the cache after the last commit,
 * so a commit that throws leaves the old entry in place. Where an operation commits several
 * batches, their order decides what a crash between them leaves behind.
 */
#include "Metadata/FileNodeManager.h"

#include <algorithm>
#include <atomic>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "Common/Tuple/TupleElement.h"
#include "DevSupport/DebugPointManager.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/TieringData/Builder/TieringDataBuilder.h"
#include "Metadata/V3/FileNodeManager.h"
#include "Common/Kelsum/KelsumCapabilities.h"

namespace {

// Numbers the traced updates of every manager in the process, so that the
// entry and exit events of one call can be paired.
std::atomic<uint64_t> traceSequence{0};

// The cast selects the Version form of the id. WholeNodeRange builds a key prefix from it, so the
// element has to be encoded as it is in the stored keys.
TupleElement IdElement(const FileId& id) { return TupleElement(static_cast<const Version&>(id)); }

// Serves trace events, not storage: the tiering data is left out, and the order is size, creation
// time, update time.
Tuple MetadataTuple(const FileMetadata& metadata) {
  Tuple tuple;
  tuple.Append(TupleElement(metadata.size))
      .Append(TupleElement(metadata.creationTime))
      .Append(TupleElement(metadata.updateTime));
  return tuple;
}

// The range that creating a file registers as cached. Deletions drop the wider WholeNodeRange
// instead.
TupleRange NodeRange(const NodeKvHelper& helper, const FileId& id) {
  const MutableBufferPair range = helper.MakeNodeRange(id);
  return TupleRange(range.first.GetRange(), range.second.GetRange());
}

// Every key of the node, its parent links and children among them. A read
// of the node's layout asks the cache for all of them, and the cache merges
// what it fetched with the node range registered at creation: a deletion of
// the node range alone would then cut a registered range in two, which the
// cache refuses.
TupleRange WholeNodeRange(const FileId& id) {
  // No kind element follows the id, so the prefix covers (2, id, 16), (2, id, 20) and (2, id, 20,
  // n) alike.
  Tuple prefix;
  prefix.AppendCompact(TupleElement(NodeKvHelper::kNodeKeyPrefix)).AppendCompact(IdElement(id));
  const MutableBufferPair range = KvPrefixRange(prefix);
  return TupleRange(range.first.GetRange(), range.second.GetRange());
}

// Optional metadata in a log line: its text, or the given text for none.
struct MaybeMetadata {
  // Held by reference, so the struct must not outlive the expression it is built in:
  // UpdateGlobalMetadata passes a temporary optional.
  const std::optional<FileMetadata>& metadata;
  const char* none;
};

std::ostream& operator<<(std::ostream& stream, const MaybeMetadata& maybe) {
  if (maybe.metadata) {
    return stream << *maybe.metadata;
  }
  return stream << maybe.none;
}

// Records the exit event of a traced call when it ends, by return or by
// exception, if the tracer traced as the call began.
class TraceExit {
 public:
  // Keeps the name as a bare pointer, so callers pass string literals. Both clock readings are
  // divided by 1000 before they are subtracted, so fractions are cut first: 5999 and 6000 become 5
  // and 6 and report 1.
  TraceExit(EventTracer* tracer, uint64_t sequence, const char* name)
      : tracer_(tracer), sequence_(sequence), name_(name), startUs_(SystemClockNow() / 1000) {}
  // Does not ask IsTracing again, so an entry event gets its exit event even when tracing stopped
  // during the call.
  ~TraceExit() {
    if (tracer_ != nullptr) {
      tracer_->Trace(sequence_, std::string(name_) + " exited",
                     static_cast<uint64_t>(SystemClockNow() / 1000 - startUs_));
    }
  }
  // A copy would send a second exit event under the same sequence number.
  TraceExit(const TraceExit&) = delete;
  TraceExit& operator=(const TraceExit&) = delete;

 private:
  EventTracer* tracer_;
  uint64_t sequence_;
  const char* name_;
  int64_t startUs_;
};

/// Whether the global record holds all that this node's local record
/// does. A write-back merged over another node's change of the file leaves
/// the global record larger, or later, than the local record it came from;
/// kept, the local record would stand for an older file.
bool HoldsNothingBeyond(const FileMetadata& local, const FileMetadata& global) {
  // Lifts the local size and update time to the global ones where those are larger, then compares;
  // fields that are not lifted must match as they are. Local size 100 and time 5 against global
  // 300 and 7 become 300 and 7, so the result is true. Local size 300 against global 100 stays
  // 300, so the result is false and the local record is still needed.
  FileMetadata widened = local;
  widened.size = std::max(local.size, global.size);
  widened.updateTime = std::max(local.updateTime, global.updateTime);
  return widened == global;
}

}  // namespace

FileStore::FileNodeManagerBase::~FileNodeManagerBase() = default;

// The pointer leads into the vector, so adding or erasing a local record can leave it dangling.
const FileNodeManagerExtended::LocalRecord* FileNodeManagerExtended::AllMetadataRecords::FindLocal(
    uint32_t nodeIndex) const {
  for (const LocalRecord& record : local) {
    if (record.nodeIndex == nodeIndex) {
      return &record;
    }
  }
  return nullptr;
}

FileNodeManagerExtended::LocalRecord* FileNodeManagerExtended::AllMetadataRecords::FindLocal(uint32_t nodeIndex) {
  // Casting const away is allowed here because this overload runs on a non-const object.
  return const_cast<LocalRecord*>(static_cast<const AllMetadataRecords*>(this)->FindLocal(nodeIndex));
}

// Returns right after the erase, which invalidates the iterator. Without a match nothing changes.
void FileNodeManagerExtended::AllMetadataRecords::EraseLocal(uint32_t nodeIndex) {
  for (auto it = local.begin(); it != local.end(); ++it) {
    if (it->nodeIndex == nodeIndex) {
      local.erase(it);
      return;
    }
  }
}

FileNodeManagerExtended::~FileNodeManagerExtended() = default;

// fileMetadataKvHelper is used without a null check throughout. Delete dereferences nodeKvHelper,
// and creating a file with a base pointer dereferences both nodeKvHelper and layoutKvHelper, so a
// manager built with null helpers must not reach those paths. Create also needs
// tieringDataBuilder.
FileNodeManager::FileNodeManager(const Params& params, std::shared_ptr<TupleKeyStore> store)
    : logger_(params.logger != nullptr ? *params.logger : Logger("FileStore")),
      nodeIndex_(params.nodeIndex),
      snapshotId_(params.snapshotId),
      fileMetadataKvHelper_(params.fileMetadataKvHelper),
      nodeKvHelper_(params.nodeKvHelper),
      tieringDataBuilder_(params.tieringDataBuilder),
      store_(std::move(store)),
      layoutKvHelper_(params.layoutKvHelper),
      cache_(params.cacheSize),
      tracer_(params.tracer) {}

FileNodeManager::~FileNodeManager() {
  // The members would be destroyed in this order anyway, the reverse of their declaration; the
  // explicit calls keep it if the declarations are moved. The store and the builder are shared, so
  // the resets release this manager's references.
  cache_.Clear();
  store_.reset();
  tieringDataBuilder_.reset();
}

// Callers build their event arguments inside this check, which spares the string and tuple work
// when nothing is traced. True also means tracer_ is not null, so they use it directly.
bool FileNodeManager::Tracing() const { return tracer_ != nullptr && tracer_->IsTracing(); }

// ---- Reading -----------------------------------------------------------------

std::optional<FileNodeManagerExtended::AllMetadataRecords> FileNodeManager::LoadMetadata(const INodeId& id) const {
  // The scan starts at (2, id, 20) and ends at that key extended by the maximum element, so one
  // read returns the global record and the local records of all nodes. The base pointer at (2, id,
  // 16) lies before it.
  const Tuple begin = MakeGlobalKey(id);
  const Tuple end(begin, TupleElement::Max(), true);
  const KeyRangeQuery query(TupleRange(begin.GetRange(), end.GetRange()), snapshotId_);
  std::optional<FileMetadata> global;
  std::optional<FileMetadata> ownLocal;
  AllMetadataRecords records;
  for (auto found = store_->GetIterator(query); found->IsValid(); found->MoveNext()) {
    const ConstTuple key = found->GetKey();
    if (NodeKvHelper::IsKind20Key(key)) {
      // The catch covers the global value alone: an out_of_range from parsing a local record goes
      // up to the caller. The early return also drops local records already collected.
      try {
        global = fileMetadataKvHelper_->ParseFileMetadata(found->GetValue());
      } catch (const std::out_of_range&) {
        ORVIK_LOG_WARNING(logger_,
                          "Incomplete metadata for id: " << id << " " << key << " -> " << found->GetValue() << " ");
        return std::nullopt;
      }
    } else if (NodeKvHelper::IsKind20KeyWithSuffix(key)) {
      const uint32_t node = NodeKvHelper::GetKind20Suffix(key);
      const FileMetadata metadata = fileMetadataKvHelper_->ParseFileMetadata(found->GetValue());
      records.local.push_back({node, metadata});
      // Kept for the trace line below; the record itself is already in records.local.
      if (node == nodeIndex_) {
        ownLocal = metadata;
      }
    }
  }
  // Local records alone do not make a file. Delete leaves those of other nodes in the store, so a
  // scan that finds just (2, id, 20, 7) must answer that there is no file.
  if (!global) {
    return std::nullopt;
  }
  records.global = *global;
  ORVIK_LOG_TRACE(logger_, "FileNodeManager::LoadMetadata(" << id << ") ownLocal=" << MaybeMetadata{ownLocal, ""}
                                                            << ", global=" << records.global);
  return records;
}

std::optional<FileNodeManagerExtended::AllMetadataRecords> FileNodeManager::FindInCache(const INodeId& id) {
  const AllMetadataRecords* cached = cache_.Find(id);
  if (Tracing()) {
    tracer_->Trace(std::string("FindInCache"), nodeIndex_, IdElement(id), static_cast<uint32_t>(cached != nullptr));
  }
  if (cached == nullptr) {
    return std::nullopt;
  }
  // Returned by value because store calls may suspend the actor: a pointer into the cache could be
  // evicted or replaced before the caller resumes.
  return *cached;
}

std::optional<FileNodeManagerExtended::AllMetadataRecords> FileNodeManager::GetAllMetadataRecords(
    const INodeId& id) {
  std::optional<AllMetadataRecords> records = FindInCache(id);
  if (Tracing()) {
    tracer_->Trace(std::string("GetAllMetadataRecords"), nodeIndex_,
                   records ? std::string("Cached") : std::string("Not cached"), IdElement(id));
  }
  if (records) {
    return records;
  }
  records = LoadMetadata(id);
  // A miss is not remembered, so a file that appears in the store later is found by the next call.
  if (records) {
    cache_.Put(id, *records);
  }
  if (Tracing()) {
    tracer_->Trace(std::string("GetAllMetadataRecords"), nodeIndex_,
                   records ? std::string("Loaded new") : std::string("!LoadMetadata"), IdElement(id));
  }
  return records;
}

FileMetadata FileNodeManager::GetEffectiveMetadata(const AllMetadataRecords& records) const {
  if (Tracing()) {
    tracer_->Trace(std::string("GetEffectiveMetadata"), nodeIndex_, std::string("has local metadata: "),
                   static_cast<uint32_t>(!records.local.empty()));
  }
  const LocalRecord* own = records.FindLocal(nodeIndex_);
  if (own == nullptr) {
    return records.global;
  }
  // This node's record holds its writes the global record may not have
  // yet; they only grow the file (a truncation goes to the global record
  // and drops this one). The global record may have grown past it since:
  // another node's change of the file came in, or this node's write-back
  // was merged over one. The bytes up to that size are the file's too.
  FileMetadata effective = own->metadata;
  // Size is the one field taken from both records. Local size 100 and time 5 with global 300 and 7
  // give size 300 but time 5; local 300 with global 100 gives 300.
  effective.size = std::max(effective.size, records.global.size);
  return effective;
}

bool FileNodeManager::GetFileMetadata(const INodeId& id, FileMetadata* out) {
  // Runs for a null `out` too, so an existence check also loads and caches the records.
  const std::optional<AllMetadataRecords> records = GetAllMetadataRecords(id);
  if (!records) {
    return false;
  }
  const FileMetadata effective = GetEffectiveMetadata(*records);
  if (out != nullptr) {
    *out = effective;
  }
  return true;
}

bool FileNodeManager::IsCached(const INodeId& id) { return FindInCache(id).has_value(); }

// Touches this manager's cache alone. The store keeps its records and its registered ranges, so
// the next read takes whatever the store then answers.
void FileNodeManager::InvalidateCache(const VecINodeIds& ids) {
  for (const FileId& id : ids) {
    cache_.Erase(id);
  }
}

void FileNodeManager::ClearLocalMetadata() { cache_.Clear(); }

void FileNodeManager::DiscardLocalChanges(const FileId& id) {
  // The node record and the local records only: the node's other records
  // (links, attributes) carry changes of their own that this discard is not
  // about. The whole node leaves the cached ranges, so that a read asks the
  // hub for what was dropped.
  const Tuple global = MakeGlobalKey(id);
  // Supplies the end of the range; the start is the global key itself. The drop thus takes (2, id,
  // 20) and each (2, id, 20, n), but not the base pointer at (2, id, 16).
  const MutableBufferPair records = KvPrefixRange(global);
  const std::shared_ptr<TupleWriteBatch> batch = CreateWriteBatch();
  batch->DropLocalRange(TupleRange(global.GetRange(), records.second.GetRange()));
  // With them the marks of the layouts the dropped records replaced: the
  // next writer of the file marks the same layouts, and the hub collects
  // them, so that a mark of ours sent later meets the hub's deletion, which
  // this node's store never takes (it holds no copy of that range), and
  // stops every later push of the node behind it.
  if (const std::optional<MutableBufferPair> marks =
          layoutKvHelper_ != nullptr ? layoutKvHelper_->MakeGcMarkerRange(id) : std::nullopt) {
    batch->DropLocalRange(TupleRange(marks->first.GetRange(), marks->second.GetRange()));
  }
  // Shares the batch with the drops. If the records went while their range still counted as
  // cached, a read would conclude that the file does not exist instead of asking the hub.
  batch->DeleteCacheRange(WholeNodeRange(id));
  CommitBatch(batch);
  // Erasing after the commit also removes an entry that a read may have put back while the commit
  // was waiting.
  cache_.Erase(id);
}

void FileNodeManager::DropLocalRecord(const FileId& id) {
  std::optional<AllMetadataRecords> records = GetAllMetadataRecords(id);
  // Without a file or a local record of this node, no batch is committed.
  if (!records || records->FindLocal(nodeIndex_) == nullptr) {
    return;
  }
  // An ordinary delete, unlike the DropLocalRange of DiscardLocalChanges: it is a change to be
  // stored, not a local copy to be forgotten.
  const std::shared_ptr<TupleWriteBatch> batch = CreateWriteBatch();
  DeleteLocal(batch.get(), id);
  CommitBatch(batch);
  records->EraseLocal(nodeIndex_);
  cache_.Put(id, std::move(*records));
}

void FileNodeManager::CheckExists(const INodeId& id, const std::optional<AllMetadataRecords>& records) const {
  if (!records) {
    ORVIK_THROW(InvalidKeyException("Invalid key."), "No metadata for file", id);
  }
}

FileNodeManagerExtended::AllMetadataRecords FileNodeManager::GetRecordsOrThrow(const INodeId& id) {
  if (std::optional<AllMetadataRecords> cached = FindInCache(id)) {
    // Moves out of the copy that FindInCache made; the cache entry keeps its records.
    return std::move(*cached);
  }
  std::optional<AllMetadataRecords> loaded = LoadMetadata(id);
  // Has to come before the dereference below, which is undefined for an empty optional.
  CheckExists(id, loaded);
  return std::move(*loaded);
}

std::shared_ptr<TupleWriteBatch> FileNodeManager::CreateWriteBatch() { return store_->CreateWriteBatch(); }

void FileNodeManager::CommitBatch(std::shared_ptr<TupleWriteBatch> batch) { store_->Commit(std::move(batch)); }

Tuple FileNodeManager::MakeGlobalKey(const FileId& id) const { return fileMetadataKvHelper_->MakeMetadataKey(id); }

// The key carries this node's own index, so PersistLocal and DeleteLocal cannot reach another
// node's record.
Tuple FileNodeManager::MakeLocalKey(const FileId& id) const {
  return fileMetadataKvHelper_->MakeLocalMetadataKey(nodeIndex_, id);
}

// ---- Writing -----------------------------------------------------------------

void FileNodeManager::PersistGlobal(TupleWriteBatch* batch, const FileId& id, const FileMetadata& metadata) {
  if (Tracing()) {
    const Tuple values = MetadataTuple(metadata);
    tracer_->Trace(std::string("PersistGlobal"), nodeIndex_, IdElement(id), TupleElement(ConstTuple(values)));
  }
  ORVIK_LOG_TRACE(logger_, "PersistGlobal(fileId=" << id << ", " << metadata << ")");
  batch->Put(MakeGlobalKey(id), fileMetadataKvHelper_->MakeFileMetadataValue(metadata));
}

void FileNodeManager::PersistLocal(TupleWriteBatch* batch, const FileId& id, const FileMetadata& metadata) {
  // Declared outside the block so that its destructor runs when the method ends, not when the
  // tracing block does.
  std::optional<TraceExit> exit;
  if (Tracing()) {
    const uint64_t sequence = ++traceSequence;
    const Tuple values = MetadataTuple(metadata);
    tracer_->Trace(sequence, std::string("PersistLocal"), IdElement(id), TupleElement(ConstTuple(values)));
    exit.emplace(tracer_, sequence, "PersistLocal");
  }
  ORVIK_LOG_TRACE(logger_, "PersistLocal(fileId=" << id << ", " << metadata << ")");
  batch->Put(MakeLocalKey(id), fileMetadataKvHelper_->MakeFileMetadataValue(metadata));
}

void FileNodeManager::DeleteGlobal(TupleWriteBatch* batch, const FileId& id) {
  if (Tracing()) {
    tracer_->Trace(std::string("DeleteGlobal"), nodeIndex_, IdElement(id));
  }
  ORVIK_LOG_TRACE(logger_, "DeleteGlobal(fileId=" << id << ")");
  batch->Delete(MakeGlobalKey(id));
}

void FileNodeManager::DeleteLocal(TupleWriteBatch* batch, const FileId& id) {
  if (Tracing()) {
    tracer_->Trace(std::string("DeleteLocal"), nodeIndex_, IdElement(id));
  }
  ORVIK_LOG_TRACE(logger_, "DeleteLocal(fileId=" << id << ")");
  batch->Delete(MakeLocalKey(id));
}

void FileNodeManager::UpdateLocalMetadata(const INodeId& id, const FileMetadataOperation& operation) {
  // A smaller local size would have no effect on reads: GetEffectiveMetadata takes the larger of
  // the local and global sizes.
  if (operation.truncate) {
    ORVIK_THROW(InvalidArgumentException("File size can only be truncated via a global update"));
  }
  std::optional<TraceExit> exit;
  if (Tracing()) {
    const uint64_t sequence = ++traceSequence;
    tracer_->Trace(sequence, std::string("UpdateLocalMetadata"), IdElement(id), operation.blockSize,
                   operation.fileSize, operation.updateTime);
    exit.emplace(tracer_, sequence, "UpdateLocalMetadata");
  }
  AllMetadataRecords records = GetRecordsOrThrow(id);
  LocalRecord* own = records.FindLocal(nodeIndex_);
  // A first local change starts from the global values. The pointer is taken from back() after the
  // insertion because push_back may move the elements.
  if (own == nullptr) {
    records.local.push_back({nodeIndex_, records.global});
    own = &records.local.back();
  }
  FileMetadata& local = own->metadata;
  local.creationTime = operation.createTime;
  local.updateTime = operation.updateTime;
  local.tiering = operation.tiering;
  // Local size follows fileSize; blockSize is just traced here. With a local size of 100, a
  // fileSize of 60 leaves 100 and one of 150 makes it 150.
  if (operation.fileSize >= local.size) {
    local.size = operation.fileSize;
  }
  const std::shared_ptr<TupleWriteBatch> batch = CreateWriteBatch();
  // A local record is stored only while it differs from the global one. The delete is also issued
  // when the record was just made in memory and turned out equal.
  if (local == records.global) {
    ORVIK_LOG_TRACE(logger_, "UpdateLocal(iNodeId=" << id << ", " << operation << ")\n"
                                                    << "localMetadata == globalMetadata\n"
                                                    << records.global);
    DeleteLocal(batch.get(), id);
    // Ends the life of the element that `own` and `local` refer to, so neither may be used after
    // this.
    records.EraseLocal(nodeIndex_);
  } else {
    ORVIK_LOG_TRACE(logger_, "UpdateLocal(iNodeId=" << id << ", " << operation << ")\n"
                                                    << "localMetadata != globalMetadata\n"
                                                    << "local: " << local << "\n"
                                                    << "global: " << records.global);
    PersistLocal(batch.get(), id, local);
  }
  CommitBatch(batch);
  cache_.Put(id, std::move(records));
}

void FileNodeManager::UpdateGlobalMetadata(const INodeId& id, const FileMetadataOperation& operation) {
  std::optional<TraceExit> exit;
  if (Tracing()) {
    const uint64_t sequence = ++traceSequence;
    tracer_->Trace(sequence, std::string("UpdateGlobalMetadata"), IdElement(id), operation.blockSize,
                   operation.fileSize, operation.updateTime, static_cast<uint32_t>(operation.truncate));
    exit.emplace(tracer_, sequence, "UpdateGlobalMetadata");
  }
  AllMetadataRecords records = GetRecordsOrThrow(id);
  FileMetadata& global = records.global;
  global.creationTime = operation.createTime;
  global.updateTime = operation.updateTime;
  global.tiering = operation.tiering;
  // Global size follows blockSize, not fileSize. With a global size of 100, a blockSize of 60
  // leaves 100 unless the change truncates, which makes it 60.
  if (operation.blockSize >= global.size || operation.truncate) {
    global.size = operation.blockSize;
  }
  const LocalRecord* own = records.FindLocal(nodeIndex_);
  // Compared after the change was applied to `global`. A truncation must drop the local record
  // whatever it holds: truncating to 60 with a local size of 300 would otherwise still read as
  // 300. Without truncation, a local record that is larger or later than the new global one stays
  // and keeps shadowing it.
  if (operation.truncate || (own != nullptr && HoldsNothingBeyond(own->metadata, global))) {
    ORVIK_LOG_TRACE(logger_, "UpdateGlobal(iNodeId=" << id << ", " << operation << ")\n"
                                                     << "localMetadata == globalMetadata\n"
                                                     << global);
    // A crash between the two commits leaves the old global record without
    // this node's local record: the node then reads the older global values,
    // never a local record that shadows a newer global one.
    const std::shared_ptr<TupleWriteBatch> localBatch = CreateWriteBatch();
    DeleteLocal(localBatch.get(), id);
    CommitBatch(localBatch);
    // Leaves `own` dangling, and the code below does not use it. Local records of other nodes
    // stay, both in the store and in the copy that gets cached.
    records.EraseLocal(nodeIndex_);
    ORVIK_DEBUG_POINT("CrashOnGlobalAndLocalMetaUpdate");
  } else {
    ORVIK_LOG_TRACE(
        logger_, "UpdateGlobal(iNodeId="
                     << id << ", " << operation << ")\n"
                     << "localMetadata != globalMetadata\n"
                     << "local: "
                     << MaybeMetadata{own != nullptr ? std::optional(own->metadata) : std::nullopt, "<not_existing>"}
                     << "\n"
                     << "global: " << global);
  }
  const std::shared_ptr<TupleWriteBatch> batch = CreateWriteBatch();
  PersistGlobal(batch.get(), id, global);
  CommitBatch(batch);
  cache_.Put(id, std::move(records));
}

void FileNodeManager::Create(const FileId& id) {
  // One clock reading serves both fields, so a new file starts with equal creation and update
  // times.
  const int64_t now = SystemClockNow();
  FileMetadata metadata;
  metadata.creationTime = static_cast<uint64_t>(now);
  metadata.updateTime = static_cast<uint64_t>(now);
  metadata.tiering = tieringDataBuilder_->MakeTieringData(true);
  CreateInternal(id, metadata, ObjectLayout::NoBasePointer{});
}

void FileNodeManager::CreateFromMetadata(const FileId& id, const FileMetadata& metadata,
                                         const ObjectLayout::BasePointer& basePointer) {
  CreateInternal(id, metadata, basePointer);
}

void FileNodeManager::CreateInternal(const FileId& id, const FileMetadata& metadata,
                                     const ObjectLayout::BasePointer& basePointer) {
  const std::shared_ptr<TupleWriteBatch> batch = CreateWriteBatch();
  if (std::holds_alternative<ObjectLayout::NoBasePointer>(basePointer)) {
    if (nodeKvHelper_ != nullptr) {
      // Marks the node's range as cached, so that reads of the new file can be answered here
      // without asking the hub. Managers without a node helper have no such range.
      batch->RegisterCacheRange(NodeRange(*nodeKvHelper_, id));
    }
    PersistGlobal(batch.get(), id, metadata);
  } else {
    WriteEntryMetadataAndBasePointer(id, metadata, basePointer, batch.get());
  }
  CommitBatch(batch);
  // The entry holds the new global record and no local ones; the store is not searched for any.
  AllMetadataRecords records;
  records.global = metadata;
  cache_.Put(id, std::move(records));
  if (Tracing()) {
    const Tuple values = MetadataTuple(metadata);
    tracer_->Trace(std::string("CreateInternal"), nodeIndex_, IdElement(id), TupleElement(ConstTuple(values)));
  }
}

void FileNodeManager::WriteEntryMetadataAndBasePointer(const FileId& id, const FileMetadata& metadata,
                                                       const ObjectLayout::BasePointer& basePointer,
                                                       TupleWriteBatch* batch) {
  // The position of the pointer's type in the BasePointer variant. It is passed on as the kind
  // within the external metadata value, cut to 8 bits, so reordering the variant's alternatives
  // changes the number written for each type.
  const auto kind = static_cast<uint32_t>(basePointer.index());
  if (Tracing()) {
    const Tuple values = MetadataTuple(metadata);
    tracer_->Trace(std::string("WriteEntryMetadataAndBasePointer"), nodeIndex_, IdElement(id),
                   TupleElement(ConstTuple(values)), kind);
  }
  ORVIK_LOG_TRACE(logger_,
                  "WriteEntryMetadataAndBasePointer(fileId=" << id << ", " << metadata << ", " << kind << ")");
  batch->RegisterCacheRange(NodeRange(*nodeKvHelper_, id));
  Tuple value = layoutKvHelper_->MakeExternalMetadataValue(
      basePointer, ExternalFileMetadata{static_cast<uint8_t>(kind), metadata.size});
  // Fills the file's metadata into the value just built from the base pointer, so it has to follow
  // that call and come before the Put.
  nodeKvHelper_->Meta().SetFileMetadata(&value, metadata);
  batch->Put(MakeGlobalKey(id), value);
  const Tuple pointerKey = nodeKvHelper_->BasePointer().MakeKey(id);
  // An empty key means the format has no separate base pointer record. Otherwise the pointer joins
  // the batch of the global record, so that the two are committed together.
  if (pointerKey.DataSize() != 0) {
    batch->Put(pointerKey, nodeKvHelper_->BasePointer().MakeValue(basePointer));
  }
}

void FileNodeManager::Delete(const FileId& id) {
  // The local record goes first and the base pointer last. A crash after this commit leaves a file
  // that reads with its global values; one after the next commit leaves at most a base pointer,
  // which LoadMetadata does not take for a file.
  const std::shared_ptr<TupleWriteBatch> localBatch = CreateWriteBatch();
  DeleteLocal(localBatch.get(), id);
  CommitBatch(localBatch);
  ORVIK_DEBUG_POINT("FileNodeManager.Delete.LocalRemoved");

  const TupleRange range = WholeNodeRange(id);
  const std::shared_ptr<TupleWriteBatch> globalBatch = CreateWriteBatch();
  DeleteGlobal(globalBatch.get(), id);
  globalBatch->DeleteCacheRange(range);
  CommitBatch(globalBatch);
  ORVIK_DEBUG_POINT("FileNodeManager.Delete.GlobalRemoved");

  const Tuple pointerKey = nodeKvHelper_->BasePointer().MakeKey(id);
  if (pointerKey.DataSize() != 0) {
    const std::shared_ptr<TupleWriteBatch> pointerBatch = CreateWriteBatch();
    // Store calls can suspend the actor, so a read between the two commits may have registered the
    // range again; this batch drops it once more along with the pointer.
    pointerBatch->DeleteCacheRange(range);
    pointerBatch->Delete(pointerKey);
    CommitBatch(pointerBatch);
  }
  // Reached once every commit has succeeded. Until then a lookup can still be answered from the
  // cached entry.
  cache_.Erase(id);
  if (Tracing()) {
    tracer_->Trace(std::string("Delete"), nodeIndex_, IdElement(id));
  }
}

std::unique_ptr<FileNodeManager> CreateFileNodeManager(KelsumVersion version, ActorRef store, ResumableActor* owner,
                                                       const FileNodeManager::Params& params) {
  // Has to be resolved before the comparison below, which is meaningful for a concrete version
  // only.
  if (version == KelsumVersion::Unknown) {
    version = GetKelsumContext().GetKelsumVersion();
  }
  if (version < KelsumVersion::V4) {
    return std::make_unique<V3::FileNodeManager>(std::move(store), owner, params);
  }
  // The awaiting store turns calls to the store actor into calls that wait for their result.
  // `owner` goes to the V3 manager alone and is not used on this path.
  return std::make_unique<FileNodeManager>(params, std::make_shared<AwaitingTupleKeyStore>(std::move(store), 0));
}
