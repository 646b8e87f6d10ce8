// The key-range lock manager against a std::map of the same keys (start key
// to end key), the plain ordered container of intervals:
//
//   LockManagerLockUnlock/n   lock and unlock one uncontended range while n
//   StdMapInsertErase/n       other owners' disjoint locks are held; the map
//                             inserts and erases the same keys beside n
//                             entries. The price of the lock table's
//                             bookkeeping (compatibility row, overlap search,
//                             interval copies, owner index) over the map, and
//                             how it grows with n
//   LockManagerManyRanges/n   one owner locks n disjoint ranges, one by one as
//   StdMapManyRanges/n        a request of n ranges is decided, and gives them
//                             all up; the map inserts the n keys and clears:
//                             one item per range
#include "KeyRangeLocking/LockingManager.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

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
    manager.Lock(ByteRange(LockOwner{2, static_cast<uint64_t>(n)}, first, first + 99), LockType::ConcurrentWrite);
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
BENCHMARK(BM_LockManagerLockUnlock)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000);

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
BENCHMARK(BM_StdMapInsertErase)->Arg(0)->Arg(100)->Arg(1000)->Arg(10000);

std::vector<LockedInterval> DisjointRanges(LockOwner owner, int64_t count) {
  std::vector<LockedInterval> ranges;
  for (int64_t n = 0; n < count; ++n) {
    const auto first = static_cast<uint64_t>(n) * 1000;
    ranges.push_back(ByteRange(owner, first, first + 99));
  }
  return ranges;
}

void BM_LockManagerManyRanges(benchmark::State& state) {
  KeyRangeLocking::LockingManager<LockedInterval> manager;
  const LockOwner owner{1, 1};
  const std::vector<LockedInterval> ranges = DisjointRanges(owner, state.range(0));
  for (auto _ : state) {
    for (const LockedInterval& range : ranges) {
      if (!manager.Lock(range, LockType::Exclusive)) {
        state.SkipWithError("disjoint range refused");
        return;
      }
    }
    manager.Unlock(owner);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LockManagerManyRanges)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_StdMapManyRanges(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const LockedInterval& range : DisjointRanges(LockOwner{1, 1}, state.range(0))) {
    keys.emplace_back(std::string(range.startKey.Data(), range.startKey.Size()),
                      std::string(range.endKey.Data(), range.endKey.Size()));
  }
  std::map<std::string, std::string> map;
  for (auto _ : state) {
    for (const auto& [start, end] : keys) {
      map.emplace(start, end);
    }
    map.clear();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdMapManyRanges)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

// The worst request for the tree: n ranges of one owner nested in each
// other, every one overlapping all before it, as the hub decides them (the
// owner's own ranges excluded, so each search walks past all of them).
void BM_LockManagerNestedOwnRanges(benchmark::State& state) {
  KeyRangeLocking::LockingManager<LockedInterval> manager;
  const LockOwner owner{1, 1};
  std::vector<LockedInterval> ranges;
  for (int64_t n = 0; n < state.range(0); ++n) {
    ranges.push_back(ByteRange(owner, static_cast<uint64_t>(n), UINT64_MAX - static_cast<uint64_t>(n)));
  }
  const auto own = [owner](const LockedInterval& held) { return held.owner == owner; };
  for (auto _ : state) {
    for (const LockedInterval& range : ranges) {
      if (!manager.Lock(range, LockType::Exclusive, own)) {
        state.SkipWithError("own range refused");
        return;
      }
    }
    manager.Unlock(owner);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LockManagerNestedOwnRanges)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
