#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileSystem/Client/DirProvider.h"
#include "FileSystem/Client/PathManager.h"
#include "LogCapture.h"
#include "ThrownBy.h"
#include "unit/FileSystemClient/PathTestSupport.h"

namespace {

using PathTest::PathFixture;

// T/D1/S1 and T/D2/S2 are shared with the user; T, D1 and D2 are not. N, a
// directory inside S2, is shared too: a share inside a share.
class VirtualTreeTest : public PathFixture {
 protected:
  void SetUp() override {
    t_ = Dir(Root(), "T");
    d1_ = Dir(t_, "D1");
    d2_ = Dir(t_, "D2");
    s1_ = Dir(d1_, "S1");
    s2_ = Dir(d2_, "S2");
    inner_ = File(s1_, "inner.txt");
    n_ = Dir(s2_, "N");
    File(n_, "deep.txt");
    secret_ = Dir(Root(), "Secret");
    File(secret_, "plans");
    File(d1_, "not-shared.txt");
  }
  ShareAccessList UserShares() { return {ShareOf(s1_, "Alpha"), ShareOf(s2_, "Beta"), ShareOf(n_, "Gamma")}; }
  static std::vector<FileId> Ids(const ShareAccessList& shares) {
    std::vector<FileId> ids;
    for (const ShareAccess& share : shares) {
      ids.push_back(share.rootId);
    }
    return ids;
  }
  static FileId Id(const EntryKey& key) { return FileId(key.linkId); }

  EntryKey t_, d1_, d2_, s1_, s2_, inner_, n_, secret_;
};

TEST_F(VirtualTreeTest, FullPathsLeadAUserWithoutRootAccessToTheShares) {
  PathManager& paths = User(UserShares());
  ASSERT_TRUE(paths.IsVirtualTreeActive());
  // N's parent is readable through S2: it is reached through the store.
  EXPECT_EQ(Ids(paths.GetVisibleShares()), (std::vector<FileId>{Id(s1_), Id(s2_)}));
  EXPECT_EQ(paths.GetShares().size(), 3u);

  EXPECT_EQ(ChildNames(paths, ""), std::vector<std::string>{"T"});
  EXPECT_EQ(ChildNames(paths, "t"), (std::vector<std::string>{"D1", "D2"}));
  // D1's own file stays hidden: the directory is presented, not read.
  EXPECT_EQ(ChildNames(paths, "T/d1"), std::vector<std::string>{"S1"});
  EXPECT_EQ(ChildNames(paths, "t/d2/s2"), std::vector<std::string>{"N"});
  EXPECT_EQ(ChildNames(paths, "", true),
            (std::vector<std::string>{"T", "D1", "S1", "inner.txt", "D2", "S2", "N", "deep.txt"}));

  for (const EntryKey* dir : {&t_, &d1_, &d2_}) {
    EXPECT_TRUE(paths.IsVirtualDir(Id(*dir)));
  }
  for (const EntryKey* dir : {&s1_, &s2_, &n_}) {
    EXPECT_FALSE(paths.IsVirtualDir(Id(*dir)));
  }
  EXPECT_TRUE(paths.IsShareRoot(Id(n_)));
  EXPECT_FALSE(paths.IsShareRoot(Id(d1_)));

  const FsEntry t = paths.GetEntry("t", 0);
  EXPECT_TRUE(t.isVirtual);
  EXPECT_EQ(t.name, "T");
  const FsEntry s1 = paths.GetEntry("T/D1/s1", 0);
  EXPECT_TRUE(s1.isVirtual);
  EXPECT_EQ(s1.name, "S1");
  const FsEntry inner = paths.GetEntry("t/d1/s1/INNER.txt", 0);
  EXPECT_FALSE(inner.isVirtual);
  EXPECT_EQ(inner.fileId, inner_.fileId);
  EXPECT_EQ(paths.GetEntry("t/d2/s2/n/deep.txt", 0).name, "deep.txt");
  EXPECT_EQ(paths.GetEntryFullPath(Id(inner_)).generic_string(), "T/D1/S1/inner.txt");
  EXPECT_EQ(paths.GetEntryFullPath(Id(n_)).generic_string(), "T/D2/S2/N");
  EXPECT_EQ(paths.GetVisibleParentId(Id(s1_)), Id(d1_));
  EXPECT_EQ(paths.GetVisibleParentId(Id(t_)), FileId::Root());

  for (const char* hidden : {"secret", "secret/plans", "t/d1/not-shared.txt", "t/d3"}) {
    EXPECT_EQ(MessageOf<InvalidPathException>([&] { paths.GetEntry(hidden, 0); }), "The path is invalid.") << hidden;
  }
}

TEST_F(VirtualTreeTest, ARootShareOrNoShareDecidesWhetherTheTreeIsActive) {
  PathManager& everything = User({ShareOf(s1_, "Alpha"), RootShare()});
  EXPECT_FALSE(everything.IsVirtualTreeActive());
  EXPECT_TRUE(everything.GetVisibleShares().empty());
  for (const EntryKey* dir : {&t_, &d1_, &s1_}) {
    EXPECT_FALSE(everything.IsVirtualDir(Id(*dir)));
  }
  EXPECT_FALSE(everything.IsVirtualDir(FileId::Root()));
  // The stored listing, in the order of the name hashes.
  std::vector<std::string> stored = ChildNames(everything, "t/d1");
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"S1", "not-shared.txt"}));

  PathManager& nothing = User({});
  EXPECT_TRUE(nothing.IsVirtualTreeActive());
  EXPECT_TRUE(nothing.IsVirtualDir(FileId::Root()));
  EXPECT_TRUE(ChildNames(nothing, "").empty());
  EXPECT_TRUE(nothing.IsDirEmpty(nothing.GetEntry("", 0)));
}

