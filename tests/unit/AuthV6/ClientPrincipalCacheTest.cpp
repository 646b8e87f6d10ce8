// A client's principal cache over the principal service's actor, which holds
// the kelsum's principal records in a real metadata store: whole loads of
// every record or of the session user's login items, reads from the copy
// only, changes checked against the copy before anything is sent, written
// through and then applied, and the cases that leave the copy stale (a
// time-out, a lost connection, an invalidation during a load) or empty; a
// load that an invalidation or a logout overtook.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <Poco/Message.h>

#include "Actors/ActorCall.h"
#include "CallableTestSupport.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "DevSupport/DebugPointManager.h"
#include "FileSystem/Auth/V6/ClientPrincipalCache.h"
#include "LogCapture.h"
#include "PrincipalServiceActor.h"
#include "BoundedCall.h"
#include "PrincipalTestKelsum.h"
#include "TestDeadline.h"
#include "ThrownBy.h"

namespace {

using Auth::V6::ClientPrincipalCache;
using PrincipalTest::Id;
using PrincipalTest::MessageOf;
using PrincipalTest::PrincipalServiceActor;
using PrincipalTest::PrincipalTestKelsum;
using PrincipalTest::ServiceControl;
using State = ClientPrincipalCache::State;

// One service actor stands over the kelsum's real store, and each test puts one or more caches in
// front of it. The tests compare three things: what a cache holds, what the store holds, and how
// many requests reached the service. That last number tells an answer given from the copy from one
// that was fetched.
class ClientPrincipalCacheTest : public callable_test::SystemFixture {
 protected:
  // Alice is in the group and bob is not, so a load of alice's login items can be told from a full
  // load by whether bob is there.
  ClientPrincipalCacheTest() {
    service = system_.CreateActorOf(system_.GetDispatcher(), "PrincipalService",
                                    [this] { return new PrincipalServiceActor(kelsum.Principals()); });
    alice = kelsum.AddUser(1, "alice");
    bob = kelsum.AddUser(2, "bob");
    group = kelsum.AddGroup(3, "staff");
    kelsum.AddMember(alice, group);
  }
  // The service reads the kelsum, which goes before the system does.
  ~ClientPrincipalCacheTest() override { system_.StopActor(service, std::chrono::seconds(60)); }

  // Caches made in one test share the service and the store but nothing else, so two of them
  // behave like two clients.
  std::unique_ptr<ClientPrincipalCache> MakeCache() {
    return std::make_unique<ClientPrincipalCache>(service, kelsum.Helper());
  }
  // A full load adds two to this count and a load of login items one. The count runs on through a
  // test, so tests that loop over cases compare it with an earlier reading.
  int Calls() { return CallExternal(0, service, &ServiceControl::Calls); }

