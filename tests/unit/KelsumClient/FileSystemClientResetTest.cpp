// A kelsum client whose local state is reset after a failed start starts
// over an empty metadata database, as the same node for most failures and
// as a new one after an epoch failure: its writes after the reset must carry
// versions above every version the hub holds of that node, or the hub would
// take them for writes it has already seen.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/AutoPtr.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>

#include "ClientFixture.h"
#include "Common/BasicTypes/Version.h"
#include "HubRecord.h"
#include "Common/Tuple/ConstTuple.h"
#include "FileSystem/Client/KelsumEpochFailure.h"
#include "FileSystem/Client/KelsumStartupCorruption.h"
#include "FileSystem/Client/KelsumStartupError.h"
#include "MissingPrerequisite.h"

namespace {

using namespace kelsum_client_test;

// A failure of the last start that a reset of the local state takes up, and
// whether the reset keeps the node's identity (its files) or the node comes
// back as a new one.
struct ResetCase {
  const char* name;
  std::function<std::unique_ptr<KelsumStartupError>()> failure;
  bool keepsNode;
};

class ResetTest : public ClientFixture, public ::testing::WithParamInterface<ResetCase> {};

// The hub's records written by `node`, by their plain key's text.
std::map<std::string, TestHub::HubRecord> RecordsOf(TestHub::Hub& hub, const std::string& kelsumId, NodeId node) {
  std::map<std::string, TestHub::HubRecord> records;
  for (TestHub::HubRecord& record : hub.MetaStoreRecords(kelsumId)) {
    if (record.version.GetNodeId() == node) {
      std::string key = ConstTuple(record.key.GetRange()).ToString();
      records.emplace(std::move(key), std::move(record));
    }
  }
  return records;
}

bool SameRecord(const TestHub::HubRecord& a, const TestHub::HubRecord& b) {
  return a.version == b.version &&
         ConstTuple(a.value.GetRange()).ToString() == ConstTuple(b.value.GetRange()).ToString();
}

void Synchronize(FileSystemClient& client) {
  CallExternal(0, client.GetComponents().synchronizer, &SynchronizerControl::Synchronize);
}

TEST_P(ResetTest, AfterALocalResetTheNodesWritesCarryVersionsTheHubHasNotSeen) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  PrepareKelsum(s3);

  client_->Start(Credentials(), {});
  const NodeId node = client_->GetNodeInfo().nodeIndex;
  WriteFile(*client_->GetFileSystemAspects(), "/before.txt", "written before the reset");
  Synchronize(*client_);
  ASSERT_FALSE(RecordsOf(*hub_, link_.kelsumId, node).empty());
  client_->Stop();

  // The failure's record in the marker, and a request to reset the local
  // state: the database is archived and the node starts over.
  const std::unique_ptr<KelsumStartupError> failure = GetParam().failure();
  KelsumStartupGuard::CreateMarker(false, ClientDir(), *failure, CurrentKeyStackVersion().load());
  Poco::AutoPtr<Poco::Util::LayeredConfiguration> configuration(new Poco::Util::LayeredConfiguration);
  configuration->add(Poco::AutoPtr<Poco::Util::AbstractConfiguration>(new Poco::Util::MapConfiguration), 0, true);
  configuration->setBool("resetLocalFs", true);
  FileSystemClientSettings settings = Settings();
  settings.configuration = configuration.get();
  client_.reset();
  client_ = std::make_unique<FileSystemClient>(settings);
  client_->Start(Credentials(), {});
  EXPECT_FALSE(configuration->has("resetLocalFs"));
  EXPECT_TRUE(boost::filesystem::exists(KelsumStartupGuard::ArchivePath(ClientDir()) / "metadb"));
  const NodeId now = client_->GetNodeInfo().nodeIndex;
  EXPECT_EQ(now == node, GetParam().keepsNode) << node << " then " << now;

  // What the hub holds of the node the client now is, before it writes.
  const std::map<std::string, TestHub::HubRecord> before = RecordsOf(*hub_, link_.kelsumId, now);
  uint64_t highest = 0;
  for (const auto& [key, record] : before) {
    highest = std::max(highest, record.version.GetCounter());
  }
  FileSystemAspects& files = *client_->GetFileSystemAspects();
  const std::string text = "written after the reset";
  WriteFile(files, "/after.txt", text);
  Synchronize(*client_);
  EXPECT_EQ(ReadAll(files, "/after.txt", text.size()), text);

  // Every record the node wrote since (a new value, or a new version)
  // reached the hub with a version above all the hub held of that node; a
  // version written again would pass for one the hub has seen.
  const std::map<std::string, TestHub::HubRecord> after = RecordsOf(*hub_, link_.kelsumId, now);
  size_t written = 0;
  for (const auto& [key, record] : after) {
    const auto earlier = before.find(key);
    if (earlier != before.end() && SameRecord(earlier->second, record)) {
      continue;
    }
    ++written;
    EXPECT_GT(record.version.GetCounter(), highest) << key << " at " << record.version.ToString();
  }
  EXPECT_GT(written, 0u) << "the writes after the reset reached the hub";
  client_->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    EachFailure, ResetTest,
    ::testing::Values(
        ResetCase{"StaleMetadata", [] { return std::make_unique<KelsumStartupStaleMetadata>("left by the test"); },
                  true},
        ResetCase{"Corruption", [] { return std::make_unique<KelsumStartupCorruption>("left by the test"); }, true},
        ResetCase{"StartThatNeverEnded",
                  [] { return std::make_unique<KelsumStartupUnexpectedError>("left by the test"); }, true},
        ResetCase{"EpochFailure", [] { return std::make_unique<KelsumEpochFailure>("left by the test"); }, false}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

}  // namespace
