// The user session helper inside an actor of its own, against a client
// metadata store that caches what it uses and synchronises with the hub for
// tests over TLS on 127.0.0.1: the watched key range is loaded into the cache
// and pinned there hard, the owner hears of the range's remote updates (not
// of the access index) and of stale-metadata notices while a user is logged
// in, and of neither once the user has logged out; the share list goes to
// the access observer.
#include "FileSystem/Auth/UserSession/UserSessionHelper.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/CallableActor.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "FileSystem/Auth/AccessKvHelper.h"
#include "FileSystem/Auth/Interface/AccessChangeObserver.h"
#include "LogCapture.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "MetaStore/Interface/StaleMetadata.h"
#include "Session/Interfaces/SessionInterfaces.h"
#include "ThrownBy.h"
#include "unit/MetaStoreCache/CacheClientSupport.h"
#include "TestDeadline.h"

namespace {

using CacheClientTest::CacheClient;

constexpr uint8_t kAccessFormat = 16;

Tuple Key(std::initializer_list<TupleElement> elements) { return BuildTuple(elements); }

TupleRange RangeOf(const Auth::KeyRangeBytes& bounds) {
  return TupleRange(bounds.first.GetRange(), bounds.second.GetRange());
}

Auth::PrincipalId Principal(uint8_t seed) {
  Auth::PrincipalId id{};
  id.data[15] = seed;
  return id;
}

// What the owner heard, read on its own turn.
struct Heard {
  std::vector<std::string> updatedKeys;
  int staleInvalidations = 0;
  std::vector<ShareAccessList> shareLists;
};

class HelperOwner;

// Runs `work` with the owner's helper inside a call of the owner.
class OwnerProbe {
 public:
  virtual ~OwnerProbe() = default;
  virtual void With(std::function<void(Auth::UserSessionHelper&, Heard&)> work) = 0;
};

// The owner the helper registers: hears remote updates and stale notices, and
// also serves as the access observer of its own helper.
class HelperOwner final
    : public CallableActor<MetaStoreObserver, StaleMetadataObserver, Auth::AccessChangeObserver, OwnerProbe> {
 public:
  HelperOwner(ActorRef store, TupleRange range, KelsumVersion version)
      : store_(std::move(store)), range_(std::move(range)), version_(version) {}

  void OnStart() override {
    helper_ = std::make_unique<Auth::UserSessionHelper>(*this, store_, store_, std::move(range_), version_);
  }

  void OnRemoteUpdates(MetaStoreTransaction transaction) override {
    for (const auto& update : transaction) {
      heard_.updatedKeys.push_back(update->key.ToString());
    }
  }
  void OnStaleMetadata() override {}
  void OnStaleMetadataInvalidated() override { ++heard_.staleInvalidations; }
  void OnAccessChanged(const ShareAccessList& shares) override { heard_.shareLists.push_back(shares); }
  void With(std::function<void(Auth::UserSessionHelper&, Heard&)> work) override { work(*helper_, heard_); }

 private:
  ActorRef store_;
  TupleRange range_;
  KelsumVersion version_;
  std::unique_ptr<Auth::UserSessionHelper> helper_;
  Heard heard_;
};

Auth::LoggedInUser Alice() {
  Auth::LoggedInUser user;
  user.name = "alice@example.com";
  user.id = Principal(1);
  return user;
}

class UserSessionHelperTest : public CacheClientTest::CacheClientFixture {
 protected:
  UserSessionHelperTest() : writer_(AddClient(1)), reader_(AddClient(2)) {}

  ActorRef MakeOwner(const std::string& name, TupleRange range, KelsumVersion version = KelsumVersion::V11) {
    ActorRef store = reader_.actor;
    ActorSystem& system = hubClient_->System();
    ActorRef owner = system.CreateActorOf(
        system.GetDispatcher(), name, [store, range, version] { return new HelperOwner(store, range, version); });
    owners_.push_back(owner);
    return owner;
  }
  ~UserSessionHelperTest() override {
    for (const ActorRef& owner : owners_) {
      hubClient_->System().StopActor(owner, test_support::kDeadline);
    }
  }