  /// "key=value" of every record the copy holds in the range.
  static std::vector<std::string> Copy(const ClientPrincipalCache& cache, const TupleRange& range) {
    // The iterator reads the cache's own records, so this never triggers a load and works in any
    // state, even when the copy is stale or empty.
    std::vector<std::string> records;
    for (auto it = cache.GetIterator(KeyRangeQuery(range, kNoSnapshotId)); it->IsValid(); it->MoveNext()) {
      records.push_back(PrincipalTest::Hex(it->GetKey()) + "=" + PrincipalTest::Hex(it->GetValue()));
    }
    return records;
  }
  std::vector<std::string> All(const ClientPrincipalCache& cache) {
    return Copy(cache, kelsum.Helper()->PrincipalKeyRangeAll());
  }
  /// The keys of the copy with each principal's name: what survives the
  /// metadata store writing a record in its own length form.
  std::vector<std::string> Keys(const ClientPrincipalCache& cache) {
    // Use this instead of All once a record was created through a cache: the copy and the store
    // may then differ in the bytes of a value though they mean the same.
    std::vector<std::string> keys;
    for (auto it = cache.GetIterator(KeyRangeQuery(kelsum.Helper()->PrincipalKeyRangeAll(), kNoSnapshotId));
         it->IsValid(); it->MoveNext()) {
      const bool principal = kelsum.Helper()->IsPrincipalKey(it->GetKey());
      keys.push_back(PrincipalTest::Hex(it->GetKey()) +
                     (principal ? " " + kelsum.Helper()->GetKeyFieldText1(it->GetValue()) : std::string()));
    }
    return keys;
  }
  std::vector<std::string> ServiceKeys() {
    std::vector<std::string> keys;
    // The first range holds the principals and the second the memberships. Listing them in this
    // order gives the same sequence as one pass over the cache's whole range, which lets the
    // vectors be compared directly.
    for (const TupleRange& range :
         {kelsum.Helper()->PrincipalKeyRangeKind1(), kelsum.Helper()->PrincipalKeyRangeKind3()}) {
      for (auto it = kelsum.Store().GetIterator(KeyRangeQuery(range, kNoSnapshotId)); it->IsValid();
           it->MoveNext()) {
        const bool principal = kelsum.Helper()->IsPrincipalKey(it->GetKey());
        keys.push_back(PrincipalTest::Hex(it->GetKey()) +
                       (principal ? " " + kelsum.Helper()->GetKeyFieldText1(it->GetValue()) : std::string()));
      }
    }
    return keys;
  }
  /// The service's principals and memberships, as a full load copies them.
  std::vector<std::string> ServiceRecords() {
    std::vector<std::string> records;
    // Whole values are compared here, which suits copies filled by a load, where the records come
    // from the store itself.
    for (const TupleRange& range :
         {kelsum.Helper()->PrincipalKeyRangeKind1(), kelsum.Helper()->PrincipalKeyRangeKind3()}) {
      for (auto it = kelsum.Store().GetIterator(KeyRangeQuery(range, kNoSnapshotId)); it->IsValid();
           it->MoveNext()) {
        records.push_back(PrincipalTest::Hex(it->GetKey()) + "=" + PrincipalTest::Hex(it->GetValue()));
      }
    }
    return records;
  }
  ActorRef Runner() {
    // The actor is made on first use and then reused for the later cases of a test.
    if (runner_ == nullptr) {
      runner_ = Make<callable_test::RunnerActor>("Runner");
    }
    return runner_;
  }
  bool Holds(const ClientPrincipalCache& cache, const boost::uuids::uuid& id) {
    // The key is both ends of the range, so the iterator is valid exactly when the copy has this
    // principal.
    const Tuple key = kelsum.Helper()->MakePrincipalKey(id);
    return cache.GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId))->IsValid();
  }
  /// A new user's record that is not in any store yet.
  std::pair<Tuple, Tuple> NewUser(uint8_t seed, const std::string& name) {
    // Nothing is stored here. The seed fixes the id, so a test can name the same user later as
    // Id(seed), and it must differ from the seeds 1 to 3 of the fixture unless a duplicate is
    // wanted.
    Auth::V6::PrincipalCryptoData crypto;
    crypto.publicKey = "public key of " + name;
    return {kelsum.Helper()->MakePrincipalKey(Id(seed)),
            kelsum.Helper()->MakePrincipalValue(name, crypto, Tuple(), Auth::PrincipalType::User, "orvik")};
  }

  // These members are destroyed before the base fixture that owns the actor system. The service is
  // given the kelsum's principals, so it has to be stopped in the destructor above, before they
  // go.
  PrincipalTestKelsum kelsum;
  ActorRef service;
  boost::uuids::uuid alice{};
  boost::uuids::uuid bob{};
  boost::uuids::uuid group{};
};

