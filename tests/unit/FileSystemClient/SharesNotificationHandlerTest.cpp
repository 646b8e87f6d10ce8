#include "FileSystem/Client/SharesNotificationHandler.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorEvent.h"
#include "Common/Exceptions.h"
#include "HostOSRecorder.h"
#include "Metadata/FsNotification.h"
#include "ResumableTestSupport.h"
#include "unit/FileSystemClient/PathTestSupport.h"

namespace {

using PathTest::PathFixture;
using resumable_test::ActorOf;
using resumable_test::BuildResumable;
using resumable_test::ResumableTestActor;
using resumable_test::RunIn;
using Names = std::vector<std::string>;

std::vector<FileId> Ids(const ShareAccessList& shares) {
  std::vector<FileId> ids;
  for (const ShareAccess& share : shares) {
    ids.push_back(share.rootId);
  }
  return ids;
}

/// The host layer as the handler meets it: the tree and share reports kept
/// apart, every other call only as a line.
class RecordingHost final : public host_test::HostOSRecorder {
 public:
  void NotifyTreeChanged(const Names& oldNames, const Names& newNames) override {
    if (failNames) {
      ORVIK_THROW(InvalidStateException("host gone"));
    }
    names.emplace_back(oldNames, newNames);
  }
  void UpdateShares(const ShareAccessList& visible, bool active) override {
    shares.emplace_back(Ids(visible), active);
  }

  bool failNames = false;
  std::vector<std::pair<Names, Names>> names;
  std::vector<std::pair<std::vector<FileId>, bool>> shares;
};

/// The pinning manager's side: records the shares the path manager holds at
/// each call and runs what the test gives it first (which may suspend the
/// actor, as the real one does while it awaits the store).
class RecordingPinning final : public SharesChangeObserver {
 public:
  explicit RecordingPinning(const std::function<PathManagerBase&()>& paths) : paths_(paths) {}
  void OnSharesChanged() override {
    seen.push_back(Ids(paths_().GetShares()));
    if (next) {
      std::function<void()> action = std::move(next);
      next = nullptr;
      action();
    }
  }

  std::function<void()> next;
  std::vector<std::vector<FileId>> seen;

 private:
  std::function<PathManagerBase&()> paths_;
};

// Alpha/Beta, Alpha/Gamma, X/Y/Z, Other/W and Ärger/Sub in a real kelsum; the user
// holds shares of some of them and reaches them through the virtual tree.
// The handler runs inside a resumable actor on a dispatcher the test drives,
// as the file-system actor's component.
class SharesNotificationHandlerTest : public PathFixture {
 protected:
  void SetUp() override {
    alpha_ = Dir(Root(), "Alpha");
    beta_ = Dir(alpha_, "Beta");
    gamma_ = Dir(alpha_, "Gamma");
    File(beta_, "inside");
    x_ = Dir(Root(), "X");
    y_ = Dir(x_, "Y");
    z_ = Dir(y_, "Z");
    other_ = Dir(Root(), "Other");
    w_ = Dir(other_, "W");
    umlaut_ = Dir(Root(), "\xC3\x84rger");
    sub_ = Dir(umlaut_, "Sub");
    auto dispatcher = std::make_unique<actors_test::ManualDispatcher>();
    manual_ = dispatcher.get();
    system_ = std::make_unique<ActorSystem>(std::move(dispatcher));
    actor_ = system_->CreateActorOf(manual_, "FileSystem", BuildResumable());
    manual_->RunUntilIdle();
  }
  void TearDown() override {
    handler_.reset();
    for (const char* name : {"FileSystem", "WorkerPool"}) {
      if (ActorRef actor = system_->GetActorRef(name)) {
        actor->Tell(std::make_unique<StopMessage>(0), nullptr);
      }
    }
    manual_->RunUntilIdle();
    system_.reset();
  }

  static FileId Id(const EntryKey& key) { return FileId(key.linkId); }

  /// The handler of the format over the user's path manager for `shares`.
  SharesNotificationHandlerBase& Handler(const ShareAccessList& shares, KelsumVersion version = KelsumVersion::V11) {
    paths_ = &User(shares);
    SharesNotificationHandlerParams params;
    params.paths = paths_;
    params.pinning = &pinning_;
    params.host = host_;
    params.owner = &ActorOf(actor_);
    params.rootPoint = &rootPoint_;
    params.listChildNames = [this](const boost::filesystem::path& dir) { return ChildNames(*paths_, dir); };
    handler_ = MakeSharesNotificationHandler(params, version);
    return *handler_;
  }
  const SharesNotificationScheduler& Scheduler() const {
    return dynamic_cast<const SharesNotificationHandler&>(*handler_).Scheduler();
  }

