/*
 * Checks a PathManager against a small stored tree: resolving paths, caching directories, vetting
 * new and moved names, and finding entries by id. The fixtures create entries directly in the
 * store, and the PathManager answers questions about them. Its DeleteEntry only checks that the
 * entry may go and drops cached paths; the stored entry is removed by the separate DeleteEntry of
 * the store's manager, which the tests call afterwards. The cache counters are shared by all
 * lookups through one PathManager, so earlier calls in a test affect later expectations.
 */
#include "FileSystem/Client/PathManager.h"

#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "Common/Utils/Utf8.h"
#include "ThrownBy.h"
#include "unit/FileSystemClient/PathTestSupport.h"

namespace {

using PathTest::PathFixture;

// A tree with links of every kind, names in mixed case and a name in NFD.
class PathManagerTest : public PathFixture {
 protected:
  void SetUp() override {
    // The tree is Docs with Report.TXT, Sub and Subway, where Sub holds deep.txt and the link up.
    // Subway begins with the name of its sibling Sub on purpose, to show that dropping one
    // directory from the cache leaves the other.
    docs_ = Dir(Root(), "Docs");
    report_ = File(docs_, "Report.TXT");
    sub_ = Dir(docs_, "Sub");
    deep_ = File(sub_, "deep.txt");
    subway_ = Dir(docs_, "Subway");
    toDocs_ = Link(Root(), "toDocs", "Docs");
    Link(Root(), "absToDocs", "/Docs");
    // Taken from the root, not from the directory that holds the link.
    up_ = Link(sub_, "up", "Docs");
    Link(Root(), "toReport", "DOCS/Report.TXT");
    // Links are kept as text, so one can name a target that does not exist, or, like the first of
    // the loop, one that is made later.
    dangling_ = Link(Root(), "dangling", "nowhere");
    Link(Root(), "loopA", "loopB");
    Link(Root(), "loopB", "loopA");
    cafe_ = Dir(Root(), "Cafe\xCC\x81");  // "Café" decomposed: e + combining acute
    menu_ = File(cafe_, "Menu");
    ete_ = File(Root(), "\xC3\x89t\xC3\xA9");  // "Été"
  }

