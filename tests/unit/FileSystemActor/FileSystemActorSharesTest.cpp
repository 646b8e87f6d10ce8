// A regular user's tree follows its shares through the file-system actor over
// the real chain: new access rights from the session, and a shared directory
// that the administrator's client moves or deletes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/Exceptions.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Auth/Interface/AccessChangeObserver.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystemActorChain.h"
#include "HostOSRecorder.h"
#include "TestDeadline.h"

namespace {

using fs_test::FileSystemActorChain;
using fs_test::FsClient;
using fs_test::Path;

// Drives a user client whose tree is built from its shares and compares root listings, file reads
// and recorded host calls after each change. New shares go straight to the user's actor through
// GiveShares, and the next call must already answer by them. A change made by the admin client
// instead travels through fs_.Sync and is awaited with RootBecomes. Each test creates its
// directories and shares as admin and syncs before it adds the user. Listings are compared as
// sets, so their order plays no part.
std::set<std::string> NamesIn(FsClient& client, const Path& path) {
  std::set<std::string> names;
  for (const FsEntry& entry : CallExternal(0, client.Actor(), &FileSystem::ReadDir, path)) {
    names.insert(entry.name);
  }
  return names;
}

void GiveShares(FsClient& client, const ShareAccessList& shares) {
  CallExternal(0, client.Actor(), &Auth::AccessChangeObserver::OnAccessChanged, shares);
}

/// Probes the actor until its root lists `names`; false when it still does
/// not once the tests' deadline has passed.
bool RootBecomes(FsClient& client, const std::set<std::string>& names) {
  // The whole set is compared on every round, so a leftover name keeps the poll going just as a
  // missing one does: {a, b, k} does not pass for {b, k}.
  return test_support::PollFor([&] { return NamesIn(client, "") == names; }, [&] { client.Probe(); });
}

class FileSystemActorSharesTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a chain that
  // is not ready.
  void SetUp() override { ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps"; }

  // gtest builds a new fixture for each test, so each has its own chain, and the client references
  // taken from it are valid only within that test.
  FileSystemActorChain fs_;
};

TEST_F(FileSystemActorSharesTest, AUserGrantedOrLosingSharesSeesItsTreeChangeAtOnce) {
  FsClient& admin = fs_.First();
  // Parents stand before their children in the list, as the directories are created one by one.
  for (const char* dir : {"/proj", "/proj/team", "/notes"}) {
    admin.Close(admin.CreateDir(dir));
  }
  admin.WriteFile("/proj/team/plan.md", "plan");
  admin.WriteFile("/notes/n.txt", "note");
  // Only /proj/team is shared, yet the user's root will list "proj": the parent of a share root
  // shows up as the way down to it.
  const ShareAccess team = fs_.ShareOf("/proj/team", Permissions(Permission::Read), "team");
  const ShareAccess notes = fs_.ShareOf("/notes", Permissions{Permission::Read, Permission::Write}, "notes");
  // Admin stands on both sides because the user client does not exist yet.
  fs_.Sync(admin, admin);
  FsClient& user = fs_.AddUser({notes});
  EXPECT_EQ(NamesIn(user, ""), (std::set<std::string>{"notes"}));
  EXPECT_THROW(user.ReadFile("/proj/team/plan.md"), InvalidPathException);

  struct Step {
    const char* what;
    // The complete new list, not a difference: the step that grants a second share names the first
    // one again.
    ShareAccessList shares;
    std::set<std::string> root;
    bool readsPlan;
    bool readsNote;
  };
  // The steps run in order on one user, each starting from the shares the one before it left. The
  // last row names the shares in the opposite order to the first and expects the same root.
  const std::vector<Step> steps{
      {"granted a second share", {notes, team}, {"notes", "proj"}, true, true},
      {"lost the first", {team}, {"proj"}, true, false},
      {"lost every share", {}, {}, false, false},
      {"granted both again", {team, notes}, {"notes", "proj"}, true, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    GiveShares(user, step.shares);
    EXPECT_EQ(NamesIn(user, ""), step.root);
    if (step.readsPlan) {
      EXPECT_EQ(user.ReadFile("/proj/team/plan.md"), "plan");
    } else {
      // Reached in the "lost every share" step alone, right after a step in which the same read
      // succeeded, so content fetched earlier must not keep the path readable.
      EXPECT_THROW(user.ReadFile("/proj/team/plan.md"), InvalidPathException);
    }
    if (step.readsNote) {
      EXPECT_EQ(user.ReadFile("/notes/n.txt"), "note");
    } else {
      EXPECT_THROW(user.ReadFile("/notes/n.txt"), InvalidPathException);
    }
  }
}

TEST_F(FileSystemActorSharesTest, AShareRootMovedOrDeletedOnAnotherClientIsFollowed) {
  FsClient& admin = fs_.First();
  // /b is in no share; it is there to receive the moved directory.
  for (const char* dir : {"/a", "/a/s", "/b", "/k"}) {
    admin.Close(admin.CreateDir(dir));
  }
  admin.WriteFile("/a/s/f.txt", "shared");
  admin.WriteFile("/k/kept.txt", "kept");
  const ShareAccess moved = fs_.ShareOf("/a/s", Permissions(Permission::Read), "s");
  const ShareAccess kept = fs_.ShareOf("/k", Permissions(Permission::Read), "k");
  fs_.Sync(admin, admin);
  FsClient& user = fs_.AddUser({moved, kept});
  ASSERT_EQ(NamesIn(user, ""), (std::set<std::string>{"a", "k"}));
  ASSERT_EQ(user.ReadFile("/a/s/f.txt"), "shared");

  // The user's shares are not sent again: the grant it already holds has to lead to the
  // directory's new place.
  static_cast<void>(CallExternal(0, admin.Actor(), &FileSystem::Move, Path("/a/s"), Path("/b/s"), false));
  fs_.Sync(admin, user);
  // Polled, unlike after GiveShares, since the move reaches this client through synchronisation.
  // "a" must go as well, because it led to no other share.
  ASSERT_TRUE(RootBecomes(user, {"b", "k"})) << "the tree kept the share at its old place";
  EXPECT_EQ(NamesIn(user, "/b"), (std::set<std::string>{"s"}));
  EXPECT_EQ(user.ReadFile("/b/s/f.txt"), "shared");
  EXPECT_THROW(user.ReadFile("/a/s/f.txt"), InvalidPathException);

  // A deleted share root leaves the tree; the other share stays.
  static_cast<void>(CallExternal(0, admin.Actor(), &FileSystem::Delete, Path("/b/s/f.txt")));
  // The file inside was deleted first, so the directory is empty by now.
  static_cast<void>(CallExternal(0, admin.Actor(), &FileSystem::DeleteDir, Path("/b/s")));
  fs_.Sync(admin, user);
  // "b" disappears together with the share although admin never deleted /b: it was visible only as
  // the way to "s".
  ASSERT_TRUE(RootBecomes(user, {"k"})) << "the tree kept the deleted share";
  EXPECT_EQ(user.ReadFile("/k/kept.txt"), "kept");
}

TEST_F(FileSystemActorSharesTest, TheHostHearsTheTreeThenTheVisibleSharesWhenTheSharesChange) {
  FsClient& admin = fs_.First();
  for (const char* dir : {"/proj", "/proj/team", "/notes"}) {
    admin.Close(admin.CreateDir(dir));
  }
  const ShareAccess team = fs_.ShareOf("/proj/team", Permissions(Permission::Read), "team");
  const ShareAccess notes = fs_.ShareOf("/notes", Permissions(Permission::Read), "notes");
  fs_.Sync(admin, admin);
  const auto host = std::make_shared<host_test::HostOSRecorder>();
  fs_test::FsClientOptions options;
  options.shares = ShareAccessList{notes};
  options.hostOS = host;
  FsClient& user = fs_.AddClient(options);
  ASSERT_EQ(NamesIn(user, ""), (std::set<std::string>{"notes"}));

  // Drops what the host heard while the client started, so that the calls counted below come from
  // the new shares alone.
  host->Clear();
  GiveShares(user, {notes, team});
  ASSERT_EQ(NamesIn(user, ""), (std::set<std::string>{"notes", "proj"}));
  // The names before the change come deepest first, those after in order;
  // then the shares the tree now presents, with the virtual tree on.
  std::vector<std::string> calls = host->Calls();
  // Fatal, because the checks below index both calls.
  ASSERT_EQ(calls.size(), 2u) << testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "tree [notes] [notes,proj,team]");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The ids are then looked up separately, so their order is left open.
  EXPECT_EQ(calls[1].rfind("shares [", 0), 0u) << calls[1];
  EXPECT_NE(calls[1].find(notes.rootId.ToString()), std::string::npos) << calls[1];
  EXPECT_NE(calls[1].find(team.rootId.ToString()), std::string::npos) << calls[1];
  EXPECT_EQ(calls[1].substr(calls[1].size() - 3), " on") << calls[1];

  // The same shares again change nothing the host shows: it hears nothing.
  host->Clear();
  GiveShares(user, {notes, team});
  // The listing is answered after the grant was handled, so an empty record here means silence and
  // not a call still to come.
  ASSERT_EQ(NamesIn(user, ""), (std::set<std::string>{"notes", "proj"}));
  EXPECT_TRUE(host->Calls().empty()) << testing::PrintToString(host->Calls());
}

}  // namespace
