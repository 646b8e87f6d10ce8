// The log store as the client builds it: the kelsum's settings choose the
// bucket and the object prefix, and the scheduler, when the client runs one,
// is the stage the log store reaches object storage through.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "LogStoreTestSupport.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectSchedulerSettings.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"
#include "ThrownBy.h"

namespace {

using logstore_test::LogStoreFixture;

const FileId kFile(1100, 8);

class LogStoreFactoryTest : public LogStoreFixture {
 protected:
  /// The scheduler "ObjectScheduler" over `store`, with connection limits
  /// that never throttle these tests and no pings while they run.
  ActorRef StartScheduler(const ActorRef& store) {
    const std::map<std::string, uint64_t> values = {
        {"MaxDownloadConns", 64},         {"MaxUploadConns", 64},         {"MaxDownloadRate", UINT64_MAX},
        {"MaxUploadRate", UINT64_MAX},    {"RetryTimeout", 60},           {"GetLatencyLowAlert", 2500},
        {"GetLatencyMediumAlert", 5000},  {"GetLatencyHighAlert", 10000}, {"PutLatencyLowAlert", 5000},
        {"PutLatencyMediumAlert", 10000}, {"PutLatencyHighAlert", 15000}};
    // Walking the client's own definitions gives each setting the integer type it is declared
    // with. A definition that the table above does not list is skipped and gets no value here.
    for (const Config::SettingDefinition& definition : Config::GetClientObjectStoreSettings()) {
      const auto found = values.find(definition.name);
      if (found == values.end()) {
        continue;
      }
      const std::string fullName = "ObjectScheduler." + definition.name;
      if (definition.GetType() == TupleElementType::UInt64) {
        settings_->AddMissing(Config::Setting(fullName, found->second));
      } else {
        // The cast keeps the low 32 bits. 2500 passes unchanged, and UINT64_MAX becomes
        // 4294967295, which is still the largest value of the narrower type.
        settings_->AddMissing(Config::Setting(fullName, static_cast<uint32_t>(found->second)));
      }
    }
    // The configuration manager has to exist before the scheduler is built, since the constructor
    // below is handed config_.
    EnsureConfigManager();
    return system_.CreateActorOf(system_.GetDispatcher(), "ObjectScheduler", [this, store] {
      return new ObjectStoreScheduler(bucket_, prefix_, store, config_, nullptr,
                                      std::make_shared<ObjectStore::RetryOnlyRetriableErrors>(), 3600000, true,
                                      logstore_test::kBlockSize);
    });
  }
};

TEST_F(LogStoreFactoryTest, TheKelsumSettingsNameBucketAndPrefixAndTheSchedulerIsTheStageBelow) {
  StartMetaStore(dir_.Path() / "meta");
  StartMemoryStore();
  // The object store itself has no bucket of the kelsum: whatever reached
  // it past the scheduler would fail.
  const ActorRef beside =
      system_.CreateActorOf(system_.GetDispatcher(), "Beside", [] { return new MemObjectStore("elsewhere"); });
  // The scheduler runs over the store that holds the bucket, while the log store gets the other
  // one as its object store. The writes below can therefore succeed only by way of the scheduler.
  const ActorRef scheduler = StartScheduler(objects_);
  prefix_ = "kelsum-7";
  // The capture has to be in place before the log store starts, because the bucket line is logged
  // during the start.
  LogCapture log;
  StartLogStore(beside, scheduler);
  EXPECT_EQ(log.Count("Using bucket with name: b"), 1) << log.Joined();

  Put(kFile, 0, "through the scheduler");
  Put(kFile, 1, "and again");
  EXPECT_EQ(Read(kFile, 2), (std::map<uint32_t, std::string>{{0, "through the scheduler"}, {1, "and again"}}));
  const std::vector<std::string> keys = ListKeys();
  // Two writes of one block each leave two objects: a block and the descriptor that points to it
  // share one object.
  ASSERT_EQ(keys.size(), 2u);
  for (const std::string& key : keys) {
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // leading prefix and not for one somewhere inside the key.
    EXPECT_EQ(key.rfind("kelsum-7/", 0), 0u) << key;
    // The prefix with its slash has 9 characters and a UUID in text form 36, so a key has 45.
    // Anything added between or after them would fail here.
    EXPECT_EQ(key.size(), std::string("kelsum-7/").size() + 36) << key;
  }
}

TEST_F(LogStoreFactoryTest, WithoutASchedulerTheObjectStoreIsTheStageBelowAndAnAbsentPrefixIsEmpty) {
  StartMetaStore(dir_.Path() / "meta");
  StartMemoryStore();
  StartLogStore(objects_);
  Put(kFile, 0, "direct");
  const std::vector<std::string> keys = ListKeys();
  ASSERT_EQ(keys.size(), 1u);
  // The bare UUID is 36 characters long. A separator written for the empty prefix would make it
  // 37.
  EXPECT_EQ(keys.front().size(), 36u) << keys.front();
  EXPECT_EQ(Read(kFile, 1), (std::map<uint32_t, std::string>{{0, "direct"}}));
}

TEST_F(LogStoreFactoryTest, ASecondLogStoreOfTheSystemIsRefused) {
  Start();
  // The links name the same running actors that the first log store uses, so the refusal comes
  // from the actor name already being taken and not from a missing link.
  BlockStore::LogStoreLinks links;
  links.objectStore = objects_;
  links.metaStore = meta_;
  links.configManager = config_;
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] {
              BlockStore::CreateLogStore(system_, links, logstore_test::kNode, KelsumVersion::V11,
                                         BlockStore::ExtendedObjectId::kNoSnapshot);
            }).message,
            "Actor 'LogStore' already exists in the actor system.");
  // A write and a read after the refusal show that the failed creation neither stopped nor
  // replaced the log store already running.
  Put(kFile, 0, "the first serves on");
  EXPECT_EQ(Read(kFile, 1).size(), 1u);
}

}  // namespace
