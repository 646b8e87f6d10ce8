// What the client-synchronisation benchmarks share: transactions of fresh
// keys, and two client metadata stores (the unit tests' clients, each on its
// own LMDB file, with the stages of the clients that the benchmark over the
// hub for tests runs) that exchange changes through a hub store linked to
// them in the same thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "ClientSyncTestSupport.h"

namespace bench_support {

/// Transactions of keys "file-<12 digits>" never used before in this
/// object, each with a 64-byte value.
class KeyBatches {
 public:
  std::map<std::string, std::string> Next(int64_t keys) {
    std::map<std::string, std::string> entries;
    for (int64_t i = 0; i < keys; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "file-%012llu", static_cast<unsigned long long>(next_++));
      entries.emplace(name, std::string(64, 'v'));
    }
    return entries;
  }

 private:
  uint64_t next_ = 0;
};

/// Client A (node 1) and client B (node 2) synchronised through one hub
/// store.
struct LinkedClients {
  ClientSyncTest::Hub hub;
  ClientSyncTest::Client a{
      1, hub.store.get(), nullptr, true, {}, ClientSyncTest::ClientStages::kSharedMetadataChain};
  ClientSyncTest::Client b{
      2, hub.store.get(), nullptr, true, {}, ClientSyncTest::ClientStages::kSharedMetadataChain};
  KeyBatches batches;

  /// A commits one transaction of `keys` new keys and runs a cycle (push),
  /// then B runs a cycle (pull).
  void Exchange(int64_t keys) {
    a.Put(batches.Next(keys));
    a.store->Synchronize();
    b.store->Synchronize();
  }
  /// Whether B holds what A holds.
  bool Converged() { return b.Entries() == a.Entries(); }
};

}  // namespace bench_support
