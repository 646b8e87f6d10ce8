/*
 * Compresses the blocks of a Put or Truncate before the request goes downstream and restores the
 * blocks a Get brings back; the other store calls pass straight through. Both directions hand a
 * ParallelBlockJob to parallel_: the Internal functions transform one block, on a worker or on the
 * actor's turn, and the Completed functions then update the counters on the actor's turn. A
 * compressed block names its scheme and raw size in its attribute map. Reads go by that map and
 * not by enabled_, so compressed blocks are still restored after compression is switched off.
 */
#include "BlockStore/Pipeline/Compressor/BlockCompressor.h"

#include <charconv>
#include <exception>
#include <functional>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/Lz4Compressor.h"
#include "Common/Utils/ScopedAction.h"
#include "ConfigManager/ConfigManagerBase.h"

namespace BlockStore {

namespace {

constexpr const char* kConfigManagerName = "ClientConfigManager";

// Succeeds only when the whole text is a number that fits: "4096" is accepted, while "4096x", "-1"
// and values above 2^64 - 1 are refused. `*value` may have been written even when the result is
// false, as with "4096x".
bool ParseRawSize(const std::string& text, uint64_t* value) {
  if (text.empty()) {
    return false;
  }
  const char* end = text.data() + text.size();
  const auto [next, error] = std::from_chars(text.data(), end, *value);
  return error == std::errc() && next == end;
}

}  // namespace

// parallel_ starts without a unit, so a run cannot start before SetConcurrency has been called;
// the settings fetched in OnStart are the way there.
BlockCompressor::BlockCompressor(ActorRef downstream, ActorRef invalidationTarget)
    : compressor_(std::make_shared<Lz4Compressor>(1)),
      downstream_(std::move(downstream)),
      invalidationTarget_(std::move(invalidationTarget)),
      parallel_(this) {}

BlockCompressor::~BlockCompressor() = default;

// -- BlockStoreBase -------------------------------------------------------------

void BlockCompressor::Put(PutRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  // Works in place: with compression enabled, the caller's request holds the compressed blocks
  // afterwards. A failure here throws before anything is sent downstream.
  CompressRequest(request);
  AwaitCall(*this, GetCurrentPriority(), downstream_, &BlockStoreBase::Put, request);
}

std::vector<Block> BlockCompressor::Get(GetRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  std::vector<Block> blocks = AwaitCall(*this, GetCurrentPriority(), downstream_, &BlockStoreBase::Get, request);
  // The downstream call stays outside the try, so its failures pass through unchanged; only
  // failures to decompress get the request's place added.
  try {
    DecompressBlocks(request, &blocks);
  } catch (const ExceptionWrapper<CompressionException>& e) {
    ORVIK_LOG_ERROR(GetHost()->GetLogger(), "Decompress failed: " << e.GetOriginalMessage());
    // Wrapped again with the request's place: the extra values the failure
    // carried come along.
    ORVIK_THROW(static_cast<const CompressionException&>(e), request->id.objectId.ToString(),
                request->interval.first, request->interval.end);
  }
  return blocks;
}

void BlockCompressor::Truncate(TruncateRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  // A TruncateRequest converts to a PutRequest, so the blocks it carries take the same path as
  // those of a Put.
  CompressRequest(request);
  AwaitCall(*this, GetCurrentPriority(), downstream_, &BlockStoreBase::Truncate, request);
}

void BlockCompressor::Delete(const FileId& id) {
  ORVIK_PROFILE_FUNCTION();
  AwaitCall(*this, GetCurrentPriority(), downstream_, &BlockStoreBase::Delete, id);
}

void BlockCompressor::FlushAll() {
  ORVIK_PROFILE_FUNCTION();
  AwaitCall(*this, GetCurrentPriority(), downstream_, &BlockStoreBase::FlushAll);
}

void BlockCompressor::Flush(const VecINodeIds& ids) {
  ORVIK_PROFILE_FUNCTION();
  AwaitCall(*this, GetCurrentPriority(), downstream_, &BlockStoreBase::Flush, ids);
}

void BlockCompressor::CompressRequest(PutRequest* request) {
  try {
    CompressBlocks(request);
  } catch (const ExceptionWrapper<CompressionException>& e) {
    ORVIK_LOG_ERROR(GetHost()->GetLogger(), "Compress failed: " << e.GetOriginalMessage());
    // An empty request has no front or back block, hence the zeros. The last value is the index of
    // the last block itself, whereas Get reports the end of its interval.
    ORVIK_THROW(static_cast<const CompressionException&>(e), request->id.objectId.ToString(),
                request->blocks.empty() ? 0u : request->blocks.front().index,
                request->blocks.empty() ? 0u : request->blocks.back().index);
  }
}

// -- Compression ------------------------------------------------------------------

void BlockCompressor::CompressBlocks(PutRequest* request) {
  if (!enabled_) {
    return;
  }
  const FileId& id = request->id.objectId;
  ParallelBlockJob<SizePair> job;
  job.start = [this](uint32_t count) -> std::function<SizePair(Block*)> {
    performance_.concurrentCompresses += count;
    // The function runs on a worker thread, so it captures no `this` and gets its own reference to
    // the compressor instead of reading compressor_ there.
    return [compressor = compressor_](Block* block) { return CompressBlockInternal(compressor.get(), block); };
  };
  job.workHere = [this, &id](Block* block) {
    ++performance_.concurrentCompresses;
    CompressCompleted(id, *block, CompressBlockInternal(compressor_.get(), block));
  };
  // Capturing `id` by reference holds because Run makes its last use of the callbacks before it
  // returns, while the request is still alive.
  job.completed = [this, &id](const Block& block, const SizePair& sizes) { CompressCompleted(id, block, sizes); };
  parallel_.Run(&request->blocks, job);
}

// Returns the stored size and the raw size; equal values mean that the block stayed uncompressed.
// A block of 4096 bytes that shrinks to 1500 gets a 1500-byte buffer and the raw size "4096" in
// its map, and the result is {1500, 4096}. It touches only the block and the compressor, as work
// on a worker must.
BlockCompressor::SizePair BlockCompressor::CompressBlockInternal(BufferCompressor* compressor, Block* block) {
  const uint64_t raw = block->buffer.Size();
  // The output is offered no more room than the input: data that does not
  // shrink costs one attempt and no copy.
  BlockBuffer compressed(raw);
  const uint64_t n = compressor->Compress(block->buffer, &compressed, 0).Size();
  AuxData attributes = BlockStore::ParseAuxAttributes(*block);
  // No output or no gain: the block keeps its raw data. Compression entries left in its map from
  // before must go, or a read would take the raw data for compressed.
  if (n == 0 || n == raw) {
    // The sum makes sure that both entries are erased; a logical or would skip the second once the
    // first was found.
    const bool marked = attributes.erase(kSchemeAttribute) + attributes.erase(kRawSizeAttribute) > 0;
    if (marked) {
      BlockStore::WriteAuxAttributes(block, attributes);
    }
    return {raw, raw};
  }
  if (raw < n) {
    // The data is still raw at this point, so the map must not claim otherwise when the failure
    // leaves this function.
    attributes.erase(kSchemeAttribute);
    attributes.erase(kRawSizeAttribute);
    BlockStore::WriteAuxAttributes(block, attributes);
    ORVIK_THROW(CompressionException("Compress failed: Uncompressed size is smaller than the compressed size"), raw,
                n);
  }
  attributes[kSchemeAttribute] = compressor->GetDescription();
  attributes[kRawSizeAttribute] = std::to_string(raw);
  compressed.Resize(n);
  // The map is stored in the buffer's aux area, so it is read before this swap and written after
  // it. Written earlier, it would go away with the old buffer.
  block->buffer = std::move(compressed);
  BlockStore::WriteAuxAttributes(block, attributes);
  return {n, raw};
}

// Runs on the actor's turn, so the counters need no lock. The scoped action lowers the count on
// the early return too. Blocks that stayed raw enter neither total, so the two totals compare
// compressed data only.
void BlockCompressor::CompressCompleted(const FileId& id, const Block& block, const SizePair& sizes) {
  ScopedAction done([this] { --performance_.concurrentCompresses; });
  if (sizes.first == sizes.second) {
    return;
  }
  performance_.totalCompressedBytesWritten += sizes.first;
  performance_.totalUncompressedBytesWritten += sizes.second;
  ORVIK_LOG_TRACE(GetHost()->GetLogger(),
                  "Compressed: " << id << ", " << block.index << ", " << sizes.first << ", " << sizes.second);
}

// -- Decompression ----------------------------------------------------------------

void BlockCompressor::DecompressBlocks(const GetRequest* request, std::vector<Block>* blocks) {
  const FileId& id = request->id.objectId;
  ParallelBlockJob<SizePair> job;
  job.start = [this](uint32_t count) -> std::function<SizePair(Block*)> {
    performance_.concurrentDecompresses += count;
    return [compressor = compressor_, ignore = ignoreDecompressionErrors_](Block* block) {
      return DecompressBlockInternal(compressor.get(), block, ignore);
    };
  };
  job.workHere = [this, &id](Block* block) {
    ++performance_.concurrentDecompresses;
    DecompressCompleted(id, *block, DecompressBlockInternal(compressor_.get(), block, ignoreDecompressionErrors_));
  };
  job.completed = [this, &id](const Block& block, const SizePair& sizes) { DecompressCompleted(id, block, sizes); };
  job.failed = [this, &id](const std::exception_ptr& failure, uint32_t failedIndex) {
    // Only a compression failure points to damaged data worth dropping from the cache; other
    // failures leave it alone. The interval below is half-open: a failure in block 7 invalidates
    // {7, 8}.
    if (invalidationTarget_ == nullptr || !IsFailureOf<CompressionException>(failure)) {
      return;
    }
    // Not awaited: the reader learns of the failure at once, and the next
    // read of the block goes below the data cache again.
    const Interval<uint32_t> interval{failedIndex, failedIndex + 1};
    static_cast<void>(MakeQueryCall(*this, GetCurrentPriority(), invalidationTarget_,
                                    &BlockStoreInvalidate::InvalidateRange, id, interval, true));
  };
  parallel_.Run(blocks, job);
}

// The reverse of CompressBlockInternal, with the same order in the result: a 1500-byte block with
// raw size "4096" ends up with a 4096-byte buffer and returns {1500, 4096}. The recorded size is
// checked before it is used to allocate the output.
BlockCompressor::SizePair BlockCompressor::DecompressBlockInternal(BufferCompressor* compressor, Block* block,
                                                                   bool ignoreErrors) {
  AuxData attributes;
  try {
    attributes = BlockStore::ParseAuxAttributes(*block);
  } catch (const std::exception& e) {
    // A damaged map is damage like any other: the read fails and the block
    // is fetched again.
    ORVIK_THROW(
        CompressionException(std::string("Decompress failed: damaged auxiliary data: ") + GetExceptionMessage(e)));
  }
  const uint64_t size = block->buffer.Size();
  if (attributes.find(kSchemeAttribute) == attributes.end()) {
    return {size, size};
  }
  uint64_t raw = 0;
  const auto rawText = attributes.find(kRawSizeAttribute);
  // A length beyond what a block can hold cannot be restored either: it is
  // the same damage as a missing one, and the block is fetched again.
  if (rawText == attributes.end() || !ParseRawSize(rawText->second, &raw) || raw > BlockBuffer::BlockDataSize()) {
    ORVIK_THROW(CompressionException("Decompress failed: uncompressed size is missing or invalid."));
  }
  if (raw == size) {
    return {size, size};
  }
  // Compression keeps a result only when it is shorter than the input, so a stored block of 1500
  // bytes that claims a raw size of 1000 is damaged.
  if (raw < size) {
    ORVIK_THROW(CompressionException("Decompress failed: uncompressed size is smaller than the compressed size."),
                raw, size);
  }
  BlockBuffer restored(raw);
  const uint64_t n = compressor->Decompress(block->buffer, &restored, 0).Size();
  if (n != raw) {
    // The switch covers only a wrong output length; a damaged map or a bad raw size throws above
    // whatever its value.
    if (!ignoreErrors) {
      ORVIK_THROW(CompressionException("Decompress failed: uncompressed size mismatch."));
    }
    ORVIK_LOG_ERROR(LoggingSystem::Instance(), "Decompress failed! The data returned is unreliable!");
    // What the decompressor did not produce reads as zeros.
    restored.ZeroData(n, raw - n);
  }
  block->buffer = std::move(restored);
  // Only the two compression entries end here; the other attributes came from the old buffer's aux
  // area and have to be carried over to the new one.
  attributes.erase(kSchemeAttribute);
  attributes.erase(kRawSizeAttribute);
  BlockStore::WriteAuxAttributes(block, attributes);
  return {size, raw};
}

// A 1500-byte block restored to 4096 bytes adds 1500 to the compressed and 4096 to the
// uncompressed total; a block that was stored raw adds nothing.
void BlockCompressor::DecompressCompleted(const FileId& id, const Block& block, const SizePair& sizes) {
  ScopedAction done([this] { --performance_.concurrentDecompresses; });
  if (sizes.first == sizes.second) {
    return;
  }
  performance_.totalCompressedBytesRead += sizes.first;
  performance_.totalUncompressedBytesRead += sizes.second;
  ORVIK_LOG_TRACE(GetHost()->GetLogger(),
                  "Decompressed: " << id << ", " << block.index << ", " << sizes.first << ", " << sizes.second);
}

// -- Control ----------------------------------------------------------------------

CompressionInfo BlockCompressor::GetInfo() {
  // Read anew on each call, since SetLz4Acceleration may have replaced the compressor.
  description_ = compressor_->GetDescription();
  return {enabled_, description_, parallel_.GetConcurrency(), parallel_.GetDestageThreshold(),
          ignoreDecompressionErrors_};
}

CompressorPerformance BlockCompressor::GetPerformance() {
  // The overall totals are worked out only here; between calls just the separate read and write
  // totals are kept up to date.
  performance_.totalCompressedBytes =
      performance_.totalCompressedBytesRead + performance_.totalCompressedBytesWritten;
  performance_.totalUncompressedBytes =
      performance_.totalUncompressedBytesRead + performance_.totalUncompressedBytesWritten;
  return performance_;
}

// -- Settings ---------------------------------------------------------------------

void BlockCompressor::OnStart() {
  CallableActor::OnStart();
  const ActorRef manager = FindActor(kConfigManagerName);
  // Registering returns the settings, and they are applied before OnStart ends, so the start waits
  // for the configuration manager's answer.
  const Config::SettingList settings =
      AwaitCall(*this, GetCurrentPriority(), manager, &ConfigManagerBase::RegisterActor, GetHost()->GetName());
  ApplySettings(settings);
}

void BlockCompressor::OnStop() {
  // Taking every unit waits for the runs in flight, whose completion still releases units of
  // parallel_. The units are kept, so no new run can start during the stop that follows.
  parallel_.AwaitIdle();
  CallableActor::OnStop();
}

// Applies the settings in list order and passes over names it does not know. The setters ignore an
// unchanged value, so the same list can be applied again without effect. A lower concurrency may
// wait for running work and so hold up the settings after it.
void BlockCompressor::ApplySettings(const Config::SettingList& settings) {
  for (const Config::Setting& setting : settings) {
    if (setting.name == "Enabled") {
      SetEnabled(setting.GetBool());
    } else if (setting.name == "Concurrency") {
      SetConcurrency(setting.GetUInt32());
    } else if (setting.name == "DestageThreshold") {
      SetDestageThreshold(setting.GetUInt32());
    } else if (setting.name == "Lz4Acceleration") {
      SetLz4Acceleration(setting.GetUInt32());
    } else if (setting.name == "IgnoreDecompressionErrors") {
      SetIgnoreDecompressionErrors(setting.GetBool());
    }
  }
}

Config::EffectiveConfigMap BlockCompressor::GetSettings() {
  Config::EffectiveConfigMap map;
  // Reports the count in use, which can differ from the configured one: a setting of 0 shows as 8
  // on a machine with 8 hardware threads.
  Config::AddSettingEntry(map, GetHost()->GetName(), "Concurrency", TupleElement(parallel_.GetConcurrency()),
                          "auto");
  return map;
}

std::vector<std::pair<std::string, Config::ConfigApplyStatus>> BlockCompressor::GetExtraSettings() { return {}; }

void BlockCompressor::SetEnabled(bool enabled) {
  if (enabled == enabled_) {
    return;
  }
  ORVIK_LOG_NOTICE(GetHost()->GetLogger(), (enabled ? "Compression enabled." : "Compression disabled."));
  enabled_ = enabled;
}

void BlockCompressor::SetConcurrency(uint32_t concurrency) {
  // Going from 8 to 3 takes five units out of the semaphore and waits here until they are free.
  parallel_.SetConcurrency(concurrency, GetHost()->GetLogger());
}

void BlockCompressor::SetDestageThreshold(uint32_t threshold) {
  parallel_.SetDestageThreshold(threshold, GetHost()->GetLogger());
}

void BlockCompressor::SetLz4Acceleration(uint32_t acceleration) {
  if (static_cast<int32_t>(acceleration) == compressor_->GetAcceleration()) {
    return;
  }
  // A new compressor takes the place of the old one, which is not changed: runs under way hold a
  // reference to the old one and finish with its acceleration.
  compressor_ = std::make_shared<Lz4Compressor>(static_cast<int32_t>(acceleration));
  ORVIK_LOG_NOTICE(GetHost()->GetLogger(), "LZ4 acceleration factor set to " << acceleration);
}

void BlockCompressor::SetIgnoreDecompressionErrors(bool ignore) {
  if (ignore == ignoreDecompressionErrors_) {
    return;
  }
  // Runs already started keep the value they copied; small blocks read this member when their turn
  // comes.
  ignoreDecompressionErrors_ = ignore;
  if (ignore) {
    ORVIK_LOG_WARNING(GetHost()->GetLogger(), "Orvik client configured to ignore decompression errors!");
  } else {
    ORVIK_LOG_WARNING(GetHost()->GetLogger(),
                      "Orvik client configured to fail on decompression errors (default behavior)!");
  }
}

}  // namespace BlockStore
