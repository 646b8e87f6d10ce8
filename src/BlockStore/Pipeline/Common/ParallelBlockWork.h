// The parallel side of a pipeline stage that transforms every block of a
// request by itself (compression, encryption): blocks at or above the
// destage threshold go to the actor system's worker pool in at most
// `concurrency` runs, each run worked on one block after the other by one
// worker and holding a unit of the stage's semaphore, so that a request costs
// one message per unit of concurrency rather than one per block. The smaller
// blocks are done on the stage's own turn meanwhile.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Actors/CallAsync.h"
#include "Actors/Semaphore.h"
#include "BlockStore/Common/BlockRequests.h"
#include "Common/ExceptionWrapper.h"

class Logger;

namespace BlockStore {

/// The work of one request, in callbacks that each run on the owner's turn
/// except the per-block function `start` hands out.
template <typename Result>
struct ParallelBlockJob {
  /// As a run of `count` blocks has got its unit, before it is posted:
  /// returns the function that works on each of its blocks on a worker; it
  /// touches only its block and what it holds itself.
  std::function<std::function<Result(Block*)>(uint32_t count)> start;
  /// For each non-empty block below the threshold, on the owner's turn.
  std::function<void(Block*)> workHere;
  /// For each block of a run whose work succeeded, with its result.
  std::function<void(const Block&, const Result&)> completed;
  /// When the work failed, with the index of the block that failed, before
  /// the runs still working are awaited; may be empty.
  std::function<void(const std::exception_ptr&, uint32_t failedIndex)> failed;
};

/// Whether the failure is an E thrown wrapped, as the stages' own failures
/// are; the failure handlers of a job tell them from others with it.
template <typename E>
bool IsFailureOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ExceptionWrapper<E>&) {
    return true;
  } catch (...) {
    return false;
  }
}

/// Belongs to one resumable actor, the owner: used only on its turns (no
/// lock).
class ParallelBlockWork {
 public:
  /// No unit until SetConcurrency; no threshold (every block goes to the
  /// workers) until SetDestageThreshold.
  explicit ParallelBlockWork(ResumableActor* owner);

  uint32_t GetConcurrency() const { return concurrency_; }
  uint32_t GetDestageThreshold() const { return destageThreshold_; }

  /// 0 means one unit per hardware thread. A lower count waits until enough
  /// runs have given their units back. A change is logged to `logger`.
  void SetConcurrency(uint32_t concurrency, const Logger& logger);
  /// A change is logged to `logger`.
  void SetDestageThreshold(uint32_t threshold, const Logger& logger);

  /// Waits until no run is in flight and keeps every unit: the owner's stop.
  void AwaitIdle() { semaphore_.Acquire(concurrency_); }

  /// Does the job on the blocks: starts the runs of the large blocks, works
  /// on the small ones meanwhile, then awaits the runs and hands each block's
  /// result to `completed`, run by run in order. Returns when every block is
  /// done. On a failure calls `failed`, waits until no run of the job still
  /// works on one of its blocks (their own failures are dropped) and
  /// rethrows the failure.
  template <typename Result>
  void Run(std::vector<Block>* blocks, const ParallelBlockJob<Result>& job);

 private:
  template <typename Result>
  struct Launched {
    std::vector<Block*> blocks;
    // The index of the block whose work failed; written by the worker
    // before its failure is sent back.
    std::shared_ptr<uint32_t> failedIndex;
    std::shared_ptr<Future<std::vector<Result>>> future;
  };

  template <typename Result>
  Launched<Result> LaunchRun(std::vector<Block*> blocks, const ParallelBlockJob<Result>& job);
  /// Waits for every future whose result was not taken.
  void AwaitOutstanding(const std::vector<FutureMessageRef>& futures);

  // Owner's turns only.
  ResumableActor* owner_;
  Semaphore semaphore_;
  uint32_t concurrency_ = 0;
  uint32_t destageThreshold_ = 0;
};

template <typename Result>
void ParallelBlockWork::Run(std::vector<Block>* blocks, const ParallelBlockJob<Result>& job) {
  // Both sets are chosen before any worker starts: once a run works on a
  // block its size changes under us (compressed, it may fall below the
  // threshold), and reading it here would race with the worker and could
  // work on the block a second time.
  std::vector<Block*> large;
  std::vector<Block*> small;
  for (Block& block : *blocks) {
    if (block.buffer.Size() >= destageThreshold_) {
      large.push_back(&block);
    } else if (!block.buffer.IsEmpty()) {
      small.push_back(&block);
    }
  }
  uint32_t failedIndex = 0xFFFFFFFF;
  std::vector<Launched<Result>> launched;
  std::vector<FutureMessageRef> futures;
  std::exception_ptr failure;
  try {
    // The workers start first; the small blocks are done meanwhile. What
    // started is in `launched` also when a later start fails.
    if (!large.empty()) {
      const size_t runs = std::min<size_t>(std::max<uint32_t>(concurrency_, 1), large.size());
      for (size_t run = 0; run < runs; ++run) {
        const size_t first = large.size() * run / runs;
        const size_t end = large.size() * (run + 1) / runs;
        launched.push_back(LaunchRun<Result>({large.begin() + first, large.begin() + end}, job));
        futures.push_back(launched.back().future);
      }
    }
    for (Block* block : small) {
      failedIndex = block->index;
      job.workHere(block);
    }
    AwaitAllFutures(*owner_, futures.begin(), futures.end());
    for (const Launched<Result>& op : launched) {
      failedIndex = op.blocks.front()->index;
      std::vector<Result> results;
      try {
        results = op.future->Get(*owner_);
      } catch (...) {
        failedIndex = *op.failedIndex;
        throw;
      }
      for (size_t i = 0; i < op.blocks.size(); ++i) {
        job.completed(*op.blocks[i], results[i]);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    return;
  }
  if (job.failed) {
    job.failed(failure, failedIndex);
  }
  // No run may still work on a block of the request when the failure reaches
  // the caller. Waiting happens outside the handler.
  AwaitOutstanding(futures);
  std::rethrow_exception(failure);
}

template <typename Result>
ParallelBlockWork::Launched<Result> ParallelBlockWork::LaunchRun(std::vector<Block*> blocks,
                                                                 const ParallelBlockJob<Result>& job) {
  semaphore_.Acquire(1);
  auto failedIndex = std::make_shared<uint32_t>(0xFFFFFFFF);
  std::shared_ptr<Future<std::vector<Result>>> future;
  try {
    std::function<Result(Block*)> work = job.start(static_cast<uint32_t>(blocks.size()));
    future = PostAsyncFunction<std::vector<Result>>(*owner_->GetActorSystem(),
                                                    [work = std::move(work), blocks, failedIndex] {
                                                      std::vector<Result> results;
                                                      results.reserve(blocks.size());
                                                      for (Block* block : blocks) {
                                                        *failedIndex = block->index;
                                                        results.push_back(work(block));
                                                      }
                                                      return results;
                                                    });
  } catch (...) {
    semaphore_.Release(1);
    throw;
  }
  future->Then([this](FutureMessage*) { semaphore_.Release(1); });
  return {std::move(blocks), std::move(failedIndex), std::move(future)};
}

}  // namespace BlockStore