TEST_F(ClientPrincipalCacheTest, AFullLoadCopiesEveryPrincipalAndMembershipOnceAndNothingElse) {
  auto cache = MakeCache();
  EXPECT_EQ(cache->GetState(), State::Empty);
  RunInActor([&] { cache->EnsureLoaded(); });
  EXPECT_EQ(cache->GetState(), State::Loaded);
  // SCRAM records and login items stay on the service's side.
  EXPECT_EQ(All(*cache), ServiceRecords());
  // Three principals, alice, bob and staff, and the one membership of alice.
  EXPECT_EQ(Copy(*cache, kelsum.Helper()->PrincipalKeyRangeKind1()).size(), 3U);
  EXPECT_EQ(Copy(*cache, kelsum.Helper()->PrincipalKeyRangeKind3()).size(), 1U);
  EXPECT_EQ(Calls(), 2);

  // A loaded copy answers both calls without a request, because a full load includes what the
  // login items would bring. The state must not fall back to LoginItemsLoaded either.
  RunInActor([&] {
    cache->EnsureLoaded();
    cache->EnsureLoginItemsLoaded();
  });
  EXPECT_EQ(Calls(), 2);
  EXPECT_EQ(cache->GetState(), State::Loaded);
}

TEST_F(ClientPrincipalCacheTest, LoginItemsAreTheSessionUsersRecordsAndAFullLoadFollowsThem) {
  // The service decides whose login items it lists, so the session user has to be set before the
  // load.
  CallExternal(0, service, &ServiceControl::SetSessionUser, std::optional<boost::uuids::uuid>(alice));
  auto cache = MakeCache();
  RunInActor([&] { cache->EnsureLoginItemsLoaded(); });
  EXPECT_EQ(cache->GetState(), State::LoginItemsLoaded);
  EXPECT_TRUE(Holds(*cache, alice));
  EXPECT_TRUE(Holds(*cache, group));
  // Bob's absence is what tells this copy from a full one.
  EXPECT_FALSE(Holds(*cache, bob));
  EXPECT_EQ(Copy(*cache, kelsum.Helper()->MembershipKeyRangeOfUser(alice)).size(), 1U);
  EXPECT_EQ(Calls(), 1);

  RunInActor([&] { cache->EnsureLoginItemsLoaded(); });
  EXPECT_EQ(Calls(), 1);
  // Login items satisfy a repeated call for login items but not a call for everything, so this one
  // does go to the service and brings bob.
  RunInActor([&] { cache->EnsureLoaded(); });
  EXPECT_EQ(cache->GetState(), State::Loaded);
  EXPECT_TRUE(Holds(*cache, bob));
  EXPECT_EQ(All(*cache), ServiceRecords());
}

TEST_F(ClientPrincipalCacheTest, AnAnswerWithoutTheUsersRecordStillCountsAsLoaded) {
  // A session whose user has no record: nothing is put, and the login data
  // is what the service said it is.
  CallExternal(0, service, &ServiceControl::SetSessionUser, std::optional<boost::uuids::uuid>(Id(90)));
  auto cache = MakeCache();
  RunInActor([&] { cache->EnsureLoginItemsLoaded(); });
  // The state records that the service answered, not that records arrived, so an empty copy can
  // still count as loaded.
  EXPECT_EQ(cache->GetState(), State::LoginItemsLoaded);
  EXPECT_TRUE(All(*cache).empty());
}

TEST_F(ClientPrincipalCacheTest, ChangesNamingAbsentRecordsAreRefusedBeforeAnythingIsSent) {
  auto cache = MakeCache();
  // Alice and her membership do exist at the service. Only the check against the copy, which was
  // never loaded, can refuse these changes.
  const Tuple aliceKey = kelsum.Helper()->MakePrincipalKey(alice);
  const Tuple membership = kelsum.Helper()->MakeMembershipKey(alice, group);
  const Tuple value = BuildTuple({uint8_t{1}});
  const std::vector<std::string> before = kelsum.Records();
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"update", [&] { cache->UpdatePrincipal(ConstKeyValue(aliceKey, value), ConstKeyValue(), 7); }},
      {"delete", [&] { cache->DeletePrincipal(aliceKey, 7); }},
      {"add membership", [&] { cache->AddMembership(ConstKeyValue(membership, value), 7); }},
      {"remove membership", [&] { cache->RemoveMembership(membership, 7); }},
  };
  for (const Case& c : cases) {
    RunInActor([&] {
      // Searching backwards from position 0 can match only at the start, so this compares the
      // prefix and leaves the rest of the message open.
      EXPECT_EQ(MessageOf<UserException>(c.change).rfind("Expected principal to exist: ", 0), 0U) << c.name;
    });
    EXPECT_EQ(cache->GetState(), State::Empty) << c.name;
  }
  // Checked once after the loop, this covers all four changes.
  EXPECT_EQ(Calls(), 0);
  EXPECT_EQ(kelsum.Records(), before);
}