TEST_F(VirtualTreeTest, AShareWhoseNameCannotBeReadIsLeftOutWithAnError) {
  ShareAccess ghost = ShareOf(d2_, "Ghost");
  ghost.rootId = FileId(4040, 3);
  LogCapture log;
  PathManager& paths = User({ghost, ShareOf(s1_, "Alpha")});
  EXPECT_EQ(log.Count(3, "Could not get info for shared directory " + FileId(4040, 3).ToString() +
                             ". Virtual tree might not be fully constructed."),
            1)
      << log.Joined();
  EXPECT_EQ(ChildNames(paths, "t/d1"), std::vector<std::string>{"S1"});
  EXPECT_EQ(paths.GetEntry("t/d1/s1/inner.txt", 0).fileId, inner_.fileId);
}

TEST_F(VirtualTreeTest, AStopInTheFirstChildEndsAVirtualVisit) {
  PathManager& paths = User(UserShares());
  int calls = 0;
  paths.Resolver().VisitChildren(Id(t_), [&](const std::string&, const LinkId&, const FileId&, FsEntry::Type) {
    ++calls;
    return PathResolver::VisitCondition::Stop;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(paths.IsDirEmpty(paths.GetEntry("t", 0)));
}

TEST_F(VirtualTreeTest, AShareMovedByAnotherClientIsFoundAtItsNewPlaceAfterARefresh) {
  PathManager& paths = User(UserShares());
  ASSERT_EQ(paths.GetEntry("t/d1/s1/inner.txt", 0).fileId, inner_.fileId);
  const EntryKey u = Dir(Root(), "U");
  // The administrator's client moves S1 out of D1 into U.
  kelsum_.Manager().MoveEntry(
      {d1_.linkId, u.linkId, s1_.fileId, FsEntry::Type::Dir, FileId(), FsEntry::Type::None, "S1", "Moved"});

  // Same shares with the same rights: not a change of the visible shares,
  // but the tree and the cache are built afresh.
  const uint64_t clears = paths.GetPathCacheStats().clears;
  EXPECT_FALSE(paths.RefreshSharesVisibility());
  EXPECT_EQ(paths.GetPathCacheStats().clears, clears + 1);
  // The root lists in the order of the shares that lead there.
  EXPECT_EQ(ChildNames(paths, ""), (std::vector<std::string>{"U", "T"}));
  EXPECT_EQ(ChildNames(paths, "t"), std::vector<std::string>{"D2"});
  EXPECT_EQ(paths.GetEntry("u/moved/inner.txt", 0).fileId, inner_.fileId);
  EXPECT_EQ(paths.GetEntryFullPath(Id(inner_)).generic_string(), "U/Moved/inner.txt");
  EXPECT_EQ(MessageOf<InvalidPathException>([&] { paths.GetEntry("t/d1/s1/inner.txt", 0); }),
            "The path is invalid.");
}

TEST_F(VirtualTreeTest, ResettingTheSharesTellsWhetherThePresentedSharesChanged) {
  PathManager& paths = User({ShareOf(s1_, "Alpha")});
  struct Case {
    std::string what;
    ShareAccessList shares;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"the same share", {ShareOf(s1_, "Alpha")}, false},
      {"a new display name only", {ShareOf(s1_, "Renamed")}, false},
      {"a share more", {ShareOf(s1_, "Alpha"), ShareOf(s2_, "Beta")}, true},
      {"a share inside a presented one", {ShareOf(s1_, "Alpha"), ShareOf(s2_, "Beta"), ShareOf(n_, "Gamma")}, false},
      {"other rights", {ShareOf(s1_, "Alpha", Permissions{1}), ShareOf(s2_, "Beta")}, true},
      {"the same number, another share", {ShareOf(s1_, "Alpha", Permissions{1}), ShareOf(d1_, "D")}, true},
      {"the root: the tree goes", {RootShare()}, true},
      {"still the root", {RootShare(), ShareOf(s1_, "Alpha")}, false},
      {"the tree comes back", {ShareOf(s1_, "Alpha")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    paths.GetEntry("", 0);
    EXPECT_EQ(paths.ResetSharesVisibility(c.shares), c.changed);
    EXPECT_EQ(Ids(paths.GetShares()), Ids(c.shares));
  }
  // The manager took the last shares: the share's files open again.
  EXPECT_EQ(paths.GetEntry("t/d1/s1/inner.txt", 0).fileId, inner_.fileId);
}

TEST_F(VirtualTreeTest, ShortcutsListTheSharesByDisplayNameUnderTheRoot) {
  PathTest::UserManager user(kelsum_, UserShares());
  ShareAccessList shares = UserShares();
  // Two display names that differ in letter case only: the first wins.
  shares.push_back(ShareOf(secret_, "ALPHA"));
  user.Manager().UpdateKeys(shares);
  ShortcutDirProvider provider(user.Manager(), shares);
  ASSERT_TRUE(provider.IsVirtualTreeActive());
  provider.AwaitBuildVirtualTree();

  std::vector<std::string> names;
  provider.VisitVirtualChildren(FileId::Root(), [&](const std::string& name, const FileId&) {
    names.push_back(name);
    return true;
  });
  // Gamma's parent is readable through Beta: not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta", "ALPHA"}));
  int calls = 0;
  provider.VisitVirtualChildren(FileId::Root(), [&](const std::string&, const FileId&) { return ++calls < 0; });
  EXPECT_EQ(calls, 1);
  provider.VisitVirtualChildren(Id(s1_), [&](const std::string&, const FileId&) { return ++calls > 0; });
  EXPECT_EQ(calls, 1);

  struct Lookup {
    std::string name;
    FileId id;
    std::string stored;
  };
  for (const Lookup& c :
       std::vector<Lookup>{{"alpha", Id(s1_), "Alpha"}, {"ALPHA", Id(s1_), "Alpha"}, {"gamma", Id(n_), "Gamma"}}) {
    SCOPED_TRACE(c.name);
    EntryKey key;
    std::string stored;
    ASSERT_TRUE(provider.LookupVirtualChild(FileId::Root(), c.name, &stored, &key));
    EXPECT_EQ(key.fileId, c.id);
    EXPECT_TRUE(key.isVirtual);
    EXPECT_EQ(key.type, FsEntry::Type::Dir);
    EXPECT_EQ(stored, c.stored);
  }
  EntryKey key;
  std::string stored;
  EXPECT_FALSE(provider.LookupVirtualChild(FileId::Root(), "delta", &stored, &key));
  // The share's key is carried along for the walk below it.
  ASSERT_TRUE(provider.LookupVirtualChild(FileId::Root(), "beta", &stored, &key));
  EXPECT_EQ(key.key, ShareOf(s2_, "Beta").access.fwdKey);

  EXPECT_TRUE(provider.IsVirtualDir(FileId::Root()));
  EXPECT_FALSE(provider.IsVirtualDir(Id(s1_)));
  FileId parent;
  std::string name;
  ASSERT_TRUE(provider.GetParentAndName(Id(s2_), &parent, &name));
  EXPECT_EQ(parent, FileId::Root());
  EXPECT_EQ(name, "Beta");
  EXPECT_FALSE(provider.GetParentAndName(Id(n_), &parent, &name));
}

TEST_F(VirtualTreeTest, BelowFormatSixTheResolverWalksThroughShortcuts) {
  PathTest::UserManager user(kelsum_, UserShares());
  std::unique_ptr<PathResolver> resolver;
  {
    KvHelpersTest::KelsumScope older(KelsumVersion::V4);
    resolver = std::make_unique<PathResolver>(user.Manager(), UserShares());
  }
  EXPECT_NE(dynamic_cast<const ShortcutDirProvider*>(resolver->GetDirProvider().get()), nullptr);
  EntryKey key;
  std::string stored;
  ASSERT_TRUE(resolver->ResolvePath("alpha/inner.txt", 0, &key, &stored));
  EXPECT_EQ(key.fileId, inner_.fileId);
  EXPECT_EQ(resolver->GetEntryFullPath(Id(inner_)), "Alpha/inner.txt");
  ASSERT_TRUE(resolver->ResolvePath("gamma/deep.txt", 0, &key));
  EXPECT_FALSE(resolver->ResolvePath("t", 0, &key));
}

}  // namespace