  EntryKey docs_, report_, sub_, up_, deep_, subway_, toDocs_, dangling_, cafe_, menu_, ete_;
};

TEST_F(PathManagerTest, PathsResolveThroughLinksDotsLetterCaseAndDecomposedNames) {
  enum class Outcome { Found, Missing, TooDeep };
  struct Case {
    std::string path;
    uint8_t flags;
    Outcome outcome;
    std::optional<EntryKey> entry;  // nullopt: the root
    std::string name;
  };
  // A link in the middle of a path is followed whatever the flags are; one at the end is followed
  // only with kQueryPathFollowLink. So "loopa" is found as the link itself, but "loopa/x" runs
  // into the loop. In "docs/sub/up/sub/deep.txt" the link up leads to Docs from the root, and the
  // walk goes on through Sub to deep.txt.
  const std::vector<Case> cases = {
      {"", 0, Outcome::Found, std::nullopt, ""},
      {"/", 0, Outcome::Found, std::nullopt, ""},
      {"docs", 0, Outcome::Found, docs_, "Docs"},
      {"DOCS/report.txt", 0, Outcome::Found, report_, "Report.TXT"},
      {"/docs//sub///deep.txt", 0, Outcome::Found, deep_, "deep.txt"},
      {"docs/sub/", 0, Outcome::Found, sub_, "Sub"},
      {"docs/./report.txt", 0, Outcome::Found, report_, "Report.TXT"},
      {"docs/sub/../report.txt", 0, Outcome::Found, report_, "Report.TXT"},
      {"docs/report.txt/x", 0, Outcome::Missing, {}, ""},
      {"missing", 0, Outcome::Missing, {}, ""},
      {"todocs/sub/deep.txt", 0, Outcome::Found, deep_, "deep.txt"},
      {"abstodocs/sub/deep.txt", 0, Outcome::Found, deep_, "deep.txt"},
      {"docs/sub/up/sub/deep.txt", 0, Outcome::Found, deep_, "deep.txt"},
      {"todocs", 0, Outcome::Found, toDocs_, "toDocs"},
      {"todocs", kQueryPathFollowLink, Outcome::Found, docs_, "Docs"},
      {"toreport", kQueryPathFollowLink, Outcome::Found, report_, "Report.TXT"},
      {"dangling", 0, Outcome::Found, dangling_, "dangling"},
      {"dangling", kQueryPathFollowLink, Outcome::Missing, {}, ""},
      {"loopa", 0, Outcome::Found, std::nullopt, "loopA"},
      {"loopa", kQueryPathFollowLink, Outcome::TooDeep, {}, ""},
      {"loopa/x", 0, Outcome::TooDeep, {}, ""},
      {"cafe\xCC\x81/menu", 0, Outcome::Found, menu_, "Menu"},
      {"CAFE\xCC\x81", 0, Outcome::Found, cafe_, "Cafe\xCC\x81"},
      // The composed spelling is another name: paths are not normalised here.
      {"caf\xC3\xA9", 0, Outcome::Missing, {}, ""},
      {"\xC3\x89T\xC3\x89", 0, Outcome::Found, ete_, "\xC3\x89t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
    switch (c.outcome) {
      case Outcome::Found: {
        const FsEntry entry = Admin().GetEntry(c.path, c.flags);
        EXPECT_EQ(entry.name, c.name);
        EXPECT_FALSE(entry.isVirtual);
        EXPECT_EQ(entry.snapshotId, 0xFFFFFFFFu);
        // Has to be tested before the branch on the key: the key of loopA is not kept, so its case
        // carries nullopt, which otherwise stands for the root.
        if (c.name == "loopA") {
          EXPECT_EQ(entry.type, FsEntry::Type::Link);
        } else if (c.entry) {
          EXPECT_EQ(entry.fileId, c.entry->fileId);
          EXPECT_EQ(entry.linkId, c.entry->linkId);
          EXPECT_EQ(entry.type, c.entry->type);
          EXPECT_FALSE(entry.isRoot);
        } else {
          EXPECT_TRUE(entry.isRoot);
          EXPECT_EQ(entry.fileId, FileId::Root());
          EXPECT_EQ(entry.type, FsEntry::Type::Dir);
        }
        break;
      }
      case Outcome::Missing:
        EXPECT_EQ(MessageOf<InvalidPathException>([&] { Admin().GetEntry(c.path, c.flags); }),
                  "The path is invalid.");
        break;
      case Outcome::TooDeep:
        EXPECT_EQ(MessageOf<SymlinkTooDeepException>([&] { Admin().GetEntry(c.path, c.flags); }),
                  "Too many levels of symbolic links.");
        break;
    }
  }
  // The resolver itself gives "." and ".." no meaning: they are names.
  EntryKey key;
  // GetEntry found both of these paths above, so the dots are dealt with outside the resolver, and
  // a caller that uses it directly must do that first.
  EXPECT_FALSE(Admin().Resolver().ResolvePath("docs/./report.txt", 0, &key));
  EXPECT_FALSE(Admin().Resolver().ResolvePath("docs/sub/../report.txt", 0, &key));
}

TEST_F(PathManagerTest, LinkChainsAreFollowedUpToTheBound) {
  // chain<n>/0 -> chain<n>/1 -> ... -> Docs: n links in a row.
  auto chain = [&](const std::string& prefix, int links) {
    // Each link names the next one and the last names Docs. With three links, 0 leads to 1, 1 to
    // 2, and 2 to Docs.
    for (int i = 0; i < links; ++i) {
      const std::string target = i + 1 < links ? prefix + std::to_string(i + 1) : "Docs";
      Link(Root(), prefix + std::to_string(i), target);
    }
    // The links are stored with a capital C, so the lower-case head also needs a lookup that
    // ignores letter case.
    return Utf8ToLower(prefix) + "0";
  };
  struct Case {
    int links;
    bool atEnd;  // the chain is the last component, followed by the flag
    bool resolves;
  };
  // In the middle of a path 16 links pass and 17 fail. At the end, followed by the flag, the limit
  // is one lower: 15 pass and 16 fail.
  for (const Case& c :
       std::vector<Case>{{16, false, true}, {17, false, false}, {15, true, true}, {16, true, false}}) {
    SCOPED_TRACE(std::to_string(c.links) + (c.atEnd ? " at the end" : " in the middle"));
    // The prefix holds the length and the position, for example "C16m_" and "C16e_", because all
    // chains live in the root together and the two of length 16 would otherwise share names.
    const std::string head = chain("C" + std::to_string(c.links) + (c.atEnd ? "e" : "m") + "_", c.links);
    const std::string path = c.atEnd ? head : head + "/report.txt";
    if (c.resolves) {
      EXPECT_EQ(Admin().GetEntry(path, kQueryPathFollowLink).fileId, c.atEnd ? docs_.fileId : report_.fileId);
    } else {
      EXPECT_EQ(MessageOf<SymlinkTooDeepException>([&] { Admin().GetEntry(path, kQueryPathFollowLink); }),
                "Too many levels of symbolic links.");
    }
  }
}

TEST_F(PathManagerTest, DirectoryPathsAreCachedAndDroppedWithTheirDirectory) {
  PathManager& paths = Admin();
  ASSERT_EQ(paths.GetEntry("docs/sub/deep.txt", 0).fileId, deep_.fileId);
  // The walk stores the directory "docs/sub", not the file. The second lookup takes the directory
  // from the cache and searches only for the last name.
  EXPECT_EQ(paths.GetPathCacheStats().misses, 1u);
  ASSERT_EQ(paths.GetEntry("docs/sub/deep.txt", 0).fileId, deep_.fileId);
  EXPECT_EQ(paths.GetPathCacheStats().misses, 1u);
  EXPECT_EQ(paths.GetPathCacheStats().hits, 1u);
  // A walk that finds nothing is counted and not kept.
  ThrownBy<InvalidPathException>([&] { paths.GetEntry("nowhere/x", 0); });
  ThrownBy<InvalidPathException>([&] { paths.GetEntry("nowhere/x", 0); });
  EXPECT_EQ(paths.GetPathCacheStats().failures, 2u);
  // The lookup fails on "x", but its directory was found, so "docs/subway" is cached and counted
  // as a miss. The two failed walks before it were counted as failures only, which is why misses
  // goes from 1 to 2.
  ThrownBy<InvalidPathException>([&] { paths.GetEntry("docs/subway/x", 0); });
  EXPECT_EQ(paths.GetPathCacheStats().misses, 2u);

  EXPECT_EQ(MessageOf<DirNotEmptyException>([&] { paths.DeleteEntry(paths.GetEntry("docs/sub", 0), "docs/sub"); }),
            "The directory is not empty.");
  // A file is deleted without looking for children or touching the cache.
  paths.DeleteEntry(paths.GetEntry("docs/sub/deep.txt", 0), "docs/sub/deep.txt");
  kelsum_.Manager().DeleteEntry(deep_.linkId, FsEntry::Type::File);
  EXPECT_EQ(paths.GetPathCacheStats().invalidations, 0u);
  // The link up is also a child of Sub, so the directory does not count as empty until it is gone.
  kelsum_.Manager().DeleteEntry(up_.linkId, FsEntry::Type::Link);
  // The path is written in another letter case than the one that filled the cache and must still
  // drop it. Exactly one path goes, as "docs/subway" does not lie beneath "docs/sub".
  paths.DeleteEntry(paths.GetEntry("Docs/Sub", 0), "Docs/Sub");
  kelsum_.Manager().DeleteEntry(sub_.linkId, FsEntry::Type::Dir);
  EXPECT_EQ(paths.GetPathCacheStats().invalidations, 1u);

  // A new directory of the old name is found, not the deleted one, looked
  // up from its parent, which stayed cached; so did the sibling whose name
  // begins alike.
  const EntryKey again = Dir(docs_, "SUB");
  const EntryKey inside = File(again, "deep.txt");
  // Taken as a base because the lookups made for the deletions above have moved the counter too.
  const uint64_t hits = paths.GetPathCacheStats().hits;
  EXPECT_EQ(paths.GetEntry("docs/sub/deep.txt", 0).fileId, inside.fileId);
  EXPECT_EQ(paths.GetPathCacheStats().hits, hits + 1);
  ThrownBy<InvalidPathException>([&] { paths.GetEntry("docs/subway/x", 0); });
  EXPECT_EQ(paths.GetPathCacheStats().hits, hits + 2);
}

// A directory entry is what a lookup without flags finds, answered from the
// cache on the next call; a path the cache holds through a link at its last
// component (walked as the parent of "todocs/report.txt") is still the link.
TEST_F(PathManagerTest, DirectoryEntriesAreWhatAnUnflaggedLookupFindsAndComeFromTheCacheAgain) {
  PathManager& paths = Admin();
  ASSERT_EQ(paths.GetEntry("todocs/report.txt", 0).fileId, report_.fileId);
  struct Case {
    std::string path;
    bool found;
    bool cachedAgain;  // the second call is a hit and walks nothing
  };
  // GetDirEntry is not limited to directories: the links and the file in this list are found as
  // well. A path that is missing, or that goes on below a file, is refused.
  const std::vector<Case> cases = {
      {"", true, false},         {"/", true, false},
      {"docs", true, true},      {"DOCS/Sub/", true, true},
      {"todocs", true, false},   {"todocs/sub", true, true},
      {"toreport", true, false}, {"docs/report.txt", true, false},
      {"missing", false, false}, {"docs/report.txt/x", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (!c.found) {
      EXPECT_EQ(MessageOf<InvalidPathException>([&] { paths.GetDirEntry(c.path); }), "The path is invalid.");
      continue;
    }
    // The plain lookup sets the standard that both calls must meet, whether they walk or use the
    // cache.
    const FsEntry expected = paths.GetEntry(c.path, 0);
    for (int call = 0; call < 2; ++call) {
      const PathCacheStats before = paths.GetPathCacheStats();
      const FsEntry entry = paths.GetDirEntry(c.path);
      EXPECT_EQ(entry.fileId, expected.fileId);
      EXPECT_EQ(entry.linkId, expected.linkId);
      EXPECT_EQ(entry.type, expected.type);
      EXPECT_EQ(entry.isRoot, expected.isRoot);
      EXPECT_EQ(entry.isVirtual, expected.isVirtual);
      EXPECT_EQ(entry.snapshotId, expected.snapshotId);
      // The first call may still have to walk, so only the second is held to a hit. Where
      // cachedAgain is false, the counters are not checked.
      if (call == 1 && c.cachedAgain) {
        EXPECT_EQ(paths.GetPathCacheStats().hits, before.hits + 1);
        EXPECT_EQ(paths.GetPathCacheStats().misses, before.misses);
      }
    }
  }

  // The cached directory goes with its deletion: its path is then missing.
  ASSERT_EQ(paths.GetDirEntry("docs/sub").fileId, sub_.fileId);
  kelsum_.Manager().DeleteEntry(deep_.linkId, FsEntry::Type::File);
  kelsum_.Manager().DeleteEntry(up_.linkId, FsEntry::Type::Link);
  // Drops the cached path. Without this step the lookup at the end could still be answered from
  // the cache after the store has lost the directory.
  paths.DeleteEntry(paths.GetEntry("docs/sub", 0), "docs/sub");
  kelsum_.Manager().DeleteEntry(sub_.linkId, FsEntry::Type::Dir);
  EXPECT_EQ(MessageOf<InvalidPathException>([&] { paths.GetDirEntry("docs/sub"); }), "The path is invalid.");
}

TEST_F(PathManagerTest, WithTheCacheOffEveryResolutionWalks) {
  PathManagerParams params;
  params.manager = &kelsum_.Manager();
  params.shares = {RootShare()};
  // A second PathManager over the same store, with the cache switched off by the last argument.
  // Each resolution still counts as a miss, so three lookups give three misses and no hit.
  PathManager paths(params, true);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(paths.GetEntry("docs/sub/deep.txt", 0).fileId, deep_.fileId);
  }
  EXPECT_EQ(paths.GetPathCacheStats().misses, 3u);
  EXPECT_EQ(paths.GetPathCacheStats().hits, 0u);
}

TEST_F(PathManagerTest, NewAndMovedNamesAreCheckedAgainstTheirDirectory) {
  PathManager& paths = Admin();
  LinkId parent;
  // Only checks the name and returns the link id of the directory that would hold it; nothing is
  // created.
  paths.CheckCreatePath("Docs/New.txt", false, &parent);
  EXPECT_EQ(parent, docs_.linkId);
  // Through a link, and with a taken name when the check is skipped.
  paths.CheckCreatePath("toDocs/report.txt", true, &parent);
  EXPECT_EQ(parent, docs_.linkId);

  struct Refusal {
    std::string path;
    std::string message;
  };
  // A parent that exists but is a file gives another message than a parent that is missing. The
  // empty path and "/" have no name to create and are refused as invalid.
  for (const Refusal& c : std::vector<Refusal>{{"docs/REPORT.txt", "There is a file already present."},
                                               {"docs/sub", "There is a directory already present."},
                                               {"docs/report.txt/x", "This is not a directory."},
                                               {"missing/x", "The path is invalid."},
                                               {"", "The path is invalid."},
                                               {"/", "The path is invalid."}}) {
    SCOPED_TRACE(c.path);
    try {
      paths.CheckCreatePath(c.path, false, &parent);
      ADD_FAILURE() << "nothing thrown";
    } catch (const FileSystemException& e) {
      EXPECT_EQ(GetOriginalExceptionMessage(e), c.message);
    }
  }

  const FsEntry report = paths.GetEntry("docs/report.txt", 0);
  const FsEntry sub = paths.GetEntry("docs/sub", 0);
  // A change of letter case only: the name is held by the moved entry.
  paths.CheckMovePath(report, "docs/report.txt", "docs/REPORT.txt", false);
  paths.CheckMovePath(report, "docs/report.txt", "docs/sub/report.txt", false);
  EXPECT_EQ(
      MessageOf<DirExistsException>([&] { paths.CheckMovePath(report, "docs/report.txt", "Docs/Sub", false); }),
      "There is a directory already present.");
  EXPECT_EQ(MessageOf<FileExistsException>([&] { paths.CheckMovePath(sub, "docs/sub", "docs/report.txt", false); }),
            "There is a file already present.");
  // The root cannot be the source of a move, whatever entry is passed along with it.
  EXPECT_EQ(MessageOf<InvalidPathException>([&] { paths.CheckMovePath(sub, "/", "docs/x", false); }),
            "The path is invalid.");
}

TEST_F(PathManagerTest, EntriesAreFoundByIdAndVisitedInPreOrder) {
  PathManager& paths = Admin();
  EXPECT_EQ(paths.GetEntryFullPath(FileId(deep_.linkId)).generic_string(), "Docs/Sub/deep.txt");
  EXPECT_EQ(paths.GetEntryFullPath(FileId::Root()).generic_string(), "");
  // An unknown id is refused by both lookups but with different types: InvalidKeyException from
  // GetEntryFullPath, InvalidPathException from GetEntryById.
  EXPECT_EQ(MessageOf<InvalidKeyException>([&] { paths.GetEntryFullPath(FileId(404, 3)); }), "Invalid key.");

  const FsEntry byId = paths.GetEntryById(FileId(report_.linkId));
  EXPECT_EQ(byId.fileId, report_.fileId);
  EXPECT_EQ(byId.name, "Report.TXT");
  EXPECT_TRUE(paths.GetEntryById(FileId::Root()).isRoot);
  EXPECT_EQ(MessageOf<InvalidPathException>([&] { paths.GetEntryById(FileId(404, 3)); }), "The path is invalid.");

  EXPECT_TRUE(paths.IsAncestor(FileId::Root(), FileId(deep_.linkId)));
  EXPECT_TRUE(paths.IsAncestor(FileId(docs_.linkId), FileId(deep_.linkId)));
  // An entry is not its own ancestor, so a caller that wants to include the entry itself has to
  // compare the ids as well.
  EXPECT_FALSE(paths.IsAncestor(FileId(deep_.linkId), FileId(deep_.linkId)));
  EXPECT_FALSE(paths.IsAncestor(FileId(subway_.linkId), FileId(deep_.linkId)));
  EXPECT_FALSE(paths.IsAncestor(FileId(deep_.linkId), FileId::Root()));
  // The root has no parent and answers with a default FileId instead of throwing.
  EXPECT_EQ(paths.GetParentId(FileId::Root()), FileId());
  EXPECT_EQ(paths.GetParentId(FileId(sub_.linkId)), FileId(docs_.linkId));

  // Gives Subway a child, so that the order of parent and child can be checked in two directories.
  File(subway_, "car");
  std::vector<std::string> visited;
  // With true the visit goes down into subdirectories. The starting directory is not visited
  // itself, which leaves Report.TXT, Sub, deep.txt, up, Subway and car: six entries.
  paths.VisitChildren("DOCS", true, [&](FsEntry* entry) {
    visited.push_back(paths.GetEntryFullPath(FileId(entry->linkId)).generic_string());
    EXPECT_FALSE(entry->isVirtual);
  });
  // Listing order is the stored order (name hashes); each directory's
  // children follow it at once.
  ASSERT_EQ(visited.size(), 6u);
  // rfind with position 0 matches only at the start of the text. The added slash keeps
  // "Docs/Subway" from passing as a path below "Docs/Sub".
  auto below = [&](size_t i, const std::string& dir) { return visited[i].rfind(dir + "/", 0) == 0; };
  for (size_t i = 0; i < visited.size(); ++i) {
    if (visited[i] == "Docs/Sub") {
      // Sub has two children, so two more entries must follow it; the assertion keeps the index
      // inside the list.
      ASSERT_LT(i + 2, visited.size());
      EXPECT_TRUE(below(i + 1, "Docs/Sub") && below(i + 2, "Docs/Sub"));
    }
    if (visited[i] == "Docs/Subway") {
      ASSERT_LT(i + 1, visited.size());
      EXPECT_EQ(visited[i + 1], "Docs/Subway/car");
    }
  }
  EXPECT_EQ(ChildNames(paths, "docs/subway"), std::vector<std::string>{"car"});
  // Listing a path that does not exist gives no children and no exception.
  EXPECT_TRUE(ChildNames(paths, "missing/dir").empty());
  // Not followed: a link lists nothing of its target.
  EXPECT_TRUE(ChildNames(paths, "todocs").empty());

  EXPECT_FALSE(paths.IsDirEmpty(paths.GetEntry("docs", 0)));
  Dir(Root(), "Empty");
  EXPECT_TRUE(paths.IsDirEmpty(paths.GetEntry("empty", 0)));
  // A file is refused and not reported as empty.
  EXPECT_EQ(MessageOf<NotDirException>([&] { paths.IsDirEmpty(paths.GetEntry("docs/report.txt", 0)); }),
            "This is not a directory.");
  EXPECT_EQ(paths.ReadLink(toDocs_).generic_string(), "Docs");
  // ReadLink accepts only a link; a directory is answered with the same error as a bad path.
  EXPECT_EQ(MessageOf<InvalidPathException>([&] { paths.ReadLink(docs_); }), "The path is invalid.");
}

TEST_F(PathManagerTest, AttributesComeBackOnlyWhenAskedFor) {
  // The attribute is written straight into the store: its key is made from the file id, while its
  // value is sealed with the link id.
  kelsum_.Put(kelsum_.Helper().MakeAttrKey(FsEntryAttribute{report_.fileId, "user.colour", -2}),
              FsManagerTest::SealedAttributeValue(kelsum_.Context(), report_.linkId, "blue"));
  const FsEntry plain = Admin().GetEntry("docs/report.txt", 0);
  EXPECT_TRUE(plain.attributes.empty());
  // The path runs through a link while the flags ask only for attributes; they are those of the
  // file at the end.
  const FsEntry withAttributes = Admin().GetEntry("todocs/report.txt", kQueryPathAttributes);
  ASSERT_EQ(withAttributes.attributes.size(), 1u);
  EXPECT_EQ(withAttributes.attributes[0].first, "user.colour");
  const MutableBuffer& value = withAttributes.attributes[0].second;
  // The length comes from Size, so the comparison does not depend on a terminating zero.
  EXPECT_EQ(std::string(value.Data(), value.Size()), "blue");
}

}  // namespace

namespace {

// Entries whose directory entries keep a link apart from their FileId, as
// every entry of the newest format does: a caller that holds only the FileId
// finds the entry, its path, its parent and its ancestors by it.
class PathManagerByFileIdTest : public PathFixture {};

TEST_F(PathManagerByFileIdTest, EntriesAreFoundByTheirFileIdAtAnyDepthAndAfterAMove) {
  const EntryKey a = Dir(Root(), "A");
  const EntryKey b = Dir(a, "B");
  const EntryKey c = Dir(b, "C");
  const EntryKey other = Dir(Root(), "Other");
  const EntryKey top = File(Root(), "top.txt");
  const EntryKey inA = File(a, "InA.doc");
  const EntryKey deep = File(c, "deep.bin");
  const EntryKey renamed = File(b, "old-name");
  // Naming the same directory as old and new parent makes this a rename: only the name changes.
  kelsum_.Manager().MoveEntry({b.linkId, b.linkId, renamed.fileId, FsEntry::Type::File, FileId(),
                               FsEntry::Type::None, "old-name", "New-Name"});
  const EntryKey moved = File(a, "moving");
  // This one changes both the directory and the name, so the entry must be found under Other and
  // no longer under A.
  kelsum_.Manager().MoveEntry(
      {a.linkId, other.linkId, moved.fileId, FsEntry::Type::File, FileId(), FsEntry::Type::None, "moving", "moved"});

  struct Case {
    const char* label;
    EntryKey entry;
    std::string path;
    EntryKey parent;
  };
  // Each case gives the path expected after the moves and the parent at that point, so the moved
  // file names Other as its parent.
  const std::vector<Case> cases = {
      {"file at the root", top, "top.txt", Root()},   {"file one down", inA, "A/InA.doc", a},
      {"file three down", deep, "A/B/C/deep.bin", c}, {"directory", b, "A/B", a},
      {"renamed file", renamed, "A/B/New-Name", b},   {"moved file", moved, "Other/moved", other},
  };
  PathManager& paths = Admin();
  for (const Case& item : cases) {
    SCOPED_TRACE(item.label);
    // Without links apart from ids the case would show nothing.
    ASSERT_NE(item.entry.fileId, FileId(item.entry.linkId));
    const FileId id = item.entry.fileId;
    const FsEntry entry = paths.GetEntryById(id);
    EXPECT_EQ(entry.fileId, id);
    EXPECT_EQ(entry.linkId, item.entry.linkId);
    EXPECT_EQ(entry.type, item.entry.type);
    // The name is the last component of the expected path, which for the two moved entries is the
    // new name.
    EXPECT_EQ(entry.name, boost::filesystem::path(item.path).filename().string());
    EXPECT_EQ(paths.GetEntryFullPath(id).generic_string(), item.path);
    // The parent as the link its children are kept under, as for an entry
    // named by its link.
    EXPECT_EQ(paths.GetParentId(id), FileId(item.parent.linkId));
    EXPECT_EQ(paths.GetVisibleParentId(id), FileId(item.parent.linkId));
    EXPECT_TRUE(paths.IsAncestor(FileId::Root(), id));
    // The parent is given here by its file id, although GetParentId answers with its link id; an
    // ancestor is recognised by the former too.
    EXPECT_TRUE(paths.IsAncestor(item.parent.fileId, id));
    EXPECT_FALSE(paths.IsAncestor(id, id));
    EXPECT_FALSE(paths.IsAncestor(id, item.parent.fileId));
    // Only entries whose path begins with "A/" lie below A. That is false for top.txt and for the
    // moved file, so the ancestors are those after the move.
    EXPECT_EQ(paths.IsAncestor(a.fileId, id), item.path.rfind("A/", 0) == 0);
    // The link it is reached through still names it too.
    EXPECT_EQ(paths.GetEntryFullPath(FileId(item.entry.linkId)).generic_string(), item.path);
    // Asked by link, the entry still reports its own file id and not the id it was asked with.
    EXPECT_EQ(paths.GetEntryById(FileId(item.entry.linkId)).fileId, id);
  }
}

}  // namespace