TEST_F(ClientPrincipalCacheTest, ACreationOnAnEmptyCopyLeavesTheDuplicateToTheServiceWhoseRefusalPassesOn) {
  auto cache = MakeCache();
  LogCapture log("ClientPrincipalCache");
  const Tuple aliceKey = kelsum.Helper()->MakePrincipalKey(alice);
  // A well-formed value is needed here, as this change is not stopped at the copy and reaches the
  // service.
  const Tuple value = NewUser(1, "alice").second;
  const std::vector<std::string> before = kelsum.Records();
  RunInActor([&] {
    EXPECT_EQ(MessageOf<UserException>([&] {
                cache->CreatePrincipal(ConstKeyValue(aliceKey, value), {}, 7);
              }).rfind("Expected principal to not exist: ", 0),
              0U);
  });
  // The one request shows that the refusal came from the service: an empty copy cannot know of the
  // duplicate.
  EXPECT_EQ(Calls(), 1);
  // A refusal is a definite answer, so the copy is neither changed nor invalidated, and nothing is
  // logged. Compare the lost answers in the test for time-outs and lost connections.
  EXPECT_EQ(cache->GetState(), State::Empty);
  EXPECT_TRUE(All(*cache).empty());
  EXPECT_EQ(kelsum.Records(), before);
  EXPECT_EQ(log.Count("Principal operation"), 0) << log.Joined();
}

TEST_F(ClientPrincipalCacheTest, ChangesAreWrittenThroughAndThenAppliedToTheCopy) {
  auto cache = MakeCache();
  RunInActor([&] { cache->EnsureLoaded(); });
  const auto carol = NewUser(4, "carol");
  const Tuple& carolKey = carol.first;
  const Tuple& carolValue = carol.second;
  ScramRecord scram;
  scram.storedKey = SecureString("derived key of carol");
  scram.salt = "salt";
  scram.iterations = 210000;
  // The SCRAM key uses the id that NewUser(4) gave carol; that shared id ties the record to her.
  const Tuple scramKey = kelsum.Helper()->MakeScramKey(Id(4));
  const Tuple scramValue = kelsum.Helper()->MakeScramValue(scram);
  const Tuple membership = kelsum.Helper()->MakeMembershipKey(Id(4), group);
  const Tuple membershipValue = kelsum.Helper()->MakeMembershipValue("group key for carol");

  RunInActor([&] {
    // The principal comes first: adding a membership is refused while the copy lacks the records
    // it names.
    cache->CreatePrincipal(ConstKeyValue(carolKey, carolValue), ConstKeyValue(scramKey, scramValue), 7);
    cache->AddMembership(ConstKeyValue(membership, membershipValue), 7);
  });
  // The SCRAM record went to the service only.
  EXPECT_TRUE(kelsum.Has(scramKey));
  EXPECT_TRUE(Copy(*cache, kelsum.Helper()->ScramKeyRangeAll()).empty());
  // Keys and names are compared, not whole values, since the store may have rewritten the new
  // records.
  EXPECT_EQ(Keys(*cache), ServiceKeys());
  EXPECT_EQ(cache->GetState(), State::Loaded);

  // A deletion takes the principal's memberships along on both sides.
  RunInActor([&] { cache->DeletePrincipal(carolKey, 7); });
  EXPECT_FALSE(Holds(*cache, Id(4)));
  EXPECT_FALSE(kelsum.Has(membership));
  EXPECT_FALSE(kelsum.Has(scramKey));
  EXPECT_EQ(Keys(*cache), ServiceKeys());
  // Two requests for the load, then one each for the creation, the membership and the deletion.
  // Removing the membership and the SCRAM record along with carol costs no request of its own.
  EXPECT_EQ(Calls(), 5);
}

