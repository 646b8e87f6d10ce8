#include "BlockStore/DataCache/CacheTruncateRequest.h"

#include <atomic>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Actors/ResumableActor.h"
#include "BlockStore/Common/MetadataOperationUtils.h"
#include "BlockStore/DataCache/CacheBase.h"
#include "BlockStore/DataCache/RequestTrace.h"
#include "BlockStore/DataCache/UpdateRequest.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Logging/Logger.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"

namespace BlockStore {

namespace {

std::atomic<uint64_t> executeTraces{0};

// The whole tail of the file from a block on, the metadata block included.
constexpr uint32_t kEndOfFile = 0xFFFFFFFF;

}  // namespace

CacheTruncateRequest::CacheTruncateRequest(CacheBase* cache, CacheTruncateParams& params)
    : cache_(cache),
      objectId_(params.objectId),
      lastBlock_(std::move(params.lastBlock)),
      hasData_(lastBlock_.buffer.Size() != 0),
      firstRemovedBlock_(hasData_ ? lastBlock_.index + 1 : lastBlock_.index) {}

void CacheTruncateRequest::AwaitExecute() {
  const RequestTrace trace(cache_->GetEventTracer(), executeTraces, "CacheTruncateRequest::AwaitExecute()",
                           TupleElement(static_cast<const Version&>(objectId_)), lastBlock_.index,
                           static_cast<uint8_t>(hasData_));
  const ExtendedObjectId xid(objectId_);
  const BlockInterval range{lastBlock_.index, kEndOfFile};
  const AwaitableBlockRangeGuard frontend = cache_->LockFrontend(xid, range);
  {
    const AwaitableBlockRangeGuard backend = cache_->LockBackend(xid, range);
    RemoveTruncatedPages();
  }
  if (hasData_) {
    WriteLastBlock();
  } else {
    WriteMetadataOperation();
  }
  ForwardTruncate();
}

void CacheTruncateRequest::RemoveTruncatedPages() {
  cache_->RemovePages(ExtendedObjectId(objectId_), BlockInterval{firstRemovedBlock_, kEndOfFile});
}

void CacheTruncateRequest::WriteBlock(const Block& block) {
  UpdateParams params;
  params.objectId = objectId_;
  params.blocks = &block;
  params.blockCount = 1;
  params.truncation = true;
  params.pin = false;
  params.lockFrontend = false;
  UpdateRequest update(cache_, params);
  update.AwaitExecute();
}

void CacheTruncateRequest::WriteLastBlock() {
  WriteBlock(lastBlock_);
  ORVIK_LOG_TRACE(cache_->GetLogger(),
                  "Cache Truncate: " << objectId_ << " written last block " << lastBlock_.index);
}

void CacheTruncateRequest::WriteMetadataOperation() {
  ORVIK_LOG_TRACE(cache_->GetLogger(), "Cache Truncate: " << objectId_ << " from block " << lastBlock_.index);
  FileMetadataOperation operation;
  if (!lastBlock_.GetMetadataAttribute(&operation)) {
    ORVIK_THROW(InvalidArgumentException("Truncated block has no meta update"));
  }
  const Block metadata = MakeMetadataBlock(operation);
  WriteBlock(metadata);
}

void CacheTruncateRequest::ForwardTruncate() {
  TruncateRequest request;
  request.id = ExtendedObjectId(objectId_);
  request.blocks.emplace_back(firstRemovedBlock_, BlockBuffer());
  ResumableActor* actor = cache_->GetCurrentActor();
  AwaitCall(*actor, actor->GetCurrentPriority(), cache_->GetBackend(), &BlockStoreBase::Truncate, &request);
}

}  // namespace BlockStore