  static void With(const ActorRef& owner, std::function<void(Auth::UserSessionHelper&, Heard&)> work) {
    CallExternal(0, owner, &OwnerProbe::With, std::move(work));
  }
  static Heard Taken(const ActorRef& owner) {
    Heard heard;
    With(owner, [&](Auth::UserSessionHelper&, Heard& owned) { heard = std::exchange(owned, Heard{}); });
    return heard;
  }
  static void LogIn(const ActorRef& owner, const ShareAccessList& shares = {}) {
    With(owner, [&](Auth::UserSessionHelper& helper, Heard&) {
      const Auth::LoggedInUser user = Alice();
      helper.BeforeLogin(user, nullptr);
      helper.AfterLogin(user, shares);
    });
  }
  static void LogOut(const ActorRef& owner) {
    With(owner, [](Auth::UserSessionHelper& helper, Heard&) {
      const Auth::LoggedInUser user = Alice();
      helper.Logout(&user);
    });
  }

  // The writer stores the keys and both clients synchronise; the reader's
  // store tells its observers while it applies the hub's changes.
  void Publish(const std::vector<Tuple>& keys) {
    On(writer_, [&] {
      auto batch = writer_.store->CreateWriteBatch();
      for (const Tuple& key : keys) {
        batch->Put(key, MetaStoreCommonTest::T("value"));
      }
      writer_.store->Commit(batch);
    });
    Sync(writer_);
    Sync(reader_);
  }
  void NoticeStaleMetadata() {
    Sync(reader_);
    CallExternal(0, reader_.actor, &ClientMetaStoreInternal::NotifyStaleMetadata);
  }
  CachedRange Registered(const TupleRange& range) {
    CachedRange found;
    On(reader_, [&] {
      found = reader_.cache->GetRegistry()->FindCoveringRange(
          BoxedRange(BoxedKey(BoxedIndex::App, Tuple(ConstTuple(range.start.GetRange()))),
                     BoxedKey(BoxedIndex::App, Tuple(ConstTuple(range.end.GetRange())))));
    });
    return found;
  }

  CacheClient& writer_;
  CacheClient& reader_;
  std::vector<ActorRef> owners_;
};

TEST_F(UserSessionHelperTest, ALoginWatchesTheRangeOutsideTheAccessIndexUntilTheLogout) {
  // A range that spans the access index, as the sessions of older formats
  // watch every principal record.
  const Tuple lower = Key({TupleElement(uint8_t{0x10})});
  const Tuple upper = Key({TupleElement(uint8_t{0x90})});
  const TupleRange range(lower.GetRange(), upper.GetRange());
  const ActorRef owner = MakeOwner("WideOwner", range);
  EXPECT_TRUE(Registered(range).IsEmpty());

  const ShareAccessList shares(1);
  With(owner, [&](Auth::UserSessionHelper& helper, Heard&) { helper.SetAccessObserver(owner); });
  LogIn(owner, shares);
  EXPECT_FALSE(Registered(range).IsEmpty()) << "the login loads the range into the cache";
  EXPECT_EQ(Registered(range).state, CacheRangeState::Floating) << "loaded, not pinned";

  struct Case {
    Tuple key;
    bool heard;
  };
  const std::vector<Case> cases = {
      {lower, true},
      {upper, true},
      {Key({TupleElement(uint8_t{0x20}), TupleElement(std::string("inside"))}), true},
      {Auth::MakeAccessIndexKey(Principal(1), FileId(20, 1)), false},
      {Key({TupleElement(uint8_t{0x91})}), false},
      {Key({TupleElement(uint8_t{0x05})}), false},
  };
  std::vector<Tuple> keys;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    keys.push_back(c.key);
    if (c.heard) {
      expected.push_back(c.key.ToString());
    }
  }
  Publish(keys);
  Heard heard = Taken(owner);
  std::sort(expected.begin(), expected.end());
  std::sort(heard.updatedKeys.begin(), heard.updatedKeys.end());
  EXPECT_EQ(heard.updatedKeys, expected);
  ASSERT_EQ(heard.shareLists.size(), 1u) << "the login hands the shares to the access observer";
  EXPECT_EQ(heard.shareLists[0].size(), 1u);

  NoticeStaleMetadata();
  EXPECT_EQ(Taken(owner).staleInvalidations, 1);

  LogCapture capture("WideOwner");
  LogOut(owner);
  EXPECT_EQ(capture.Count(5, "alice@example.com logged out."), 1) << capture.Joined();
  Publish({Key({TupleElement(uint8_t{0x20}), TupleElement(std::string("later"))})});
  NoticeStaleMetadata();
  heard = Taken(owner);
  EXPECT_TRUE(heard.updatedKeys.empty()) << heard.updatedKeys.front();
  EXPECT_EQ(heard.staleInvalidations, 0);