TEST_F(ClientPrincipalCacheTest, AChangeWhoseAnswerIsLostInvalidatesTheCopyAndPassesTheFailureOn) {
  struct Case {
    const char* name;
    std::function<void()> failure;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"time-out", [] { ORVIK_THROW(TimeoutException("I/O timeout.")); }, "Principal operation timed out: "},
      {"lost connection", [] { ORVIK_THROW(TransportException("Connection lost.")); },
       "Principal operation failed because of lost connection: "},
  };
  for (const Case& c : cases) {
    // Each case starts with a fresh, loaded cache, so the invalidation seen below comes from its
    // own failure.
    auto cache = MakeCache();
    RunInActor([&] { cache->EnsureLoaded(); });
    const std::vector<std::string> copy = All(*cache);
    const auto dave = NewUser(5, "dave");
    const Tuple& key = dave.first;
    const Tuple& value = dave.second;
    // The failure is armed after the load, so that the creation is the request it hits.
    CallExternal(0, service, &ServiceControl::FailNext, c.failure);
    LogCapture log("ClientPrincipalCache");
    RunInActor([&] {
      // The expected exception type is a template argument and cannot be a field of the table,
      // hence the branch.
      if (std::string(c.name) == "time-out") {
        EXPECT_EQ(MessageOf<TimeoutException>([&] { cache->CreatePrincipal(ConstKeyValue(key, value), {}, 7); }),
                  "I/O timeout.");
      } else {
        EXPECT_EQ(MessageOf<TransportException>([&] { cache->CreatePrincipal(ConstKeyValue(key, value), {}, 7); }),
                  "Connection lost.");
      }
    });
    // After a lost answer the client cannot tell whether the change took effect. The copy is
    // therefore marked for reloading but keeps its old records, without dave.
    EXPECT_EQ(cache->GetState(), State::Invalidated) << c.name;
    EXPECT_EQ(All(*cache), copy) << c.name;
    EXPECT_EQ(log.Count(Poco::Message::PRIO_ERROR, c.line), 1) << log.Joined();
    // The first count looks for the right text at error level; this one shows that no second line
    // was written at any level.
    EXPECT_EQ(log.Count("Principal operation"), 1) << log.Joined();
    // The next load takes the service's view.
    const int calls = Calls();
    RunInActor([&] { cache->EnsureLoaded(); });
    // An invalidated copy is loaded whole again, which takes the two requests of a full load.
    EXPECT_EQ(Calls(), calls + 2) << c.name;
    EXPECT_EQ(cache->GetState(), State::Loaded) << c.name;
  }
}

TEST_F(ClientPrincipalCacheTest, AnInvalidationDuringALoadForcesTheNextLoad) {
  auto cache = MakeCache();
  // The service keeps back the answer to the membership listing, which holds the load half done
  // until Release.
  CallExternal(0, service, &ServiceControl::HoldMemberships);
  std::future<void> load = MakeExternalCall(0, Runner(), &callable_test::Runner::Run,
                                            std::function<void()>([&] { cache->EnsureLoaded(); }));
  // The invalidation must not run before the request is parked, or it would come ahead of the load
  // and not during it.
  while (CallExternal(0, service, &ServiceControl::Parked) < 1) {
  }
  // The owner's actor runs the invalidation while the load waits there.
  RunInActor([&] {
    EXPECT_EQ(cache->GetState(), State::Loading);
    cache->Invalidate();
  });
  CallExternal(0, service, &ServiceControl::Release);
  // This waits for the load and would rethrow its failure: an overtaken load still ends normally
  // for its caller.
  load.get();
  // The load put its records into the copy but did not overwrite the mark set meanwhile, so the
  // next call loads again. That makes two full loads of two requests each.
  EXPECT_EQ(cache->GetState(), State::Invalidated);
  EXPECT_EQ(All(*cache), ServiceRecords());
  RunInActor([&] { cache->EnsureLoaded(); });
  EXPECT_EQ(Calls(), 4);
  EXPECT_EQ(cache->GetState(), State::Loaded);
}