  /// Runs `call` as one call of the actor; a failure is recorded as an
  /// event, so that what reached the caller can be checked.
  void Call(const std::string& name, std::function<void()> call) {
    RunIn(actor_, [this, name, call = std::move(call)](ResumableTestActor&) {
      try {
        call();
        events_.push_back(name + " returned");
      } catch (const std::exception& e) {
        events_.push_back(name + " failed: " + GetOriginalExceptionMessage(e));
      }
    });
  }
  void Settle() { manual_->RunUntilIdle(); }

  /// The pinning manager's first call waits for the gate, as a call that
  /// awaits another actor would; the test opens it by an event.
  void HoldFirstUpdate(bool thenFail = false) {
    gate_ = std::make_unique<ActorEvent>(&ActorOf(actor_), false);
    pinning_.next = [this, thenFail] {
      gate_->Await();
      if (thenFail) {
        ORVIK_THROW(InvalidStateException("pinning failed"));
      }
    };
  }
  void OpenGate() {
    RunIn(actor_, [this](ResumableTestActor&) { gate_->Set(); });
    Settle();
  }

  EntryKey alpha_, beta_, gamma_, x_, y_, z_, other_, w_, umlaut_, sub_;
  boost::filesystem::path rootPoint_;
  PathManager* paths_ = nullptr;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  RecordingPinning pinning_{[this]() -> PathManagerBase& { return *paths_; }};
  std::unique_ptr<SharesNotificationHandlerBase> handler_;
  std::vector<std::string> events_;
  std::unique_ptr<ActorEvent> gate_;

