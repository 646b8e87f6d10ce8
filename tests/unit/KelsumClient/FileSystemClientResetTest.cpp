// A kelsum client whose local state is reset after a failed start keeps its
// node's identity but starts over an empty metadata database: its writes
// after the reset must carry versions above every version it wrote before,
// as the hub holds them, or the hub would take them for writes it has
// already seen.
#include <algorithm>
#include <cstdint>
#include <map>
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
#include "FileSystem/Client/KelsumStartupError.h"
#include "MissingPrerequisite.h"

namespace {

using namespace kelsum_client_test;
using ResetTest = ClientFixture;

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

TEST_F(ResetTest, AfterALocalResetTheNodesWritesCarryVersionsAboveAllItWroteBefore) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  EXPECT_TRUE(ThrownBy<InvalidStateException>([&] { client_->Start(Credentials(), {}); }).thrown);
  InitialiseKelsum(s3, "projects");
  GrantRootShare();
  client_->Stop();

  client_->Start(Credentials(), {});
  const NodeId node = client_->GetNodeInfo().nodeIndex;
  WriteFile(*client_->GetFileSystemAspects(), "/before.txt", "written before the reset");
  Synchronize(*client_);
  const std::map<std::string, TestHub::HubRecord> before = RecordsOf(*hub_, link_.kelsumId, node);
  ASSERT_FALSE(before.empty());
  uint64_t highest = 0;
  for (const auto& [key, record] : before) {
    highest = std::max(highest, record.version.GetCounter());
  }
  client_->Stop();

  // The start after a failure that keeps the node's files (stale metadata)
  // and a request to reset the local state: the database is archived and
  // the node starts over with its identity.
  KelsumStartupStaleMetadata failure("left by the test");
  KelsumStartupGuard::CreateMarker(false, ClientDir(), failure, CurrentKeyStackVersion().load());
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
  ASSERT_EQ(client_->GetNodeInfo().nodeIndex, node) << "the reset keeps the node";

  FileSystemAspects& files = *client_->GetFileSystemAspects();
  const std::string text = "written after the reset";
  WriteFile(files, "/after.txt", text);
  Synchronize(*client_);
  EXPECT_EQ(ReadAll(files, "/after.txt", text.size()), text);

  // Every record the node wrote since (a new value, or a new version)
  // reached the hub with a version of its own above those of before the
  // reset; a version written again would pass for one the hub has seen.
  const std::map<std::string, TestHub::HubRecord> after = RecordsOf(*hub_, link_.kelsumId, node);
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

}  // namespace