// A load whose listing an invalidation overtook (alice left the group while
// its answer was on the way) must not mark that listing loaded, nor put it
// over the copy of a later load that lists at least as much.
TEST_F(ClientPrincipalCacheTest, ALoadThatAnInvalidationOvertookNeitherMarksTheCopyLoadedNorUndoesALaterLoad) {
  CallExternal(0, service, &ServiceControl::SetSessionUser, std::optional<boost::uuids::uuid>(alice));
  struct Case {
    const char* name;
    bool heldIsFull;
    bool laterIsFull;
    State afterHeld;
  };
  // The last column follows from what the later load covers. If it lists at least as much as the
  // held one, its state stands. After "full, then login items" the copy cannot count as fully
  // loaded, and it ends up invalidated.
  const std::vector<Case> cases = {
      {"full, then full", true, true, State::Loaded},
      {"login items, then login items", false, false, State::LoginItemsLoaded},
      {"full, then login items", true, false, State::Invalidated},
      {"login items, then full", false, true, State::Loaded},
  };
  const Tuple membership = kelsum.Helper()->MakeMembershipKey(alice, group);
  const auto ensure = [](ClientPrincipalCache& cache, bool full) {
    if (full) {
      cache.EnsureLoaded();
    } else {
      cache.EnsureLoginItemsLoaded();
    }
  };
  for (const Case& c : cases) {
    // The previous case took alice out of the group, so she is put back before the next cache
    // loads.
    kelsum.AddMember(alice, group);
    auto cache = MakeCache();
    CallExternal(0, service, c.heldIsFull ? &ServiceControl::HoldMemberships : &ServiceControl::HoldLoginItems);
    // Waiting for a number above this reading makes sure that the request parked is the one of
    // this case.
    const int parked = CallExternal(0, service, &ServiceControl::Parked);
    std::future<void> held = MakeExternalCall(0, Runner(), &callable_test::Runner::Run,
                                              std::function<void()>([&] { ensure(*cache, c.heldIsFull); }));
    ASSERT_TRUE(test_support::PollFor([&] { return CallExternal(0, service, &ServiceControl::Parked) > parked; }))
        << c.name;
    // The removal goes directly to the store's side, past the cache, while the held answer still
    // lists the membership.
    kelsum.Principals().RemoveMembership(membership, 7);
    // This load runs to its end while the first is still parked, so it brings the newer records
    // before the old answer arrives.
    RunInActor([&] {
      cache->Invalidate();
      ensure(*cache, c.laterIsFull);
    });
    EXPECT_TRUE(Copy(*cache, kelsum.Helper()->MembershipKeyRangeOfUser(alice)).empty()) << c.name;
    CallExternal(0, service, &ServiceControl::Release);
    test_support::FinishCall(
        std::move(held), "The held load", "its answer", [&] { return true; }, __FILE__, __LINE__);
    EXPECT_EQ(cache->GetState(), c.afterHeld) << c.name;
    // What the held load's caller would do next sees alice out of the group.
    RunInActor([&] { ensure(*cache, c.heldIsFull); });
    EXPECT_TRUE(Copy(*cache, kelsum.Helper()->MembershipKeyRangeOfUser(alice)).empty()) << c.name;
    EXPECT_TRUE(Holds(*cache, alice)) << c.name;
  }
}

