// Lock and unlock of an uncontended range through the key-range lock
// manager, against the same number of inserts and erases in a std::map of
// the same keys: the price of the lock table's bookkeeping (compatibility
// row, overlap checks, interval copies) over a plain ordered container.
// The argument is the number of other owners' disjoint locks already held.
#include "KeyRangeLocking/LockingManager.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>

#include "Common/FileId/FileId.h"
#include "KeyRangeLocking/FileLockKeys.h"

namespace {

using KeyRangeLocking::LockedInterval;
using KeyRangeLocking::LockOwner;
using KeyRangeLocking::LockType;

const FileId kFile(12345, 7);

LockedInterval ByteRange(LockOwner owner, uint64_t first, uint64_t last) {
  const MutableBufferPair keys = FileLockKeys::ByteRangeKeys(kFile, first, last);
  return LockedInterval(owner, ConstTuple(keys.first), ConstTuple(keys.second));
}

void BM_LockManagerLockUnlock(benchmark::State& state) {
  KeyRangeLocking::LockingManager<LockedInterval> manager;
  for (int64_t n = 0; n < state.range(0); ++n) {
    const auto first = static_cast<uint64_t>(n + 1) * 1000;
    manager.Lock(ByteRange(LockOwner{2, static_cast<uint64_t>(n)}, first, first + 99),
                 LockType::ConcurrentWrite);
  }
  const LockOwner owner{1, 1};
  const LockedInterval wanted = ByteRange(owner, 0, 99);
  for (auto _ : state) {
    if (!manager.Lock(wanted, LockType::Exclusive)) {
      state.SkipWithError("uncontended lock refused");
      break;
    }
    benchmark::DoNotOptimize(manager.UnlockExactRange(owner, wanted.Start(), wanted.End()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockManagerLockUnlock)->Arg(0)->Arg(100);

// The baseline: the same keys (start key bytes to end key bytes) inserted
// into and erased from an ordered map holding as many other entries.
void BM_StdMapInsertErase(benchmark::State& state) {
  std::map<std::string, std::string> map;
  for (int64_t n = 0; n < state.range(0); ++n) {
    const auto first = static_cast<uint64_t>(n + 1) * 1000;
    const LockedInterval held = ByteRange(LockOwner{2, 0}, first, first + 99);
    map.emplace(std::string(held.startKey.Data(), held.startKey.Size()),
                std::string(held.endKey.Data(), held.endKey.Size()));
  }
  const LockedInterval wanted = ByteRange(LockOwner{1, 1}, 0, 99);
  const std::string start(wanted.startKey.Data(), wanted.startKey.Size());
  const std::string end(wanted.endKey.Data(), wanted.endKey.Size());
  for (auto _ : state) {
    map.emplace(start, end);
    benchmark::DoNotOptimize(map.erase(start));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdMapInsertErase)->Arg(0)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