  // Nothing is left to end: a second logout sends nothing, and one without a
  // user logs nothing.
  capture.Clear();
  With(owner, [](Auth::UserSessionHelper& helper, Heard&) { helper.Logout(nullptr); });
  EXPECT_EQ(capture.Count("logged out"), 0) << capture.Joined();
}

TEST_F(UserSessionHelperTest, ThePinLoadsTheRangeAndPinsItHard) {
  const TupleRange range = RangeOf(Auth::AccessEntryKeyRange(kAccessFormat));
  const ActorRef owner = MakeOwner("PinOwner", range);
  With(owner, [](Auth::UserSessionHelper& helper, Heard&) { helper.PinKeyRange(); });
  const CachedRange pinned = Registered(range);
  ASSERT_FALSE(pinned.IsEmpty());
  EXPECT_EQ(pinned.state, CacheRangeState::HardPin);
  On(reader_, [&] { EXPECT_EQ(reader_.cache->GetPinnedRangeCount(), 1u); });

  // The pinned range stays watched from a login on: an access entry written
  // on the other client reaches the owner.
  LogIn(owner);
  const Tuple entry = Auth::MakeAccessEntryKey(kAccessFormat, Principal(2), FileId(20, 1));
  Publish({entry});
  EXPECT_EQ(Taken(owner).updatedKeys, std::vector<std::string>{entry.ToString()});
  LogOut(owner);
}

TEST_F(UserSessionHelperTest, AnOlderKeyStackSkipsTheCacheAndTheStaleNoticesButStillWatchesUpdates) {
  const TupleRange range = RangeOf(Auth::AccessEntryKeyRange(kAccessFormat));
  const ActorRef owner = MakeOwner("OldOwner", range, KelsumVersion::V3);
  LogIn(owner);
  With(owner, [](Auth::UserSessionHelper& helper, Heard&) {
    helper.FetchKeyRange();
    helper.PinKeyRange();
    EXPECT_FALSE(helper.UsesMetadataCache());
  });
  EXPECT_TRUE(Registered(range).IsEmpty()) << "nothing is fetched or pinned";
  NoticeStaleMetadata();
  EXPECT_EQ(Taken(owner).staleInvalidations, 0);
  LogOut(owner);
}

TEST_F(UserSessionHelperTest, ASecondLoginIsRefusedBeforeAnythingIsRegistered) {
  const TupleRange range = RangeOf(Auth::AccessEntryKeyRange(kAccessFormat));
  const ActorRef owner = MakeOwner("BusyOwner", range);
  With(owner, [](Auth::UserSessionHelper& helper, Heard&) {
    const Auth::LoggedInUser current = Alice();
    EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { helper.BeforeLogin(current, &current); }),
              "Already logged in: alice@example.com");
    const Thrown thrown = ThrownBy<InvalidStateException>([&] { helper.GetAccessObserver(); });
    EXPECT_EQ(thrown.message, "UserSessionActor was not completely initialized!");
    EXPECT_EQ(thrown.extras,
              std::vector<std::string>{"An access observer should be set before executing this operation!"});
  });
  EXPECT_TRUE(Registered(range).IsEmpty());
  NoticeStaleMetadata();
  EXPECT_EQ(Taken(owner).staleInvalidations, 0);
}

TEST_F(UserSessionHelperTest, ALoginWhoseFetchFailsKeepsNoStaleMetadataRegistration) {
  const TupleRange range = RangeOf(Auth::AccessEntryKeyRange(kAccessFormat));
  const ActorRef owner = MakeOwner("CutOffOwner", range);
  Sync(reader_);  // the synchronisation has begun: stale notices go out
  // The client's connection to the hub is reported down: the fetch cannot
  // reach the hub.
  const ActorRef proxy = hubClient_->System().GetActorRef("RemoteKeystore2");
  ASSERT_NE(proxy, nullptr);
  CallExternal(0, proxy, &HeartbeatObserver::OnHeartbeat, false);
  With(owner, [](Auth::UserSessionHelper& helper, Heard&) {
    const Auth::LoggedInUser user = Alice();
    EXPECT_THROW(helper.BeforeLogin(user, nullptr), TransportException);
  });
  CallExternal(0, proxy, &HeartbeatObserver::OnHeartbeat, true);
  NoticeStaleMetadata();
  EXPECT_EQ(Taken(owner).staleInvalidations, 0) << "the failed login's registration was undone";

  // The next login goes ahead and registers anew.
  LogIn(owner);
  NoticeStaleMetadata();
  EXPECT_EQ(Taken(owner).staleInvalidations, 1);
  LogOut(owner);
}

}  // namespace
