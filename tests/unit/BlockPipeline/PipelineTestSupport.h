// What the block pipeline's tests share: the block size of the process, the
// bottom of a chain (a stand-in for the data cache, which keeps the blocks
// it is given, answers reads with copies and records what reached it), and
// helpers that make blocks and requests.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Actors/CallableActor.h"
#include "Actors/WaiterList.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/Interface/BlockStoreInvalidate.h"
#include "BlockStore/Pipeline/Common/BlockHelpers.h"

namespace PipelineTest {

/// The kelsum block size of every test of this program.
inline constexpr uint64_t kBlockSize = 64 * 1024;

/// What the bottom stage saw; the test thread reads it while the stage runs.
struct BottomState {
  std::mutex mutex;
  std::map<std::pair<FileId, uint32_t>, BlockStore::Block> blocks;
  std::vector<BlockStore::GetRequest> gets;
  std::vector<std::pair<FileId, BlockStore::Interval<uint32_t>>> invalidations;
  std::vector<BlockStore::TruncateRequest> truncates;
  std::vector<FileId> deletes;
  int puts = 0;
  int flushes = 0;
  /// Run by each invalidation, after it is recorded (without the lock).
  std::function<void()> onInvalidate;
  /// While set, reads (and writes) park until Release.
  bool holdGets = false;
  int heldGets = 0;
  bool holdPuts = false;
  int heldPuts = 0;
  WaiterList held;

  BlockStore::Block Stored(const FileId& id, uint32_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    return blocks.at({id, index});
  }
  void Store(const FileId& id, BlockStore::Block block) {
    std::lock_guard<std::mutex> lock(mutex);
    const uint32_t index = block.index;
    blocks[{id, index}] = std::move(block);
  }
  std::vector<BlockStore::GetRequest> Gets() {
    std::lock_guard<std::mutex> lock(mutex);
    return gets;
  }
  size_t GetCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return gets.size();
  }
  std::vector<std::pair<FileId, BlockStore::Interval<uint32_t>>> Invalidations() {
    std::lock_guard<std::mutex> lock(mutex);
    return invalidations;
  }
  int HeldGets() {
    std::lock_guard<std::mutex> lock(mutex);
    return heldGets;
  }
  int HeldPuts() {
    std::lock_guard<std::mutex> lock(mutex);
    return heldPuts;
  }
  void HoldPuts() {
    std::lock_guard<std::mutex> lock(mutex);
    holdPuts = true;
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex);
    holdGets = true;
  }
};

/// Served by the bottom stage: wakes the parked reads on the stage's own
/// turn, so a read counted as held has parked before it can be woken.
class BottomControl {
 public:
  virtual ~BottomControl() = default;
  virtual void ReleaseHeld() = 0;
};

/// The stage below the crypto store in these tests, in place of the data
/// cache: blocks are kept as they arrive, reads return copies of the stored
/// blocks of the interval (missing ones are skipped) and count each block as
/// fetched from the backend.
class BottomStage
    : public CallableActor<BlockStore::BlockStoreBase, BlockStore::BlockStoreInvalidate, BottomControl> {
 public:
  explicit BottomStage(std::shared_ptr<BottomState> state) : state_(std::move(state)) {}

  void ReleaseHeld() override {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->holdGets = false;
      state_->holdPuts = false;
    }
    state_->held.NotifyAll();
  }

  void Put(BlockStore::PutRequest* request) override {
    bool hold = false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      hold = state_->holdPuts;
      if (hold) {
        ++state_->heldPuts;
      }
    }
    if (hold) {
      state_->held.Wait();
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->puts;
    for (const BlockStore::Block& block : request->blocks) {
      state_->blocks[{request->id.objectId, block.index}] = block;
    }
  }
  std::vector<BlockStore::Block> Get(BlockStore::GetRequest* request) override {
    bool hold = false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->gets.push_back(*request);
      hold = state_->holdGets;
      if (hold) {
        ++state_->heldGets;
      }
    }
    if (hold) {
      state_->held.Wait();
    }
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<BlockStore::Block> result;
    for (uint32_t index = request->interval.first; index < request->interval.end; ++index) {
      const auto found = state_->blocks.find({request->id.objectId, index});
      if (found != state_->blocks.end()) {
        result.push_back(found->second);
        request->cacheBytes += found->second.buffer.Size();
        ++request->cacheBlocks;
        request->blockSources.push_back(0);
      }
    }
    if (BlockStore::HasFlag(*request, BlockStore::GetRequest::kFetchOnly)) {
      return {};
    }
    return result;
  }
  void Truncate(BlockStore::TruncateRequest* request) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->truncates.push_back(*request);
  }
  void Delete(const FileId& id) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->deletes.push_back(id);
  }
  void FlushAll() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->flushes;
  }
  void Flush(const VecINodeIds& /*ids*/) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->flushes;
  }
  void InvalidateRange(const FileId& id, BlockStore::Interval<uint32_t> interval, bool rangeOnly) override {
    std::function<void()> onInvalidate;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->invalidations.emplace_back(id, rangeOnly ? interval : BlockStore::Interval<uint32_t>{0, 0xFFFFFFFF});
      onInvalidate = state_->onInvalidate;
    }
    if (onInvalidate) {
      onInvalidate();
    }
  }

 private:
  std::shared_ptr<BottomState> state_;
};

/// A block of `size` data bytes: compressible text, or random bytes that do
/// not compress.
inline BlockStore::Block MakeDataBlock(uint32_t index, size_t size, bool compressible, uint32_t seed = 1) {
  BlockStore::Block block;
  block.index = index;
  block.buffer = BlockStore::BlockBuffer(size);
  char* data = block.buffer.Data();
  if (compressible) {
    const std::string text = "block " + std::to_string(index) + " of a file that compresses well; ";
    for (size_t i = 0; i < size; ++i) {
      data[i] = text[i % text.size()];
    }
  } else {
    std::mt19937 random(seed * 7919 + index);
    for (size_t i = 0; i < size; ++i) {
      data[i] = static_cast<char>(random());
    }
  }
  return block;
}

inline std::string DataOf(const BlockStore::Block& block) {
  return std::string(block.buffer.Data(), block.buffer.Size());
}

inline SecureString TestKey(char fill = 'k') { return SecureString(32, fill); }

inline BlockStore::PutRequest MakePut(const FileId& id, std::vector<BlockStore::Block> blocks, SecureString key) {
  BlockStore::PutRequest request;
  request.id.objectId = id;
  request.key = std::move(key);
  request.blocks = std::move(blocks);
  return request;
}

inline BlockStore::GetRequest MakeGet(const FileId& id, uint32_t first, uint32_t end, SecureString key = {},
                                      uint32_t sizeInBlocks = 0) {
  BlockStore::GetRequest request;
  request.id.objectId = id;
  request.interval = {first, end};
  request.key = std::move(key);
  request.sizeInBlocks = sizeInBlocks;
  return request;
}

}  // namespace PipelineTest
