#include "FileSystem/Snapshots/SubdirHostOS.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Path = boost::filesystem::path;

/// The host layer as the tests see it: one line per call, in call order.
class LinesHostOS final : public HostOS {
 public:
  void NotifyEntryChanged(const Path& path, const FileId& id) override {
    lines.push_back("changed " + path.generic_string() + " " + id.ToString());
  }
  void NotifyEntryRemoved(const Path& path, const FileId& id) override {
    lines.push_back("removed " + path.generic_string() + " " + id.ToString());
  }
  void NotifyMetadataChanged(const Path& path) override { lines.push_back("metadata " + path.generic_string()); }
  void NotifyAttributeChanged(const Path& path, const FileId& id, const std::string& attribute) override {
    lines.push_back("attribute " + path.generic_string() + " " + id.ToString() + " [" + attribute + "]");
  }
  void NotifyEntryEvicted(const FileId& id) override { lines.push_back("invalidate " + id.ToString()); }
  void NotifyAllInvalidated() override { lines.push_back("invalidate all"); }
  void OnHeartbeatStateChanged(bool connected) override {
    lines.push_back(connected ? "connected" : "disconnected");
  }
  void NotifyTreeChanged(const std::vector<std::string>& first, const std::vector<std::string>& second) override {
    std::string line = "lists";
    for (const auto* list : {&first, &second}) {
      line += " (";
      for (const std::string& text : *list) {
        line += "[" + text + "]";
      }
      line += ")";
    }
    lines.push_back(line);
  }
  void OnObjectStoreStateChanged(bool flag) override { lines.push_back(flag ? "flag on" : "flag off"); }
  void Mount(const Path& mountPoint) override { lines.push_back("mount " + mountPoint.generic_string()); }
  void NotifyClientAction() override { lines.push_back("client action"); }
  void Unmount() override { lines.push_back("unmount"); }
  void UpdateShares(const std::vector<ShareAccess>& shares, bool flag) override {
    lines.push_back("shares " + std::to_string(shares.size()) + (flag ? " on" : " off"));
  }
  void OnCacheStateChanged(bool flag) override { lines.push_back(flag ? "cache on" : "cache off"); }

  std::vector<std::string> lines;
};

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
    auto inner = std::make_shared<LinesHostOS>();
    SubdirHostOS host(inner, Path(c.subdirectory));
    host.NotifyEntryChanged(Path(c.path), kId);
    host.NotifyEntryRemoved(Path(c.path), kId);
    host.NotifyMetadataChanged(Path(c.path));
    host.NotifyAttributeChanged(Path(c.path), kId, "user.tag");
    EXPECT_EQ(inner->lines, (std::vector<std::string>{
                                "changed " + c.placed + " " + kId.ToString(),
                                "removed " + c.placed + " " + kId.ToString(),
                                "metadata " + c.placed,
                                // The attribute's name does not reach the host.
                                "attribute " + c.placed + " " + kId.ToString() + " []",
                            }));
  }
}

TEST(SubdirHostOSTest, PlacesEachListElementAndPassesTheOtherCallsUnchanged) {
  auto inner = std::make_shared<LinesHostOS>();
  SubdirHostOS host(inner, Path("S"));
  host.NotifyTreeChanged({}, {});
  host.NotifyTreeChanged({"one", "two"}, {"three"});
  host.NotifyEntryEvicted(kId);
  host.NotifyAllInvalidated();
  host.OnHeartbeatStateChanged(false);
  host.OnObjectStoreStateChanged(true);
  // A local mount point is not placed.
  host.Mount(Path("/mnt/k"));
  host.NotifyClientAction();
  host.Unmount();
  host.UpdateShares(std::vector<ShareAccess>(2), true);
  host.OnCacheStateChanged(false);
  EXPECT_EQ(inner->lines,
            (std::vector<std::string>{"lists () ()", "lists ([S/one][S/two]) ([S/three])",
                                      "invalidate " + kId.ToString(), "invalidate all", "disconnected", "flag on",
                                      "mount /mnt/k", "client action", "unmount", "shares 2 on", "cache off"}));
}

TEST(SubdirHostOSTest, TwoAdaptersOverOneHostPlaceTheSameChildPathBelowTheirOwnDirectories) {
  auto inner = std::make_shared<LinesHostOS>();
  SubdirHostOS first(inner, Path("Snapshot 1"));
  SubdirHostOS second(inner, Path("Snapshot 2 Weekly"));
  first.NotifyMetadataChanged(Path("p"));
  second.NotifyMetadataChanged(Path("p"));
  EXPECT_EQ(inner->lines, (std::vector<std::string>{"metadata Snapshot 1/p", "metadata Snapshot 2 Weekly/p"}));
}

}  // namespace
