// The locking-extension lists: how a setting's text is split, that this
// platform keeps no list, and which files a list holds.
#include "FileSystem/Client/Helpers/LockingExtensionsManager.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

// The text is trimmed once as a whole, split, and put in lower case, so blanks beside a comma stay
// in their piece: "DOCX, xls " followed by more text gives "docx" and " xls ". A text with n
// commas gives n + 1 pieces, which is why an empty or all-blank setting yields one empty piece and
// not an empty list. Repeated pieces are kept.
TEST(LockingExtensionsManagerTest, ASettingIsSplitAtEveryCommaAndTrimmedOnlyAtItsEnds) {
  const std::vector<std::pair<std::string, Pieces>> cases = {
      {" \t DOCX, xls ,Revit:DAT\n", {"docx", " xls ", "revit:dat"}},
      {"", {""}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {"docx,docx", {"docx", "docx"}},
      {"\xC3\x84XT", {"\xC3\xA4xt"}},
      {" \v\f\r ", {""}},
  };
  for (const auto& [text, pieces] : cases) {
    EXPECT_EQ(LockingExtensionsManager::ParseExtensions(text), pieces) << '"' << text << '"';
  }
}

// The flag picks the list: false replaces the locking list, true the high-contention one. Both
// start with one entry here, so an empty list afterwards shows that SetExtensions cleared it and
// did not just skip the new text.
TEST(LockingExtensionsManagerTest, ASettingLeavesItsListEmptyOnThisPlatform) {
  LockingExtensionsManager manager({"doc"}, {"dat"});
  manager.SetExtensions("indd,idlk,docx,revit:dat", false);
  EXPECT_TRUE(manager.LockingExtensions().empty());
  EXPECT_EQ(manager.HighContentionExtensions(), Pieces{"dat"}) << "only the chosen list changes";
  manager.SetExtensions("revit:dat", true);
  EXPECT_TRUE(manager.HighContentionExtensions().empty());
  EXPECT_FALSE(manager.IsLockingExtension("dir/report.docx", ""));
  EXPECT_FALSE(manager.IsHighContentionExtension("model.dat", "/opt/revit/Revit.exe"));
}

// An entry without a colon matches whatever the application is; one with a colon needs the key
// before it to agree, so ":dat" holds for a file without an application only. The key is the
// application's file name without its last extension and in lower case, and a name with a further
// dot in it keeps that part and no longer matches.
TEST(LockingExtensionsManagerTest, AFileMatchesByItsExtensionOrByItsApplicationsKey) {
  // (file, application, in the locking list {docx, :dat, revit:rvt}, in the
  // high-contention list {revit:dat})
  struct Case {
    std::string file;
    std::string application;
    bool locking;
    bool highContention;
  };
  // Only what follows the last dot counts: "archive.docx.gz" has the extension "gz". A name that
  // is all extension, ".docx", matches, while "docx" has no dot and "trailing." has nothing after
  // it.
  const std::vector<Case> cases = {
      {"a/report.docx", "", true, false},
      {"a/REPORT.DocX", "/usr/bin/word", true, false},
      {"plan.DAT", "", true, false},
      {"plan.dat", "C/Apps/Revit.2024.exe", false, false},
      {"plan.dat", "/opt/Revit.exe", false, true},
      {"plan.dat", "revit", false, true},
      {"house.rvt", "/opt/revit.bin", true, false},
      {"archive.tar.docx", "", true, false},
      {"archive.docx.gz", "", false, false},
      {".docx", "", true, false},
      {"docx", "", false, false},
      {"trailing.", "", false, false},
      {"dir/..", "", false, false},
      {"dir/.", "", false, false},
  };
  const LockingExtensionsManager manager({"docx", ":dat", "revit:rvt"}, {"revit:dat"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " by " + c.application);
    EXPECT_EQ(manager.IsLockingExtension(c.file, c.application), c.locking);
    EXPECT_EQ(manager.IsHighContentionExtension(c.file, c.application), c.highContention);
  }
}

}  // namespace
