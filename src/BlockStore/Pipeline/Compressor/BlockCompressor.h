// The block compressor stage: compresses the data of file blocks with LZ4 on
// their way down to object storage and restores it on the way up. A block it
// compressed carries "compr_scheme" and "raw_size" in its attribute map; a
// block whose data does not shrink goes down as it came.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Actors/CallableActor.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/Interface/BlockStoreInvalidate.h"
#include "BlockStore/Pipeline/Common/BlockHelpers.h"
#include "BlockStore/Pipeline/Common/ParallelBlockWork.h"
#include "Common/Exceptions.h"
#include "ConfigManager/Configurable.h"

class BufferCompressor;

namespace BlockStore {

/// A block that cannot be compressed or restored; always thrown wrapped.
ORVIK_EXCEPTION_CLASS(CompressionException, std::runtime_error);

/// The stage's state in force.
struct CompressionInfo {
  bool enabled = false;
  std::string description;
  uint32_t concurrency = 0;
  uint32_t destageThreshold = 0;
  bool ignoreDecompressionErrors = false;
};

/// The stage's traffic since it was created.
struct CompressorPerformance {
  uint64_t totalCompressedBytesRead = 0;
  uint64_t totalUncompressedBytesRead = 0;
  uint64_t totalCompressedBytesWritten = 0;
  uint64_t totalUncompressedBytesWritten = 0;
  uint64_t totalCompressedBytes = 0;
  uint64_t totalUncompressedBytes = 0;
  uint32_t concurrentCompresses = 0;
  uint32_t concurrentDecompresses = 0;
};

class BlockCompressorControl {
 public:
  virtual ~BlockCompressorControl() = default;
  virtual CompressionInfo GetInfo() = 0;
  virtual CompressorPerformance GetPerformance() = 0;
};

/// The actor "Compressor". Everything runs on the actor's turns except the
/// per-block work of blocks at or above the destage threshold, which runs on
/// the worker pool and touches only its block and a compressor that nobody
/// changes while it is shared.
class BlockCompressor : public CallableActor<BlockStoreBase, BlockCompressorControl, Config::Configurable> {
 public:
  enum class CompressorOp { Compress = 0, Decompress = 1 };
  /// First the compressed size, then the uncompressed size; equal members
  /// mean nothing was done.
  using SizePair = std::pair<uint64_t, uint64_t>;

  static constexpr const char* kSchemeAttribute = "compr_scheme";
  static constexpr const char* kRawSizeAttribute = "raw_size";

  /// `invalidationTarget` (may be empty): the data cache, told to drop a
  /// block that fails to decompress.
  BlockCompressor(ActorRef downstream, ActorRef invalidationTarget);
  ~BlockCompressor() override;

  // -- BlockStoreBase -----------------------------------------------------------
  void Put(PutRequest* request) override;
  std::vector<Block> Get(GetRequest* request) override;
  void Truncate(TruncateRequest* request) override;
  void Delete(const FileId& id) override;
  void FlushAll() override;
  void Flush(const VecINodeIds& ids) override;

  // -- BlockCompressorControl ---------------------------------------------------
  CompressionInfo GetInfo() override;
  CompressorPerformance GetPerformance() override;

  // -- Config::Configurable -----------------------------------------------------
  void ApplySettings(const Config::SettingList& settings) override;
  Config::EffectiveConfigMap GetSettings() override;
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> GetExtraSettings() override;

  // -- Actor ----------------------------------------------------------------------
  /// Registers with "ClientConfigManager" under the actor's name and applies
  /// the settings it answers.
  void OnStart() override;
  /// Waits until no parallel operation is in flight, then stops.
  void OnStop() override;

  /// The per-block work; touches only the block and the compressor, so it
  /// may run on any thread.
  static SizePair CompressBlockInternal(BufferCompressor* compressor, Block* block);
  static SizePair DecompressBlockInternal(BufferCompressor* compressor, Block* block, bool ignoreErrors);

 private:
  void CompressBlocks(PutRequest* request);
  void DecompressBlocks(const GetRequest* request, std::vector<Block>* blocks);
  void CompressCompleted(const FileId& id, const Block& block, const SizePair& sizes);
  void DecompressCompleted(const FileId& id, const Block& block, const SizePair& sizes);
  /// Compression of a put or truncate, with the error report of both.
  void CompressRequest(PutRequest* request);

  void SetEnabled(bool enabled);
  void SetConcurrency(uint32_t concurrency);
  void SetDestageThreshold(uint32_t threshold);
  void SetLz4Acceleration(uint32_t acceleration);
  void SetIgnoreDecompressionErrors(bool ignore);

  // All members belong to the actor's turns. A run on the worker pool holds
  // its own reference to the compressor in force when it started; a change
  // of the acceleration installs a new compressor instead of changing a
  // shared one.
  std::shared_ptr<BufferCompressor> compressor_;
  ActorRef downstream_;
  ActorRef invalidationTarget_;
  bool enabled_ = true;
  std::string description_;
  bool ignoreDecompressionErrors_ = false;
  CompressorPerformance performance_;
  ParallelBlockWork parallel_;
};

}  // namespace BlockStore
