// Files written, overwritten, truncated and deleted through the log store on
// the in-memory store and on the S3 store against s3rver; then the bucket and
// the metadata are walked without the log store: every object a root reaches
// is in the bucket, every other object is found by the collection that starts
// from the GC markers, and the collection never names a reachable object.
// Deleting what it names leaves every file readable as it was.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "LogStoreTestSupport.h"

namespace {

using logstore_test::LogStoreFixture;
using ObjectLayout::Pointer;

enum class Backend { Memory, S3 };

using Blocks = std::map<uint32_t, std::string>;
using Model = std::map<FileId, Blocks>;

class LogStoreCollectionTest : public LogStoreFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    StartMetaStore(dir_.Path() / "meta");
    if (GetParam() == Backend::Memory) {
      StartMemoryStore();
    } else {
      ASSERT_TRUE(logstore_test::Peer().Ready()) << "The S3 server did not start: run ./dev deps";
      StartS3Store(logstore_test::Peer().Endpoint(), logstore_test::UniqueBucket("collect"), true);
    }
    StartLogStore(objects_);
  }

  /// Runs a seeded mix of writes, overwrites, truncations and deletions
  /// over a few files and keeps what each file should hold.
  void RunMix(uint32_t seed, int steps, Model& model) {
    std::mt19937 random(seed);
    const std::vector<FileId> files = {FileId(1, 2), FileId(2, 2), FileId(3, 2)};
    const std::vector<uint32_t> blocks = {0, 1, 2, 5, 127, 128, 200, 16500, 20000};
    for (int step = 0; step < steps; ++step) {
      const FileId file = files[random() % files.size()];
      const uint32_t action = random() % 10;
      if (action < 7) {
        const uint32_t block = blocks[random() % blocks.size()];
        const std::string text = "s" + std::to_string(step) + "-b" + std::to_string(block);
        Put(file, block, text);
        model[file][block] = text;
      } else if (action < 9) {
        const uint32_t keep = blocks[random() % blocks.size()];
        Truncate(file, keep);
        auto& held = model[file];
        held.erase(held.lower_bound(keep), held.end());
      } else {
        Delete(file);
        model.erase(file);
      }
    }
  }

  std::set<boost::uuids::uuid> Reachable() {
    std::set<boost::uuids::uuid> reachable;
    for (const FileId& file : {FileId(1, 2), FileId(2, 2), FileId(3, 2)}) {
      CollectReachable(Root(file), &reachable);
    }
    return reachable;
  }

  std::set<boost::uuids::uuid> Stored() {
    std::set<boost::uuids::uuid> stored;
    for (const std::string& key : ListKeys()) {
      stored.insert(boost::lexical_cast<boost::uuids::uuid>(key));
    }
    return stored;
  }

  /// The objects the collection names, started from every marker.
  std::set<boost::uuids::uuid> Collect() {
    std::set<boost::uuids::uuid> named;
    const auto markers = Markers();
    RunInActor([&] {
      AwaitingObjectStore accessor(objects_);
      for (const auto& [physId, marker] : markers) {
        BlockStore::Layout::ManagerContext context = CollectionContext(&accessor);
        const BlockStore::CandidateObjectCollection candidates =
            marker.data ? BlockStore::LayoutGCHelper::GetReclaimCandidatesForBlockObject(physId, &context)
                        : BlockStore::LayoutGCHelper::GetReclaimCandidatesForDescriptorObject(physId, &context);
        for (const BlockStore::CandidateObject& candidate : candidates) {
          named.insert(candidate.physId);
        }
      }
    });
    return named;
  }

  void ExpectContents(const Model& model) {
    for (const FileId& file : {FileId(1, 2), FileId(2, 2), FileId(3, 2)}) {
      SCOPED_TRACE(file.ToString());
      const auto found = model.find(file);
      const std::map<uint32_t, std::string> expected = found != model.end() ? found->second : Blocks();
      EXPECT_EQ(Read(file, 20001), expected);
    }
  }
};

TEST_P(LogStoreCollectionTest, EveryObjectIsReachableOrCollectedAndCollectingKeepsEveryFileIntact) {
  Model model;
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    RunMix(seed, 40, model);
    ExpectContents(model);
    const std::set<boost::uuids::uuid> reachable = Reachable();
    const std::set<boost::uuids::uuid> stored = Stored();
    for (const boost::uuids::uuid& physId : reachable) {
      EXPECT_EQ(stored.count(physId), 1u) << "a referenced object is missing: " << physId;
    }
    const std::set<boost::uuids::uuid> named = Collect();
    EXPECT_FALSE(named.empty()) << "the mix leaves garbage behind";
    for (const boost::uuids::uuid& physId : named) {
      EXPECT_EQ(reachable.count(physId), 0u) << "the collection names a referenced object: " << physId;
    }
    for (const boost::uuids::uuid& physId : stored) {
      if (reachable.count(physId) == 0) {
        EXPECT_EQ(named.count(physId), 1u) << "an unreferenced object is never collected: " << physId;
      }
    }
    for (const boost::uuids::uuid& physId : named) {
      CallExternal(0, objects_, &ObjectStore::DeleteObject, bucket_, BlockStore::MakeObjectName(physId, prefix_));
    }
    EXPECT_EQ(Stored(), reachable);
    ExpectContents(model);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, LogStoreCollectionTest, ::testing::Values(Backend::Memory, Backend::S3),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return info.param == Backend::Memory ? std::string("Memory") : std::string("S3rver");
                         });

}  // namespace