// A logout ends the session a load under way lists for: the load fails, the
// copy stays empty, and the next session's first call lists its own records
// (whether its load ends before the old one or after).
TEST_F(ClientPrincipalCacheTest, ALoadUnderWayAtAClearFailsAndLeavesTheNextSessionItsOwnRecords) {
  struct Case {
    const char* name;
    bool full;
    bool nextSessionFirst;
  };
  const std::vector<Case> cases = {
      {"full", true, false},
      {"login items", false, false},
      {"full, the next session loaded first", true, true},
      {"login items, the next session loaded first", false, true},
  };
  for (const Case& c : cases) {
    // The previous case ended with bob as the session user, so alice is set again before the old
    // session's load starts.
    CallExternal(0, service, &ServiceControl::SetSessionUser, std::optional<boost::uuids::uuid>(alice));
    auto cache = MakeCache();
    CallExternal(0, service, c.full ? &ServiceControl::HoldMemberships : &ServiceControl::HoldLoginItems);
    const int parked = CallExternal(0, service, &ServiceControl::Parked);
    // The runner's actor writes this and the test reads it only after FinishCall, when the held
    // call is over.
    std::string failure;
    std::future<void> held = MakeExternalCall(0, Runner(), &callable_test::Runner::Run, std::function<void()>([&] {
                                                failure = MessageOf<LoggedOutUserException>([&] {
                                                  if (c.full) {
                                                    cache->EnsureLoaded();
                                                  } else {
                                                    cache->EnsureLoginItemsLoaded();
                                                  }
                                                });
                                              }));
    ASSERT_TRUE(test_support::PollFor([&] { return CallExternal(0, service, &ServiceControl::Parked) > parked; }))
        << c.name;
    // The clear comes while the answer is still kept back, so the load finds its session gone when
    // it resumes.
    RunInActor([&] { cache->Clear(); });
    CallExternal(0, service, &ServiceControl::SetSessionUser, std::optional<boost::uuids::uuid>(bob));
    // With this, bob's records are already in the copy when the answer for alice's session
    // arrives; without it, the copy is still empty then.
    if (c.nextSessionFirst) {
      RunInActor([&] { cache->EnsureLoginItemsLoaded(); });
    }
    CallExternal(0, service, &ServiceControl::Release);
    test_support::FinishCall(
        std::move(held), "The held load", "its answer", [&] { return true; }, __FILE__, __LINE__);
    EXPECT_EQ(failure, "There's no logged in user!") << c.name;
    EXPECT_FALSE(Holds(*cache, alice)) << c.name;
    // The failed load leaves the state as it found it: that of bob's load if there was one,
    // otherwise Empty and not Loading.
    EXPECT_EQ(cache->GetState(), c.nextSessionFirst ? State::LoginItemsLoaded : State::Empty) << c.name;
    const int calls = Calls();
    RunInActor([&] { cache->EnsureLoginItemsLoaded(); });
    // If bob's session loaded first, its copy still counts and no request is sent. Otherwise this
    // is its first load and takes one.
    EXPECT_EQ(Calls(), calls + (c.nextSessionFirst ? 0 : 1)) << c.name;
    EXPECT_TRUE(Holds(*cache, bob)) << c.name;
    EXPECT_FALSE(Holds(*cache, alice)) << c.name;
  }
}

TEST_F(ClientPrincipalCacheTest, AFailedLoadKeepsTheOldCopyAndLoadsAgainNextTime) {
  auto cache = MakeCache();
  RunInActor([&] { cache->EnsureLoaded(); });
  const std::vector<std::string> copy = All(*cache);
  cache->Invalidate();
  // Erin is added behind the cache's back, so finding her at the end proves that the last load
  // really fetched.
  kelsum.AddUser(6, "erin");
  CallExternal(0, service, &ServiceControl::FailNext,
               std::function<void()>([] { ORVIK_THROW(UserException("Refused by the service")); }));
  RunInActor([&] { EXPECT_EQ(MessageOf<UserException>([&] { cache->EnsureLoaded(); }), "Refused by the service"); });
  // A failed load stays in Loading with the old records in place. That state does not count as
  // loaded, so the next call starts over and does not wait for a load that has ended.
  EXPECT_EQ(cache->GetState(), State::Loading);
  EXPECT_EQ(All(*cache), copy);
  RunInActor([&] { cache->EnsureLoaded(); });
  EXPECT_EQ(cache->GetState(), State::Loaded);
  EXPECT_TRUE(Holds(*cache, Id(6)));
}

