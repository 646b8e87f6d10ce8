// A real LMDB-backed adapter for the tests of the hub's synchronisation
// pieces, and an updater in front of it that counts what passes and can be
// told to fail its next commit, as a full disk would.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "TempDir.h"
#include "unit/MetaStore/AdapterTestSupport.h"

namespace ServerTest {

/// Passes everything to the real updater; counts the sets committed and
/// keeps a copy of each.
class RecordingUpdater final : public MetaStoreUpdater {
 public:
  explicit RecordingUpdater(MetaStoreUpdater* real) : real_(real) {}

  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override { real_->PrepareUpdates(updates); }
  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override {
    if (failNextCommit) {
      failNextCommit = false;
      throw std::runtime_error("No space left on device");
    }
    for (const MetaStoreUpdates* set : updates) committed.push_back(*set);
    real_->CommitUpdates(updates);
  }
  void Flush() override { real_->Flush(); }

  bool failNextCommit = false;
  std::vector<MetaStoreUpdates> committed;

 private:
  MetaStoreUpdater* real_;
};

/// An adapter over an LMDB file that can be reopened, as after a restart.
struct LmdbBottom {
  LmdbBottom() { Reopen(); }

  void Reopen() {
    adapter.reset();
    lmdb.reset();
    lmdb = MetaStoreTest::OpenLmdb(dir.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    adapter = std::make_unique<MetaStoreAdapter>(parent, lmdb, 0);
  }

  TempDir dir;
  Logger parent{"MetaStore"};
  std::shared_ptr<LMDBStore> lmdb;
  std::unique_ptr<MetaStoreAdapter> adapter;
};

}  // namespace ServerTest
