// The file-system facade as the REST handlers of pinning and preloading meet
// it, for their tests: every call is carried into the turn of the actor that
// owns the pinning manager and the path manager, as the facade carries its
// calls to the file-system actor, and answered from the real components
// there. The facade itself lives higher up; this is its least form.
#pragma once

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "FileSystem/Interface/FileHandleText.h"
#include "FileSystem/Interface/Pinning.h"
#include "RestCall.h"
#include "Rest/RestfulService.h"
#include "unit/Pinning/PinningTestSupport.h"

namespace pinning_test {

class Facade final : public FileSystemPinning, public FileSystemPinnedRoots, public FileSystemEntryLookup {
 public:
  explicit Facade(PinningFixture& fixture) : fixture_(fixture) {}

  bool IsPinned(const boost::filesystem::path& path) override {
    const FileId id = Id(path);
    return fixture_.With([&](PinningManager& m) { return m.IsPinned(id); });
  }
  PinningOutcome Pin(const boost::filesystem::path& path) override {
    const FileId id = Id(path);
    fixture_.With([&](PinningManager& m) { m.Pin(id); });
    return {id};
  }
  PinningOutcome Unpin(const boost::filesystem::path& path) override {
    const FileId id = Id(path);
    fixture_.With([&](PinningManager& m) { m.Unpin(id); });
    return {id};
  }
  std::vector<PinnedEntryInfo> GetPinnedRootsInfo() override {
    return fixture_.With([](PinningManager& m) { return m.GetPinnedEntries(); });
  }
  std::vector<FsEntryStateRecord> GetEntriesState(const std::vector<boost::filesystem::path>& paths) override {
    if (withoutDirtyPaths) {
      return {};
    }
    const std::vector<PinState> states = fixture_.With([&](PinningManager& m) { return m.GetPinnedState(paths); });
    std::vector<FsEntryStateRecord> records(states.size());
    for (size_t i = 0; i < states.size(); ++i) {
      records[i].pinState = static_cast<uint8_t>(states[i]);
    }
    return records;
  }
  FsEntry GetEntry(const boost::filesystem::path& path, GetFlags /*flags*/) override {
    FsEntry entry = Lookup(path);
    if (snapshotPaths.count(path.generic_string()) != 0) {
      entry.snapshotId = 3;
    }
    return entry;
  }
  boost::filesystem::path GetEntryPath(const FileId& id, uint32_t snapshotId) override {
    EXPECT_EQ(snapshotId, kLiveFileSystemSnapshotId);
    boost::filesystem::path path;
    fixture_.Run([&](ResumableActor&) { path = fixture_.paths_->GetEntryFullPath(id); });
    return path;
  }

  /// A client without a data cache keeps no dirty paths: no states.
  std::atomic<bool> withoutDirtyPaths{false};
  /// Paths whose entries the lookup reports as a snapshot's; set before
  /// the requests.
  std::set<std::string> snapshotPaths;

 private:
  FsEntry Lookup(const boost::filesystem::path& path) {
    FsEntry entry;
    fixture_.Run([&](ResumableActor&) { entry = fixture_.paths_->GetEntry(path, 0); });
    return entry;
  }
  FileId Id(const boost::filesystem::path& path) { return Lookup(path).fileId; }

  PinningFixture& fixture_;
};

inline Poco::JSON::Object::Ptr ParseObject(const std::string& body) {
  return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
}

}  // namespace pinning_test
