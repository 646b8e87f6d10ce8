// Two kelsum clients in one process on one kelsum at the hub for tests, each
// over an actor system of its own: the first links live and writes, the hub
// takes a snapshot, and the second links to that snapshot or to the tree of
// all snapshots and reads the file as the snapshot holds it, whichever of the
// two starts and stops first, start after start.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "Common/ExceptionWrapper.h"
#include "FileSystem/Facade/FileSystemAspects.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/Interface/SnapshotRecords.h"
#include "MissingPrerequisite.h"
#include "TestDeadline.h"

namespace {

using namespace kelsum_client_test;
using Path = boost::filesystem::path;

class SnapshotMountTest : public ClientFixture {
 protected:
  /// A client of its own actor system on the same hub, in a directory of
  /// its own.
  std::unique_ptr<FileSystemClient> MountingClient(const std::string& directory) {
    mountPeer_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), link_.kelsumId, hub_->Port());
    FileSystemClientSettings settings =
        test_support::HubClientSettings(*mountPeer_, dir_.Path() / directory, link_.kelsumId, "Projects");
    settings.progressCallback = [](Stage, const std::string&) {};
    return std::make_unique<FileSystemClient>(settings);
  }

  /// The hub's new snapshot of what the live client pushed.
  uint32_t TakeSnapshot(const std::string& label) {
    client_->GetFileSystemAspects()->SyncAll(std::stop_token());
    const SnapshotList list =
        CallExternal(0, client_->GetComponents().snapshotManager, &SnapshotManagerBase::CreateSnapshot, label);
    if (list.empty()) {
      ORVIK_THROW(InvalidStateException("The hub lists no snapshot after creating one"));
    }
    return list.back().id;
  }

  /// What `path` holds in `files`, once the mount shows it; the last
  /// failure's text when it does not within the deadline.
  static std::string ReadWhenShown(FileSystemAspects& files, const Path& path, size_t size) {
    const auto until = std::chrono::steady_clock::now() + test_support::kDeadline;
    std::string failure;
    do {
      try {
        return ReadAll(files, path, size);
      } catch (const std::exception& error) {
        failure = GetOriginalExceptionMessage(error);
      }
      files.SyncAll(std::stop_token());
    } while (std::chrono::steady_clock::now() < until);
    return "(not shown: " + failure + ")";
  }

  std::unique_ptr<TestHub::HubClient> mountPeer_;
};

struct MountCase {
  const char* name;
  uint8_t mode;
  /// The live client stops before the mount starts.
  bool liveStopsFirst;
  /// The mount stops before the live client.
  bool mountStopsFirst;
};

TEST_F(SnapshotMountTest, ASecondClientMountsTheSnapshotInEveryModeAndOrderOfStartAndStop) {
  S3rverPeer s3(ORVIK_S3RVER_LAUNCHER, {"projects"});
  if (!s3.Ready()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "the S3 server is not installed (./dev deps)";
  }
  PrepareKelsum(s3);
  const MountCase cases[] = {
      {"one snapshot, mount stops first", FileSystemModeParam::kSingleSnapshot, false, true},
      {"one snapshot, live stops first", FileSystemModeParam::kSingleSnapshot, false, false},
      {"one snapshot, live stopped before", FileSystemModeParam::kSingleSnapshot, true, true},
      {"all snapshots, mount stops first", FileSystemModeParam::kAllSnapshots, false, true},
      {"all snapshots, live stops first", FileSystemModeParam::kAllSnapshots, false, false},
      {"all snapshots, live stopped before", FileSystemModeParam::kAllSnapshots, true, true},
  };
  int round = 0;
  for (const MountCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    client_->Start(Credentials(), {});
    const std::string text = "as it was in round " + std::to_string(round);
    const std::string file = "/round-" + std::to_string(round) + ".txt";
    WriteFile(*client_->GetFileSystemAspects(), file, text);
    const std::string label = "round" + std::to_string(round);
    const uint32_t id = TakeSnapshot(label);
    // Written anew after the snapshot: the mount shows the older text.
    static_cast<void>(client_->GetFileSystemAspects()->Delete(file));
    WriteFile(*client_->GetFileSystemAspects(), file, "written after the snapshot");
    client_->GetFileSystemAspects()->SyncAll(std::stop_token());
    if (c.liveStopsFirst) {
      client_->Stop();
    }

    std::unique_ptr<FileSystemClient> mount = MountingClient("mount-" + std::to_string(round));
    FileSystemModeParam mode;
    mode.mode = c.mode;
    if (c.mode == FileSystemModeParam::kSingleSnapshot) {
      mode.snapshotId = id;
    }
    ASSERT_NO_THROW(mount->Start(Credentials(), mode));
    FileSystemAspects* files = mount->GetFileSystemAspects();
    ASSERT_NE(files, nullptr);
    Path path = file;
    if (c.mode == FileSystemModeParam::kAllSnapshots) {
      std::optional<Path> directory;
      const auto until = std::chrono::steady_clock::now() + test_support::kDeadline;
      while (!directory && std::chrono::steady_clock::now() < until) {
        for (const FsEntry& entry : files->ReadDir("/")) {
          if (entry.name.find(label) != std::string::npos) {
            directory = Path("/") / entry.name;
          }
        }
        if (!directory) {
          files->SyncAll(std::stop_token());
        }
      }
      ASSERT_TRUE(directory.has_value()) << "no directory of snapshot " << id;
      path = *directory / file;
    }
    EXPECT_EQ(ReadWhenShown(*files, path, text.size()), text);

    if (c.mountStopsFirst) {
      mount->Stop();
      mount.reset();
    }
    if (!c.liveStopsFirst) {
      client_->Stop();
    }
    if (mount != nullptr) {
      mount->Stop();
      mount.reset();
    }
    mountPeer_.reset();
  }
}

}  // namespace