  actors_test::ManualDispatcher* manual_ = nullptr;
  std::unique_ptr<ActorSystem> system_;
  ActorRef actor_;
};

TEST_F(SharesNotificationHandlerTest, AnUpdateResetsTheTreeTellsPinningAndHandsTheHostTheNamesBelowTheRootPoint) {
  struct Case {
    std::string what;
    std::string rootPoint;
    std::vector<const EntryKey*> before;
    std::vector<const EntryKey*> after;
    Names oldNames;  // descending
    Names newNames;  // ascending
    std::vector<const EntryKey*> visible;
  };
  const std::vector<Case> cases = {
      {"two shares in one directory",
       "",
       {&beta_, &gamma_},
       {&z_},
       {"Gamma", "Beta", "Alpha"},
       {"X", "Y", "Z"},
       {&z_}},
      {"a root point: shares outside give nothing",
       "x",
       {&beta_, &z_},
       {&z_, &w_},
       {"Z", "Y"},
       {"Y", "Z"},
       {&z_, &w_}},
      {"a root point at a share's parent", "X/Y", {&beta_}, {&z_, &gamma_}, {}, {"Z"}, {&z_, &gamma_}},
      // "ärger" names the directory stored as "Ärger", as the resolver reads it.
      {"a root point in another case of a letter beyond ASCII",
       "\xC3\xA4rger",
       {&beta_},
       {&sub_},
       {},
       {"Sub"},
       {&sub_}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rootPoint_ = c.rootPoint;
    ShareAccessList before;
    for (const EntryKey* share : c.before) {
      before.push_back(ShareOf(*share, share == &beta_ ? "B" : "S"));
    }
    ShareAccessList after;
    std::vector<FileId> visible;
    for (const EntryKey* share : c.after) {
      after.push_back(ShareOf(*share, "S"));
    }
    for (const EntryKey* share : c.visible) {
      visible.push_back(Id(*share));
    }
    host_->names.clear();
    host_->shares.clear();
    pinning_.seen.clear();
    events_.clear();
    SharesNotificationHandlerBase& handler = Handler(before);
    Call("update", [&] { handler.ScheduleSharesUpdate(after); });
    Settle();
    EXPECT_EQ(events_, Names{"update returned"});
    EXPECT_EQ(pinning_.seen, (std::vector<std::vector<FileId>>{Ids(after)})) << "told after the reset";
    ASSERT_EQ(host_->names.size(), 1u);
    EXPECT_EQ(host_->names[0].first, c.oldNames);
    EXPECT_EQ(host_->names[0].second, c.newNames);
    ASSERT_EQ(host_->shares.size(), 1u);
    EXPECT_EQ(host_->shares[0].first, visible);
    EXPECT_TRUE(host_->shares[0].second);
    EXPECT_EQ(Scheduler().GetOpenTickets(), 0u);
  }
}

TEST_F(SharesNotificationHandlerTest, AnUpdateThatChangesNothingVisibleTellsPinningButNotTheHost) {
  SharesNotificationHandlerBase& handler = Handler({ShareOf(beta_, "B")});
  Call("same", [&] { handler.ScheduleSharesUpdate({ShareOf(beta_, "Renamed")}); });
  Call("reload", [&] { handler.ScheduleReload(); });
  Settle();
  EXPECT_EQ(events_, (Names{"same returned", "reload returned"}));
  EXPECT_EQ(pinning_.seen.size(), 2u);
  EXPECT_TRUE(host_->names.empty());
  EXPECT_TRUE(host_->shares.empty());
}

TEST_F(SharesNotificationHandlerTest, UpdatesArrivingWhileOneIsAppliedCoalesceIntoTheLastList) {
  SharesNotificationHandlerBase& handler = Handler({ShareOf(beta_, "B")});
  const ShareAccessList first = {ShareOf(gamma_, "G")};
  const ShareAccessList second = {ShareOf(z_, "Z")};
  const ShareAccessList third = {ShareOf(w_, "W")};
  HoldFirstUpdate();
  Call("first", [&] { handler.ScheduleSharesUpdate(first); });
  Settle();
  ASSERT_TRUE(events_.empty()) << "the first update waits inside the pinning manager";
  // A reload waits; a list replaces it; a later list replaces that; a reload
  // then changes nothing. All of them return at once.
  Call("reload", [&] { handler.ScheduleReload(); });
  Call("second", [&] { handler.ScheduleSharesUpdate(second); });
  Call("third", [&] { handler.ScheduleSharesUpdate(third); });
  Call("reload again", [&] { handler.ScheduleReload(); });
  Settle();
  EXPECT_EQ(events_, (Names{"reload returned", "second returned", "third returned", "reload again returned"}));
  EXPECT_TRUE(Scheduler().IsProcessing());
  EXPECT_TRUE(Scheduler().HasPending());
  EXPECT_EQ(Scheduler().GetOpenTickets(), 2u) << "one for the running update, one shared by the waiting";

  OpenGate();
  EXPECT_EQ(events_.back(), "first returned");
  EXPECT_EQ(pinning_.seen, (std::vector<std::vector<FileId>>{Ids(first), Ids(third)}));
  EXPECT_EQ(Ids(paths_->GetShares()), Ids(third));
  EXPECT_FALSE(Scheduler().IsProcessing());
  EXPECT_FALSE(Scheduler().HasPending());
  EXPECT_EQ(Scheduler().GetOpenTickets(), 0u);
}

TEST_F(SharesNotificationHandlerTest, AFailedUpdateReachesItsCallerAndReleasesTheWaitersOfTheOnesAfterIt) {
  rootPoint_ = "";
  SharesNotificationHandlerBase& handler = Handler({ShareOf(z_, "Z")});
  HoldFirstUpdate(/*thenFail=*/true);
  Call("update", [&] { handler.ScheduleSharesUpdate({ShareOf(z_, "Z"), ShareOf(beta_, "B")}); });
  Settle();
  // The share moves meanwhile; its handling reloads and waits for every
  // update scheduled before.
  const EntryKey moved = Dir(other_, "Moved");
  kelsum_.Manager().MoveEntry(
      {y_.linkId, moved.linkId, z_.fileId, FsEntry::Type::Dir, FileId(), FsEntry::Type::None, "Z", "Z"});
  Call("moved", [&] { handler.OnRemoteUpdatesShareMoved(Id(z_), Id(moved), Id(y_)); });
  Settle();
  ASSERT_TRUE(events_.empty());

  // The test's own event ends the wait: the first update fails when it
  // resumes. Whatever it leaves behind, every caller has returned once the
  // actor is idle, or the test fails here.
  OpenGate();
  EXPECT_EQ(events_, (Names{"update failed: pinning failed", "moved returned"}));
  EXPECT_EQ(Scheduler().GetOpenTickets(), 0u);
  EXPECT_FALSE(Scheduler().HasPending());
  EXPECT_FALSE(Scheduler().IsProcessing());
  // The reload ran after the failure: the tree follows the move.
  EXPECT_EQ(paths_->GetEntryFullPath(Id(z_)).generic_string(), "Other/Moved/Z");
  ASSERT_FALSE(host_->names.empty());
  EXPECT_EQ(host_->names.back().first, (Names{"Z", "Y", "X"}));
  EXPECT_EQ(host_->names.back().second, (Names{"Other", "Moved", "Z"}));
}

TEST_F(SharesNotificationHandlerTest, AFailureOfTheHostReachesTheCallerAndTheNextScheduleRunsAgain) {
  SharesNotificationHandlerBase& handler = Handler({ShareOf(beta_, "B")});
  host_->failNames = true;
  Call("update", [&] { handler.ScheduleSharesUpdate({ShareOf(z_, "Z")}); });
  Settle();
  EXPECT_EQ(events_, Names{"update failed: host gone"});
  EXPECT_EQ(Scheduler().GetOpenTickets(), 0u);
  EXPECT_FALSE(Scheduler().IsProcessing());
  host_->failNames = false;
  Call("again", [&] { handler.ScheduleSharesUpdate({ShareOf(w_, "W")}); });
  Settle();
  EXPECT_EQ(events_.back(), "again returned");
  EXPECT_EQ(host_->names.size(), 1u);
}

TEST_F(SharesNotificationHandlerTest, MovedSharesTellTheHostTheirPathBeforeAndAfter) {
  SharesNotificationHandlerBase& handler = Handler({ShareOf(z_, "Z"), ShareOf(beta_, "B")});
  kelsum_.Manager().MoveEntry(
      {y_.linkId, other_.linkId, z_.fileId, FsEntry::Type::Dir, FileId(), FsEntry::Type::None, "Z", "Zed"});
  Call("moved", [&] { handler.OnRemoteUpdatesShareMoved(Id(z_), Id(other_), Id(y_)); });
  Settle();
  EXPECT_EQ(events_, Names{"moved returned"});
  // The reload's own reset shows the same shares (no host call), then the
  // move's own calls.
  ASSERT_EQ(host_->names.size(), 1u);
  EXPECT_EQ(host_->names[0].first, (Names{"Z", "Y", "X"}));
  EXPECT_EQ(host_->names[0].second, (Names{"Other", "Zed"}));
  ASSERT_EQ(host_->shares.size(), 1u);
  EXPECT_EQ(host_->shares[0].first, (std::vector<FileId>{Id(z_), Id(beta_)}));
  EXPECT_EQ(pinning_.seen.size(), 2u) << "once by the reload, once by the move";

  Call("unknown", [&] { handler.OnRemoteUpdatesShareMoved(FileId(4040, 3), Id(other_), Id(y_)); });
  Settle();
  EXPECT_EQ(events_.back().rfind("unknown failed", 0), 0u) << events_.back();
}

TEST_F(SharesNotificationHandlerTest, OnlyMovesAndDeletionsOfTheVirtualTreeOrOfShareRootsConcernShares) {
  struct Case {
    std::string what;
    KelsumVersion version;
    bool rootShared;
    FsNotificationType type;
    const EntryKey* entry;
    bool concerns;
  };
  const EntryKey* inside = &gamma_;  // not shared: stored under a presented directory
  const std::vector<Case> cases = {
      {"inactive tree, a share moved", KelsumVersion::V11, true, FsNotificationType::PathMoved, &beta_, false},
      {"inactive tree, V4", KelsumVersion::V4, true, FsNotificationType::PathDel, &beta_, false},
      {"a share root moved", KelsumVersion::V11, false, FsNotificationType::PathMoved, &beta_, true},
      {"a share root deleted", KelsumVersion::V11, false, FsNotificationType::PathDel, &beta_, true},
      {"a virtual directory moved", KelsumVersion::V11, false, FsNotificationType::PathMoved, &alpha_, true},
      {"a share root changed", KelsumVersion::V11, false, FsNotificationType::PathChanged, &beta_, false},
      {"an entry off the tree moved", KelsumVersion::V11, false, FsNotificationType::PathMoved, inside, false},
      {"V4: any entry moved", KelsumVersion::V4, false, FsNotificationType::PathMoved, inside, true},
      {"V4: any entry deleted", KelsumVersion::V4, false, FsNotificationType::PathDel, inside, true},
      {"V4: a change", KelsumVersion::V4, false, FsNotificationType::PathChanged, &beta_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShareAccessList shares = {ShareOf(beta_, "B")};
    if (c.rootShared) {
      shares.push_back(RootShare());
    }
    SharesNotificationHandlerBase& handler = Handler(shares, c.version);
    const FileId id = Id(*c.entry);
    std::unique_ptr<FsNotification> notification;
    switch (c.type) {
      case FsNotificationType::PathMoved:
        notification = std::make_unique<PathMovedNotification>(id, "n", FsEntry::Type::Dir, Id(x_), Id(y_));
        break;
      case FsNotificationType::PathDel:
        notification = std::make_unique<PathDelNotification>(id, Id(x_), "n", FsEntry::Type::Dir);
        break;
      default:
        notification = std::make_unique<PathChangedNotification>(id, FsEntry::Type::Dir);
        break;
    }
    EXPECT_EQ(handler.IsShareNotification(*notification), c.concerns);
  }
}

TEST_F(SharesNotificationHandlerTest, TheFormat4HandlerReloadsWhenAMoveChangesWhetherTheParentIsReadable) {
  struct Case {
    std::string what;
    const EntryKey* newParent;  // nullptr: the root
    const EntryKey* oldParent;
    bool reloads;
  };
  // The user reads Beta (shared) and nothing else.
  const std::vector<Case> cases = {
      {"equal parents", &beta_, &beta_, false},
      {"unreadable to readable", &beta_, &x_, true},
      {"readable to unreadable", &x_, &beta_, true},
      {"the root to an unreadable directory", &x_, nullptr, false},
      {"between unreadable directories", &x_, &y_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharesNotificationHandlerBase& handler = Handler({ShareOf(beta_, "B")}, KelsumVersion::V4);
    pinning_.seen.clear();
    const FileId newParent = c.newParent != nullptr ? Id(*c.newParent) : FileId::Root();
    const FileId oldParent = c.oldParent != nullptr ? Id(*c.oldParent) : FileId::Root();
    Call("moved", [&] { handler.OnRemoteUpdatesShareMoved(Id(gamma_), newParent, oldParent); });
    Settle();
    EXPECT_EQ(pinning_.seen.size(), c.reloads ? 1u : 0u);
  }
}

TEST_F(SharesNotificationHandlerTest, TheFormat4HandlerHandsTheHostTheRootPointsChildren) {
  SharesNotificationHandlerBase& handler = Handler({ShareOf(beta_, "B")}, KelsumVersion::V4);
  const Names before = ChildNames(*paths_, "");
  Call("update", [&] { handler.ScheduleSharesUpdate({ShareOf(beta_, "B"), ShareOf(z_, "Zed")}); });
  Settle();
  EXPECT_EQ(events_, Names{"update returned"});
  ASSERT_EQ(host_->names.size(), 1u);
  EXPECT_EQ(host_->names[0].first, before);
  EXPECT_EQ(host_->names[0].second, ChildNames(*paths_, ""));
  EXPECT_NE(host_->names[0].first, host_->names[0].second);
}

// A mount without a host layer: the update still resets the tree and tells
// pinning, in either format; nothing is told and nothing fails.
TEST_F(SharesNotificationHandlerTest, WithoutAHostLayerAnUpdateStillAppliesAndTellsPinning) {
  for (const KelsumVersion version : {KelsumVersion::V11, KelsumVersion::V4}) {
    SCOPED_TRACE(version.ToString());
    host_ = nullptr;
    pinning_.seen.clear();
    events_.clear();
    SharesNotificationHandlerBase& handler = Handler({ShareOf(beta_, "B")}, version);
    const Names before = ChildNames(*paths_, "");
    Call("update", [&] { handler.ScheduleSharesUpdate({ShareOf(beta_, "B"), ShareOf(z_, "Zed")}); });
    Settle();
    EXPECT_EQ(events_, Names{"update returned"});
    EXPECT_EQ(pinning_.seen.size(), 1u);
    EXPECT_NE(ChildNames(*paths_, ""), before) << "the tree shows the new share";
  }
}

}  // namespace
