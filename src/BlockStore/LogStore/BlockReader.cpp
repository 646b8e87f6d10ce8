#include "BlockStore/LogStore/BlockReader.h"

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "BlockStore/LogStore/ObjectName.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ConfigManager/CommonConfigKeyHelper.h"

namespace BlockStore {

BlockReader::BlockReader(BlockReaderSettings&& settings)
    : bucketName_(std::move(settings.bucketName)),
      objectPrefix_(std::move(settings.objectPrefix)),
      onBytesScheduled_(std::move(settings.onBytesScheduled)),
      objectStore_(std::move(settings.objectStore)),
      commonConfigKeyHelper_(std::move(settings.commonConfigKeyHelper)) {}

BlockReader::~BlockReader() = default;

void BlockReader::ScheduleRead(const BlockLayout& layout, GetDataContext* context) const {
  if (!layout.physId.is_nil()) {
    ReadObject(layout, context);
    return;
  }
  const ObjectLayout::BasePointer& base = context->layout->basePointer;
  if (const auto* single = std::get_if<ObjectLayout::SingleObjectPointer>(&base)) {
    const std::string url = SingleObjectUrl(*single);
    ReadExternal(layout, BlockReadRecord::SingleObject, url, single->text, context);
  } else if (const auto* http = std::get_if<ObjectLayout::HttpPointer>(&base)) {
    const std::string url = DecryptHttpUrl(*http, *context->cryptoKey);
    ReadExternal(layout, BlockReadRecord::Http, url, std::nullopt, context);
  } else if (base.valueless_by_exception()) {
    ORVIK_THROW(UnsupportedLayoutFeatureException("Unknown base pointer type: 255"));
  }
}

std::string BlockReader::SingleObjectUrl(const ObjectLayout::SingleObjectPointer& pointer) const {
  // Kelsums before format version 9 have no common configuration key, so
  // no single-object file can be read there.
  if (commonConfigKeyHelper_ == nullptr) {
    ORVIK_THROW(InvalidStateException("Common config key is missing!"));
  }
  commonConfigKeyHelper_->CheckCommonConfigKey();
  return commonConfigKeyHelper_->Decrypt(pointer.bytes1, pointer.bytes3);
}

std::string BlockReader::DecryptHttpUrl(const ObjectLayout::HttpPointer& pointer, const SecureString& key) const {
  if (key.empty()) {
    ORVIK_THROW(CryptoException("Missing crypto key"));
  }
  const AESEncryptedData sealed = SplitIvAndCiphertext(pointer.url);
  AESCryptoParams params;
  params.key = key;
  params.iv = sealed.iv;
  return urlCipher_.Decrypt(sealed.data.GetRange(), params);
}

GetObjectOptions BlockReader::OptionsFor(const GetDataContext& context, BlockReadRecord* record) const {
  GetObjectOptions options;
  options.retryStrategy = context.options->retryStrategy;
  options.cacheOnly = context.options->cacheOnly;
  options.servedByCache = &record->firstResultFlag;
  options.cacheHit = &record->secondResultFlag;
  return options;
}

void BlockReader::ReadObject(const BlockLayout& layout, GetDataContext* context) const {
  BlockReadRecord& record = context->reads.emplace_back();
  auto block = std::make_shared<Block>();
  block->index = layout.blockIndex;
  // The stored block is its aux area followed by its data; it lands in the
  // raw area as it lies in the object.
  auto destination = std::make_shared<BasicMutableBuffer>(block->buffer.AllocateRawBuffer(layout.size));
  context->buffers.push_back(destination);
  context->blocks.push_back(block);
  ResumableActor* caller = CurrentActor();
  context->futures.push_back(MakeQueryCall(*caller, caller->GetCurrentPriority(), objectStore_,
                                           &ObjectStore::GetObject, bucketName_,
                                           MakeObjectName(layout.physId, objectPrefix_), destination.get(),
                                           layout.offset, OptionsFor(*context, &record)));
  onBytesScheduled_(layout.size);
}

void BlockReader::ReadExternal(const BlockLayout& layout, uint8_t source, const std::string& url,
                               const std::optional<std::string>& checksum, GetDataContext* context) const {
  BlockReadRecord& record = context->reads.emplace_back();
  record.source = source;
  // A fresh allocation of the data size comes with a zeroed aux area.
  auto block = std::make_shared<Block>(layout.blockIndex, BlockBuffer(static_cast<size_t>(layout.size)));
  auto destination = std::make_shared<BasicMutableBuffer>(block->buffer.Data(), block->buffer.Size());
  context->buffers.push_back(destination);
  context->blocks.push_back(block);
  ResumableActor* caller = CurrentActor();
  context->futures.push_back(MakeQueryCall(*caller, caller->GetCurrentPriority(), objectStore_,
                                           &HttpObjectStore::GetObject, url, checksum, destination.get(),
                                           layout.offset, OptionsFor(*context, &record)));
  onBytesScheduled_(layout.size);
}

namespace {

void AddTo(IORequestCounters* counters, const BlockReadRecord& record, uint64_t bytes) {
  if (!record.firstResultFlag) {
    ++counters->count1;
    counters->amount1 += bytes;
    return;
  }
  ++counters->count2;
  counters->amount2 += bytes;
  if (record.secondResultFlag) {
    ++counters->counter5;
  } else {
    ++counters->counter6;
  }
}

}  // namespace

void BlockReadCounters::Add(const BlockReadRecord& record, uint64_t bytes) {
  switch (record.source) {
    case BlockReadRecord::ObjectStorage:
      AddTo(&objectStorage, record, bytes);
      break;
    case BlockReadRecord::SingleObject:
      AddTo(&pointer, record, bytes);
      break;
    case BlockReadRecord::Http:
      AddTo(&pointer, record, bytes);
      AddTo(&http, record, bytes);
      break;
    default:
      break;
  }
}

void BlockReadCounters::Report(IOStatsUpdater* stats) const {
  stats->AddRequestCountersA(objectStorage);
  stats->AddRequestCountersB(pointer);
  stats->AddRequestCountersBSub0(http);
}

std::vector<Block> CompleteBlockReads(GetDataContext* plan, IOStatsUpdater* stats) {
  ResumableActor* caller = CurrentActor();
  std::vector<FutureMessageRef> pending(plan->futures.begin(), plan->futures.end());
  AwaitAllFutures(*caller, pending.begin(), pending.end());
  BlockReadCounters counters;
  std::exception_ptr firstFailure;
  for (size_t i = 0; i < plan->futures.size(); ++i) {
    try {
      const MemRange answered = plan->futures[i]->Get(*caller);
      counters.Add(plan->reads[i], answered.Size());
      // The block's buffer is pooled and never cleared: what the read did
      // not fill holds another block's bytes, which must not pass for this
      // one's. An object shorter than its layout says is damaged.
      if (answered.Size() < plan->buffers[i]->Size()) {
        ORVIK_THROW(BrokenLayoutException("The block's object is shorter than its layout"),
                    "blockIndex=", plan->blocks[i]->index, "layoutSize=", plan->buffers[i]->Size(),
                    "answered=", answered.Size());
      }
    } catch (...) {
      if (!firstFailure) {
        firstFailure = std::current_exception();
      }
    }
  }
  counters.Report(stats);
  if (firstFailure) {
    std::rethrow_exception(firstFailure);
  }
  std::vector<Block> blocks;
  blocks.reserve(plan->blocks.size());
  for (const std::shared_ptr<Block>& block : plan->blocks) {
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

}  // namespace BlockStore
