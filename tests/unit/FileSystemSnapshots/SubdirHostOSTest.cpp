#include "FileSystem/Snapshots/SubdirHostOS.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostOSRecorder.h"

namespace {

using Path = boost::filesystem::path;

using host_test::HostOSRecorder;

const FileId kId = FileId::ReservedId3();

TEST(SubdirHostOSTest, PlacesEveryPathBelowTheSubdirectoryAsPathAppendDoes) {
  struct Case {
    std::string subdirectory;
    std::string path;
    std::string placed;
  };
  const Case cases[] = {
      {"Snapshot 3", "docs/a.txt", "Snapshot 3/docs/a.txt"},
      {"Snapshot 3", "/docs/a.txt", "Snapshot 3/docs/a.txt"},
      {"Snapshot 3", "", "Snapshot 3"},
      {"S/", "a", "S/a"},
      {"S/", "/a", "S//a"},
      {"S", "./x/../y", "S/./x/../y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subdirectory + " + " + c.path);
    auto inner = std::make_shared<HostOSRecorder>();
    SubdirHostOS host(inner, Path(c.subdirectory));
    host.NotifyEntryChanged(Path(c.path), kId);
    host.NotifyEntryRemoved(Path(c.path), kId);
    host.NotifyMetadataChanged(Path(c.path));
    host.NotifyAttributeChanged(Path(c.path), kId, "user.tag");
    EXPECT_EQ(inner->Calls(), (std::vector<std::string>{
                                  "changed " + c.placed + " " + kId.ToString(),
                                  "removed " + c.placed + " " + kId.ToString(),
                                  "metadata " + c.placed,
                                  // The attribute's name does not reach the host.
                                  "attribute " + c.placed + " " + kId.ToString() + " ",
                              }));
  }
}

TEST(SubdirHostOSTest, PlacesEachTreeElementAndPassesTheOtherCallsUnchanged) {
  auto inner = std::make_shared<HostOSRecorder>();
  SubdirHostOS host(inner, Path("S"));
  std::vector<ShareAccess> shares(1);
  shares[0].rootId = kId;
  // A local mount point is not placed.
  host.Mount(Path("/mnt/x"));
  host.NotifyClientAction();
  host.Unmount();
  host.NotifyTreeChanged({}, {});
  host.NotifyTreeChanged({"one", "two"}, {"three"});
  host.UpdateShares(shares, true);
  host.OnCacheStateChanged(false);
  host.NotifyEntryEvicted(kId);
  host.OnHeartbeatStateChanged(true);
  host.OnObjectStoreStateChanged(false);
  host.NotifyAllInvalidated();
  EXPECT_EQ(inner->Calls(),
            (std::vector<std::string>{"mount /mnt/x", "client action", "unmount", "tree [] []",
                                      "tree [S/one,S/two] [S/three]", "shares [" + kId.ToString() + "] on",
                                      "cache off", "evicted " + kId.ToString(), "heartbeat on", "object store off",
                                      "all invalidated"}));
}

TEST(SubdirHostOSTest, TwoAdaptersOverOneHostPlaceTheSameChildPathBelowTheirOwnDirectories) {
  auto inner = std::make_shared<HostOSRecorder>();
  SubdirHostOS first(inner, Path("Snapshot 1"));
  SubdirHostOS second(inner, Path("Snapshot 2 Weekly"));
  first.NotifyMetadataChanged(Path("p"));
  second.NotifyMetadataChanged(Path("p"));
  EXPECT_EQ(inner->Calls(), (std::vector<std::string>{"metadata Snapshot 1/p", "metadata Snapshot 2 Weekly/p"}));
}

}  // namespace
