/*
 * Cuts the tail off a file in the cache and the stage below, and finishes cuts that were recorded
 * but not completed. AwaitExecute locks the tail, records, forwards and applies; AwaitRecorded
 * rebuilds a request from the stored record and lets AwaitCarryOn run the steps still due. They
 * share the cache's table of recorded truncations, whose forwarded and applied marks live in
 * memory, while the page index keeps the block and its bytes. LoadRecorded must fill that table
 * before the other static calls can see truncations left from an earlier run.
 */
#include "BlockStore/DataCache/CacheTruncateRequest.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Actors/ResumableActor.h"
#include "BlockStore/CacheStore/TransactionKeyStore.h"
#include "BlockStore/Common/MetadataOperationUtils.h"
#include "Common/Tuple/ConstTuple.h"
#include "BlockStore/DataCache/CacheBase.h"
#include "BlockStore/DataCache/CacheHelpers.h"
#include "BlockStore/DataCache/RequestTrace.h"
#include "BlockStore/DataCache/TransactionScope.h"
#include "BlockStore/DataCache/UpdateRequest.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Logging/Logger.h"
#include "DevSupport/DebugPointManager.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"

namespace BlockStore {

namespace R = CacheRecords;

namespace {

std::atomic<uint64_t> executeTraces{0};

// The whole tail of the file from a block on, the metadata block included.
constexpr uint32_t kEndOfFile = 0xFFFFFFFF;

// The pointer leads into the table and dies with its entry, so callers look the file up again
// after a step that waits.
CacheBase::RecordedTruncation* FindRecorded(CacheBase* cache, const FileId& objectId) {
  CacheBase::RecordedTruncations& table = cache->GetRecordedTruncations();
  const auto found = table.find(objectId);
  return found == table.end() ? nullptr : &found->second;
}

std::optional<std::string> ReadValue(TransactionKeyStore& store, const Tuple& key) {
  // Both ends of the range are the same key, so the iterator can yield only that key's value.
  const auto found = store.GetIterator(KeyRange(key.GetRange(), key.GetRange()), nullptr);
  if (!found->IsValid()) {
    return std::nullopt;
  }
  return std::string(found->Value().Data(), found->Value().Size());
}

std::optional<R::TruncationRecord> ReadRecord(CacheBase* cache, const FileId& objectId) {
  TransactionKeyStore* store = cache->GetPageIndexStore();
  if (store == nullptr) {
    return std::nullopt;
  }
  const std::optional<std::string> blocks = ReadValue(*store, R::TruncationKey(objectId));
  const std::optional<std::string> bytes = ReadValue(*store, R::TruncationBlockKey(objectId));
  // A record counts only with both halves: the block numbers alone cannot rebuild the block that
  // has to be written.
  if (!blocks || !bytes) {
    return std::nullopt;
  }
  return R::DecodeTruncation(objectId, MemRange(blocks->data(), blocks->size()),
                             MemRange(bytes->data(), bytes->size()));
}

void DeleteRecord(CacheBase* cache, const FileId& objectId) {
  if (TransactionKeyStore* store = cache->GetPageIndexStore()) {
    // One transaction covers both keys, so a failure between the two deletes does not leave half a
    // record.
    TransactionScope scope(cache->GetTransaction());
    store->Delete(R::TruncationKey(objectId).GetRange());
    store->Delete(R::TruncationBlockKey(objectId).GetRange());
    scope.Commit();
  }
}

}  // namespace

CacheTruncateRequest::CacheTruncateRequest(CacheBase* cache, CacheTruncateParams& params)
    : cache_(cache), block_(std::move(params.lastBlock)), hasData_(block_.buffer.Size() != 0) {
  record_.fileId = params.objectId;
  // With data, block 5 stays in shortened form and removal starts at 6; without data the end falls
  // on the start of block 5, so 5 itself goes.
  record_.firstRemovedBlock = hasData_ ? block_.index + 1 : block_.index;
  record_.blockIndex = block_.index;
}

CacheTruncateRequest::CacheTruncateRequest(CacheBase* cache, const R::TruncationRecord& record)
    : cache_(cache), record_(record), block_(record.blockIndex, BlockBuffer()) {
  if (!record_.blockBytes.empty()) {
    BasicMutableBuffer& raw = block_.buffer.AllocateRawBuffer(record_.blockBytes.size());
    std::memcpy(raw.Data(), record_.blockBytes.data(), record_.blockBytes.size());
  }
  // The buffer's size cannot decide this here, as it does in the other constructor: a recorded
  // metadata block may carry bytes too. Its index tells the two cases apart.
  hasData_ = block_.index != Block::kMetadataBlockIndex;
}

// The smaller of the two covers both cases. For a kept block 5 the removal starts at 6 and the
// result is 5; for an end on the start of block 5 the record names the metadata block, and the
// removal start, 5, is the result.
uint32_t CacheTruncateRequest::FirstHeldBlock() const {
  return std::min(record_.firstRemovedBlock, record_.blockIndex);
}

ExtendedObjectId CacheTruncateRequest::Xid() const { return ExtendedObjectId(record_.fileId); }

BlockInterval CacheTruncateRequest::Tail() const { return BlockInterval{FirstHeldBlock(), kEndOfFile}; }

bool CacheTruncateRequest::AwaitExecute() {
  const RequestTrace trace(cache_->GetEventTracer(), executeTraces, "CacheTruncateRequest::AwaitExecute()",
                           TupleElement(static_cast<const Version&>(record_.fileId)), record_.blockIndex,
                           static_cast<uint8_t>(hasData_));
  if (!hasData_) {
    FileMetadataOperation operation;
    if (!block_.GetMetadataAttribute(&operation)) {
      ORVIK_THROW(InvalidArgumentException("Truncated block has no meta update"));
    }
    // From here the block to write is the metadata block, while firstRemovedBlock keeps the file
    // position of the cut.
    block_ = MakeMetadataBlock(operation);
    record_.blockIndex = block_.index;
  }
  const BasicMutableBuffer& raw = block_.buffer.GetRawBuffer();
  // The bytes go into the record before Record() stores it, so that a later request can write the
  // same block without the original caller.
  record_.blockBytes.assign(raw.Data(), raw.Size());
  const AwaitableBlockRangeGuard frontend = cache_->LockFrontend(Xid(), Tail());
  // Held until the pages past the new end are gone: an upload of one of
  // them that began earlier is sent before the cut, and none begins after.
  backend_ = cache_->LockBackend(Xid(), Tail());
  // This must come before the forward: a cut below without a stored record could not be completed
  // after a crash.
  Record();
  std::exception_ptr failure;
  try {
    ORVIK_DEBUG_POINT("Cache.Truncate.Recorded");
    ForwardTruncate();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The file below is as it was, and so is everything here.
    Forget(cache_, record_.fileId);
    std::rethrow_exception(failure);
  }
  // Only the table entry is marked. The stored record does not change, so a cache opened again
  // does not know of the cut and forwards it once more.
  if (CacheBase::RecordedTruncation* recorded = FindRecorded(cache_, record_.fileId)) {
    recorded->forwarded = true;
  }
  // The file below is cut: from here the truncation only goes forward.
  try {
    Apply();
    return sizeCommitted_;
  } catch (...) {
    failure = std::current_exception();
  }
  ORVIK_LOG_WARNING(cache_->GetLogger(), "The truncation of "
                                             << record_.fileId << " is carried out again: "
                                             << ExceptionToString(failure, "", ExceptionDetails::Level::Original));
  // The second attempt starts again from the size. If the first one had already released the
  // backend lock, RemoveTruncatedPages takes it anew. An exception from here leaves the record in
  // place for AwaitRecorded.
  Apply();
  return sizeCommitted_;
}

void CacheTruncateRequest::AwaitRecorded(CacheBase* cache, const FileId& objectId, Reach reach) {
  const CacheBase::RecordedTruncation* recorded = FindRecorded(cache, objectId);
  // The common case ends here without a lock or a read of the page index.
  if (recorded == nullptr || (reach == Reach::Applied && recorded->applied)) {
    return;
  }
  const std::optional<R::TruncationRecord> record = ReadRecord(cache, objectId);
  if (!record) {
    // The table entry holds no block bytes, so without a readable record there is nothing to carry
    // on with.
    cache->GetRecordedTruncations().erase(objectId);
    return;
  }
  CacheTruncateRequest request(cache, *record);
  request.AwaitCarryOn(reach);
}

void CacheTruncateRequest::AwaitCarryOn(Reach reach) {
  const AwaitableBlockRangeGuard frontend = cache_->LockFrontend(Xid(), Tail());
  backend_ = cache_->LockBackend(Xid(), Tail());
  // Another call may have carried it on while this one waited for the tail.
  const CacheBase::RecordedTruncation* recorded = FindRecorded(cache_, record_.fileId);
  if (recorded == nullptr || (reach == Reach::Applied && recorded->applied)) {
    return;
  }
  // Copied now because ForwardTruncate waits, and the entry behind the pointer may be gone
  // afterwards.
  const bool applied = recorded->applied;
  ORVIK_LOG_WARNING(cache_->GetLogger(), "Carrying out the truncation of " << record_.fileId << " before block "
                                                                           << record_.firstRemovedBlock
                                                                           << ", which was cut off before its end.");
  std::exception_ptr unforwarded;
  if (!recorded->forwarded) {
    try {
      ForwardTruncate();
      if (CacheBase::RecordedTruncation* found = FindRecorded(cache_, record_.fileId)) {
        found->forwarded = true;
      }
    } catch (...) {
      // The error is kept rather than thrown, so that the local steps still run and reads can see
      // the new size while the stage below is failing.
      unforwarded = std::current_exception();
    }
  }
  // Only a caller asking for Done gets here with the truncation already applied; the cut below was
  // all that was missing.
  if (applied) {
    if (!unforwarded) {
      Forget(cache_, record_.fileId);
    }
  } else {
    bool gone = false;
    try {
      Apply();
    } catch (const InvalidKeyException&) {
      gone = true;
    }
    if (gone) {
      // The file is gone: so is what the truncation would have left of it.
      ORVIK_LOG_WARNING(cache_->GetLogger(), "The file " << record_.fileId << " of a recorded truncation is gone.");
      backend_.Release();
      // Removal starts at block 0, not at firstRemovedBlock, because no part of the file is to
      // remain. A kept forwarding error is dropped along with the record.
      cache_->RemovePages(Xid(), BlockInterval{0, kEndOfFile});
      Forget(cache_, record_.fileId);
      return;
    }
  }
  if (unforwarded) {
    if (reach == Reach::Done) {
      std::rethrow_exception(unforwarded);
    }
    ORVIK_LOG_WARNING(cache_->GetLogger(),
                      "The stage below could not cut "
                          << record_.fileId << " yet; it is told again before the "
                          << "file is written or flushed: "
                          << ExceptionToString(unforwarded, "", ExceptionDetails::Level::Original));
  }
}

// Needs the frontend lock of the tail, which both callers hold. Pages are removed before the block
// is written because the metadata block lies within the removed range and would otherwise be lost
// again.
void CacheTruncateRequest::Apply() {
  ORVIK_DEBUG_POINT("Cache.Truncate.Forwarded");
  sizeCommitted_ = CommitSize();
  ORVIK_DEBUG_POINT("Cache.Truncate.SizeCommitted");
  RemoveTruncatedPages();
  ORVIK_DEBUG_POINT("Cache.Truncate.PagesRemoved");
  WriteBlock();
  ORVIK_DEBUG_POINT("Cache.Truncate.BlockWritten");
  CacheBase::RecordedTruncation* recorded = FindRecorded(cache_, record_.fileId);
  if (recorded == nullptr) {
    return;
  }
  recorded->applied = true;
  // When the forward failed, the entry stays with applied set: reads pass, while a caller asking
  // for Done tries the cut again.
  if (recorded->forwarded) {
    Forget(cache_, record_.fileId);
  }
}

bool CacheTruncateRequest::CommitSize() {
  FileNodeUpdater* updater = cache_->GetFileNodeUpdater();
  FileMetadataOperation operation;
  if (updater == nullptr || !block_.GetMetadataAttribute(&operation)) {
    return false;
  }
  operation.truncate = true;
  updater->UpdateGlobalMetadata(record_.fileId, operation);
  return true;
}

void CacheTruncateRequest::RemoveTruncatedPages() {
  // The lock is normally still held from before the cut; it is missing only when an earlier
  // attempt got past this step.
  if (!backend_.HoldsLock()) {
    backend_ = cache_->LockBackend(Xid(), Tail());
  }
  cache_->RemovePages(Xid(), BlockInterval{record_.firstRemovedBlock, kEndOfFile});
  // The write of the block takes the lock of its own block.
  backend_.Release();
}

void CacheTruncateRequest::WriteBlock() {
  UpdateParams params;
  params.objectId = record_.fileId;
  params.blocks = &block_;
  params.blockCount = 1;
  params.truncation = true;
  params.pin = false;
  // The caller's frontend guard already covers this block, so the update must not ask for the same
  // lock.
  params.lockFrontend = false;
  UpdateRequest update(cache_, params);
  update.AwaitExecute();
  ORVIK_LOG_TRACE(cache_->GetLogger(),
                  "Cache Truncate: " << record_.fileId << (hasData_ ? " written last block " : " from block ")
                                     << (hasData_ ? record_.blockIndex : record_.firstRemovedBlock));
}

void CacheTruncateRequest::ForwardTruncate() {
  TruncateRequest request;
  request.id = ExtendedObjectId(record_.fileId);
  // Only whole blocks are cut below. For an end inside block 5 the request names block 6 and
  // carries no data; the shortened block 5 is left to WriteBlock.
  request.blocks.emplace_back(record_.firstRemovedBlock, BlockBuffer());
  ResumableActor* actor = cache_->GetCurrentActor();
  AwaitCall(*actor, actor->GetCurrentPriority(), cache_->GetBackend(), &BlockStoreBase::Truncate, &request);
}

void CacheTruncateRequest::Record() {
  if (TransactionKeyStore* store = cache_->GetPageIndexStore()) {
    TransactionScope scope(cache_->GetTransaction());
    store->Put(R::TruncationKey(record_.fileId).GetRange(), R::TruncationValue(record_).GetRange());
    const std::string bytes = R::TruncationBlockValue(record_);
    store->Put(R::TruncationBlockKey(record_.fileId).GetRange(), MemRange(bytes.data(), bytes.size()));
    scope.Commit();
  }
  // Set after the commit, so a failed commit adds no entry. A fresh entry also starts without the
  // marks of an earlier truncation.
  cache_->GetRecordedTruncations()[record_.fileId] = CacheBase::RecordedTruncation{FirstHeldBlock()};
}

void CacheTruncateRequest::Forget(CacheBase* cache, const FileId& objectId) {
  CacheBase::RecordedTruncations& table = cache->GetRecordedTruncations();
  if (!table.contains(objectId)) {
    return;
  }
  // The stored record goes first: if its deletion throws, the table still knows the truncation and
  // keeps holding uploads back.
  DeleteRecord(cache, objectId);
  table.erase(objectId);
}

void CacheTruncateRequest::LoadRecorded(CacheBase* cache) {
  CacheBase::RecordedTruncations& table = cache->GetRecordedTruncations();
  table.clear();
  TransactionKeyStore* store = cache->GetPageIndexStore();
  if (store == nullptr) {
    return;
  }
  std::vector<FileId> files;
  std::vector<FileId> halves;
  // The walk only collects names; reading and deleting records waits until it has ended.
  for (auto walk = store->GetIterator(R::TruncationRange(), nullptr); walk->IsValid(); walk->MoveNext()) {
    if (const std::optional<FileId> file = R::DecodeTruncationKey(walk->Key())) {
      files.push_back(*file);
    } else {
      // A key that does not decode as the first half is taken for the block half, whose second
      // tuple element names the file.
      halves.push_back(FileId(ConstTuple(walk->Key()).Get(1).GetVersion()));
    }
  }
  for (const FileId& file : files) {
    if (std::optional<R::TruncationRecord> record = ReadRecord(cache, file)) {
      table[file] = CacheBase::RecordedTruncation{std::min(record->firstRemovedBlock, record->blockIndex)};
    }
  }
  // A half of a record that a damaged index kept tells too little to carry
  // anything out.
  halves.insert(halves.end(), files.begin(), files.end());
  // A complete record of file A puts A into this list twice, once for each key, but A is in the
  // table by now and is skipped. What remains are files with a missing or unreadable half.
  for (const FileId& file : halves) {
    if (!table.contains(file)) {
      ORVIK_LOG_WARNING(cache->GetLogger(), "The recorded truncation of "
                                                << file << " lost a part with damage to the page index and "
                                                << "is dropped.");
      DeleteRecord(cache, file);
    }
  }
}

bool CacheTruncateRequest::HoldsBack(CacheBase* cache, const FileId& objectId, uint32_t blockId) {
  const CacheBase::RecordedTruncation* recorded = FindRecorded(cache, objectId);
  // With a first held block of 5, block 4 may be uploaded while 5 and everything above it waits.
  // The marks play no part: an applied truncation holds back too, until it is forgotten.
  return recorded != nullptr && blockId >= recorded->firstHeldBlock;
}

}  // namespace BlockStore
