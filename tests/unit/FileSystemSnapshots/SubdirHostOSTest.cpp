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
  void SetMountPoint(const Path& mountPoint) override { lines.push_back("mount " + mountPoint.generic_string()); }
  void Refresh() override { lines.push_back("refresh"); }
  void NotifyUnmount() override { lines.push_back("unmount"); }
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
  void InvalidateEntry(const FileId& id) override { lines.push_back("invalidate " + id.ToString()); }
  void InvalidateAll() override { lines.push_back("invalidate all"); }
  void SetConnected(bool connected) override { lines.push_back(connected ? "connected" : "disconnected"); }
  void SetStringLists(const std::vector<std::string>& first, const std::vector<std::string>& second) override {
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
  void SetHostFlag(bool flag) override { lines.push_back(flag ? "flag on" : "flag off"); }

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
  host.SetStringLists({}, {});
  host.SetStringLists({"one", "two"}, {"three"});
  host.InvalidateEntry(kId);
  host.InvalidateAll();
  host.SetConnected(false);
  host.SetHostFlag(true);
  host.SetMountPoint(Path("/mnt/x"));
  host.Refresh();
  host.NotifyUnmount();
  EXPECT_EQ(inner->lines, (std::vector<std::string>{"lists () ()", "lists ([S/one][S/two]) ([S/three])",
                                                    "invalidate " + kId.ToString(), "invalidate all", "disconnected",
                                                    "flag on", "mount /mnt/x", "refresh", "unmount"}));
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