TEST_F(ClientPrincipalCacheTest, TheLoginItemsDebugPointTimesOutWithoutAskingTheService) {
  auto cache = MakeCache();
  RunInActor([&] { cache->EnsureLoaded(); });
  const std::vector<std::string> copy = All(*cache);
  // Without this the loaded copy would answer the call, and the debug point would not be reached.
  cache->Invalidate();
  DebugPointManager::Enable();
  DebugPointManager::Instance().GetControl()->SetCondition("TimeoutListLoginItems", 1);
  const int calls = Calls();
  RunInActor(
      [&] { EXPECT_EQ(MessageOf<TimeoutException>([&] { cache->EnsureLoginItemsLoaded(); }), "I/O timeout."); });
  // The time-out is raised before any request. The state has already moved to Loading by then, as
  // after a failure that came from the service.
  EXPECT_EQ(Calls(), calls);
  EXPECT_EQ(cache->GetState(), State::Loading);
  EXPECT_EQ(All(*cache), copy);
}

TEST_F(ClientPrincipalCacheTest, ClearEmptiesTheCopyWithoutAskingTheService) {
  auto cache = MakeCache();
  RunInActor([&] { cache->EnsureLoaded(); });
  // Clear and Invalidate change only local state and may be called from outside an actor, unlike
  // the loads and the changes.
  cache->Clear();
  EXPECT_EQ(cache->GetState(), State::Empty);
  EXPECT_TRUE(All(*cache).empty());
  // Both requests belong to the load above.
  EXPECT_EQ(Calls(), 2);
}

TEST_F(ClientPrincipalCacheTest, ASecondClientSeesAPrincipalTheFirstCreatedOnceItsCopyIsInvalidated) {
  auto first = MakeCache();
  auto second = MakeCache();
  RunInActor([&] {
    first->EnsureLoaded();
    second->EnsureLoaded();
  });
  const auto frank = NewUser(7, "frank");
  const Tuple& key = frank.first;
  const Tuple& value = frank.second;
  // The creation is applied to the first cache only; the service gets the record but the second
  // cache is not told.
  RunInActor([&] { first->CreatePrincipal(ConstKeyValue(key, value), {}, 7); });
  EXPECT_TRUE(Holds(*first, Id(7)));
  // Reads never reach the service: the second copy is stale until its owner
  // hears of the change.
  EXPECT_FALSE(Holds(*second, Id(7)));
  second->Invalidate();
  RunInActor([&] { second->EnsureLoaded(); });
  EXPECT_TRUE(Holds(*second, Id(7)));
  // One copy was changed in place and the other loaded anew, and both must end up with the same
  // records as the store.
  EXPECT_EQ(Keys(*second), Keys(*first));
  EXPECT_EQ(Keys(*second), ServiceKeys());
}

TEST_F(ClientPrincipalCacheTest, CallsFromOutsideAnActorFailBeforeAnythingIsSent) {
  auto cache = MakeCache();
  // Loads and changes call the service's actor and need an actor of their own to call from;
  // RunInActor provides it in the other tests.
  EXPECT_TRUE(ThrownBy<InternalErrorException>([&] { cache->EnsureLoaded(); }).thrown);
  const auto gina = NewUser(8, "gina");
  const Tuple& key = gina.first;
  const Tuple& value = gina.second;
  EXPECT_TRUE(
      ThrownBy<InternalErrorException>([&] { cache->CreatePrincipal(ConstKeyValue(key, value), {}, 7); }).thrown);
  // The count and the store together show that the calls failed before a request went out, not on
  // the way back.
  EXPECT_EQ(Calls(), 0);
  EXPECT_FALSE(kelsum.Has(key));
}

}  // namespace
