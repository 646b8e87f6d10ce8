// The common principal manager's lookups and listings over a kelsum's
// principal records in a real metadata store: matching by key, id, name and
// filter, memberships both ways, the sorted listings with their related
// principals, and the trace lines and profilers of its operations.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <Poco/Message.h>
#include <boost/uuid/uuid_io.hpp>

#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "FileSystem/Auth/V6/CommonPrincipalManager.h"
#include "LogCapture.h"
#include "PrincipalTestKelsum.h"
#include "ThrownBy.h"

namespace {

using Auth::PrincipalKey;
using Auth::PrincipalType;
using Auth::V6::CommonPrincipalManager;
using Auth::V6::kAnyPrincipalType;
using PrincipalTest::CountingPrincipalStore;
using PrincipalTest::Id;
using PrincipalTest::MessageOf;
using PrincipalTest::PrincipalTestKelsum;

// Gives each test a kelsum whose records the test writes directly, and a manager that reads them
// back through a counting adapter. The members build on one another in the order they are
// declared: the adapter wraps the kelsum's principals and the manager takes the kelsum's helper.
// They are destroyed in reverse, so the manager goes before the adapter and the store behind it.
class CommonPrincipalManagerTest : public testing::Test {
 protected:
  // The manager is handed the adapter's address, so the adapter has to be declared before the
  // manager to outlive it.
  CommonPrincipalManagerTest() { manager.SetKeyStoreAdapter(&counting); }

  // Reads the name out of the value the iterator stands on. The iterator must be valid, so callers
  // check IsValid() first, with an ASSERT where nothing else guards the read.
  std::string NameAt(CommonPrincipalManager::TupleIterator& iterator) {
    return kelsum.Helper()->GetKeyFieldText1(iterator.GetValue());
  }

  PrincipalTestKelsum kelsum;
  CountingPrincipalStore counting{kelsum.Principals()};
  CommonPrincipalManager manager{kelsum.Helper(), 7, KelsumVersion::V6};
};

// Three users and one group are enough to vary one part of the key at a time, with names in and
// outside ASCII and three different providers.
TEST_F(CommonPrincipalManagerTest, FindsByKeyIgnoringCaseOfNameAndProviderButNotOfType) {
  kelsum.AddUser(1, "alice");
  kelsum.AddGroup(2, "staff");
  kelsum.AddUser(3, "carol", "okta");
  kelsum.AddUser(4, "\xC3\x89mile", "azure");  // Émile

  struct Case {
    PrincipalKey key;
    const char* found;  // nullptr: none
  };
  // Letter case is folded beyond ASCII, so éMILE finds Émile, but accents count: "emile" finds
  // nothing. Neither does a name cut one letter short. A wrong type or provider also misses, as
  // alice does as a group or under okta, while kAnyPrincipalType lets the type through and still
  // compares name and provider.
  const std::vector<Case> cases = {
      {{"Alice", "orvik", PrincipalType::User}, "alice"},
      {{"ALICE", "ORVIK", PrincipalType::User}, "alice"},
      {{"alice", "orvik", PrincipalType::Group}, nullptr},
      {{"alice", "okta", PrincipalType::User}, nullptr},
      {{"alice", "orvik", kAnyPrincipalType}, "alice"},
      {{"staff", "orvik", PrincipalType::User}, nullptr},
      {{"Staff", "orvik", PrincipalType::Group}, "staff"},
      {{"carol", "Okta", PrincipalType::User}, "carol"},
      {{"\xC3\xA9MILE", "Azure", PrincipalType::User}, "\xC3\x89mile"},  // éMILE
      {{"emile", "azure", PrincipalType::User}, nullptr},
      {{"\xC3\x89mil", "azure", PrincipalType::User}, nullptr},
  };
  for (const Case& c : cases) {
    auto found = manager.FindPrincipal(c.key);
    // An ASSERT, because the name is read from the iterator right after. The provider is written
    // beside the key so that rows such as alice under orvik and alice under okta can be told
    // apart.
    ASSERT_EQ(found->IsValid(), c.found != nullptr) << Auth::DescribePrincipalKey(c.key) << "/" << c.key.provider;
    if (c.found != nullptr) {
      EXPECT_EQ(NameAt(*found), c.found);
    }
  }

  EXPECT_EQ(MessageOf<UserException>([&] {
              manager.FindPrincipalRequired({"alice", "orvik", PrincipalType::Group});
            }),
            "alice [group] does not exist");
  // The conflict lookup takes a bare name, with neither type nor provider, so "STAFF" runs into
  // the group staff.
  auto conflict = manager.FindPrincipalConflict("STAFF");
  ASSERT_TRUE(conflict->IsValid());
  EXPECT_EQ(NameAt(*conflict), "staff");
  // One letter short and one letter too many both miss: the whole name must match, not a beginning
  // of it.
  EXPECT_FALSE(manager.FindPrincipalConflict("staf")->IsValid());
  EXPECT_FALSE(manager.FindPrincipalConflict("staffs")->IsValid());
  EXPECT_TRUE(manager.FindPrincipalConflict("\xC3\xA9mile")->IsValid());

  // The predicate is given the stored value and decides alone. Carol is the one okta principal
  // here, so the result does not depend on the order in which records are visited.
  auto byPredicate = manager.FindPrincipal(
      [&](const ConstTuple& value) { return kelsum.Helper()->GetPrincipalProvider(value) == "okta"; });
  ASSERT_TRUE(byPredicate->IsValid());
  EXPECT_EQ(NameAt(*byPredicate), "carol");
}

TEST_F(CommonPrincipalManagerTest, FindsByIdExactly) {
  kelsum.AddUser(1, "alice");
  boost::uuids::uuid neighbour = Id(1);
  // Flips the lowest bit of the last byte, giving an id that differs from alice's in a single bit.
  // A lookup that compared less than the full id, or settled for the nearest key, would return
  // alice for it.
  neighbour.data[15] ^= 1;

  auto found = manager.FindPrincipalById(Id(1));
  ASSERT_TRUE(found->IsValid());
  EXPECT_EQ(NameAt(*found), "alice");
  // Stepping past the hit must end the iteration: the lookup covers one record and does not run on
  // into whatever follows it.
  found->MoveNext();
  EXPECT_FALSE(found->IsValid());
  EXPECT_FALSE(manager.FindPrincipalById(neighbour)->IsValid());
  EXPECT_EQ(MessageOf<UserException>([&] { manager.FindPrincipalRequiredById(neighbour); }),
            "Invalid principal id: " + boost::uuids::to_string(neighbour));
}

TEST_F(CommonPrincipalManagerTest, FindAllPrincipalsFiltersWhatIsGiven) {
  kelsum.AddUser(1, "alice");
  kelsum.AddGroup(2, "Alice-team");
  kelsum.AddUser(3, "bob", "azure");
  kelsum.AddGroup(4, "ops", "azure");

  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> provider;
    PrincipalType type;
    std::vector<std::string> names;
  };
  // The expected names stand in ascending id order, 1 to 4, and the comparison is sensitive to
  // order. "ALICE" brings alice but not Alice-team, so names match whole and ignoring case. In the
  // last row bob exists, but under azure, so asking for him under orvik gives an empty list and no
  // exception.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, kAnyPrincipalType, {"alice", "Alice-team", "bob", "ops"}},
      {std::nullopt, std::nullopt, PrincipalType::Group, {"Alice-team", "ops"}},
      {std::nullopt, std::string("AZURE"), kAnyPrincipalType, {"bob", "ops"}},
      {std::string("ALICE"), std::nullopt, kAnyPrincipalType, {"alice"}},
      {std::string("bob"), std::string("orvik"), PrincipalType::User, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const Auth::V6::PrincipalCryptoRecord& record : manager.FindAllPrincipals(c.name, c.provider, c.type)) {
      names.push_back(record.key.name);
      // The key text contains the principal's name, so a record that paired one principal's name
      // with another's keys would fail here.
      EXPECT_EQ(record.crypto.publicKey, "public key of " + record.key.name);
    }
    EXPECT_EQ(names, c.names) << c.name.value_or("-") << "/" << c.provider.value_or("-");
  }
  const auto bob = manager.FindAllPrincipals(std::string("bob"), std::nullopt, PrincipalType::User);
  // Must be an ASSERT: the next checks index the first element.
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(bob[0].id, Id(3));
  EXPECT_EQ(bob[0].key.provider, "azure");
}

// Alice is in both groups and bob in one, so each direction has a list of two and a list of one to
// tell apart.
TEST_F(CommonPrincipalManagerTest, MembershipsAreReadBothWays) {
  const auto alice = kelsum.AddUser(1, "alice");
  const auto bob = kelsum.AddUser(2, "bob");
  const auto staff = kelsum.AddGroup(0x40, "staff");
  const auto ops = kelsum.AddGroup(0x50, "ops");
  kelsum.AddMember(alice, staff);
  kelsum.AddMember(alice, ops);
  kelsum.AddMember(bob, ops);

  const auto groups = manager.GetGroupIds();
  // at() throws when an id has no entry, so a missing user fails the test instead of reading as an
  // empty list. The ids inside a list are compared in order, here staff (0x40) before ops (0x50).
  EXPECT_EQ(groups.at(alice), (std::vector<boost::uuids::uuid>{staff, ops}));
  EXPECT_EQ(groups.at(bob), (std::vector<boost::uuids::uuid>{ops}));
  const auto members = manager.GetUserIds();
  EXPECT_EQ(members.at(ops), (std::vector<boost::uuids::uuid>{alice, bob}));
  EXPECT_EQ(members.at(staff), (std::vector<boost::uuids::uuid>{alice}));
  EXPECT_EQ(manager.GetGroupIds(alice), (std::vector<boost::uuids::uuid>{staff, ops}));
  // An id that is no member of anything gives an empty list, not an exception, even though staff
  // itself has a member.
  EXPECT_TRUE(manager.GetGroupIds(staff).empty());
  EXPECT_TRUE(manager.IsUserMemberOfGroup(bob, ops));
  EXPECT_FALSE(manager.IsUserMemberOfGroup(bob, staff));
  // Both ids exist, but no membership joins them, and being a group with members does not make
  // staff a member of ops.
  EXPECT_FALSE(manager.IsUserMemberOfGroup(staff, ops));
}

// Flattens a listing into one string per principal, such as "azure:ops(Zed;)", or "orvik:Empty()"
// when nothing is related. The order of the list and of the related principals is kept, so
// comparing the strings checks the sorting at both levels.
std::vector<std::string> Names(const Auth::V6::PrincipalInfoList& list) {
  std::vector<std::string> names;
  for (const Auth::V6::PrincipalInfo& info : list) {
    std::string entry = info.record.provider + ":" + info.record.name + "(";
    for (const Auth::V6::PrincipalRecord& related : info.related) {
      entry += related.name + ";";
    }
    names.push_back(entry + ")");
  }
  return names;
}

TEST_F(CommonPrincipalManagerTest, ListingsAreSortedByProviderThenNameWithTheirRelatedPrincipals) {
  // The ids run against the expected order: b has id 1 and A has id 2, yet A must come first,
  // among the users as well as inside staff(A;b;). Zed comes before both because azure sorts
  // before orvik, whatever the names are.
  const auto b = kelsum.AddUser(1, "b");
  const auto a = kelsum.AddUser(2, "A");
  const auto zed = kelsum.AddUser(3, "Zed", "azure");
  const auto staff = kelsum.AddGroup(0x40, "staff");
  const auto empty = kelsum.AddGroup(0x50, "Empty");
  const auto ops = kelsum.AddGroup(0x60, "ops", "azure");
  kelsum.AddMember(b, staff);
  kelsum.AddMember(a, staff);
  kelsum.AddMember(zed, ops);
  // The id is not needed again. The group stays without members on purpose of the check below,
  // which expects it listed with empty parentheses rather than dropped.
  static_cast<void>(empty);

  EXPECT_EQ(Names(manager.ListPrincipalsInfo(PrincipalType::User)),
            (std::vector<std::string>{"azure:Zed(ops;)", "orvik:A(staff;)", "orvik:b(staff;)"}));
  EXPECT_EQ(Names(manager.ListPrincipalsInfo(PrincipalType::Group)),
            (std::vector<std::string>{"azure:ops(Zed;)", "orvik:Empty()", "orvik:staff(A;b;)"}));
  // The listing needs one definite type: the wildcard gives an empty list here, unlike in
  // FindAllPrincipals, where it means both types.
  EXPECT_TRUE(manager.ListPrincipalsInfo(kAnyPrincipalType).empty());
}

TEST_F(CommonPrincipalManagerTest, SingleSignOnPrincipalsSortAfterOwnOnesAndCarryTheirProfile) {
  kelsum.AddUser(1, "zoe");
  Auth::V6::PrincipalProfile profile;
  profile.externalId = "ext-7";
  // The profile is encoded first and then embedded in the principal's value. Writing the record
  // directly keeps the manager's creation checks out of this test, which is about reading.
  Tuple encoded;
  kelsum.Helper()->EncodeProfile(profile, encoded);
  kelsum.Put(kelsum.Helper()->MakePrincipalKey(Id(2)),
             kelsum.Helper()->MakeSsoPrincipalValue("adam", encoded, PrincipalType::User, "sso"));

  const auto users = manager.ListPrincipalsInfo(PrincipalType::User);
  // By name alone adam would come first. The provider decides before the name, and "orvik" sorts
  // before "sso". The indexes used below rely on this order.
  EXPECT_EQ(Names(users), (std::vector<std::string>{"orvik:zoe()", "sso:adam()"}));
  EXPECT_EQ(users[1].record.profile.externalId, std::optional<std::string>("ext-7"));
  EXPECT_FALSE(users[1].record.isAdmin);
  EXPECT_FALSE(users[0].record.profile.externalId.has_value());
  EXPECT_EQ(users[1].record.id, Id(2));
}

TEST_F(CommonPrincipalManagerTest, AMembershipNamingAMissingPrincipalIsLeftOutAndWarnedOf) {
  const auto staff = kelsum.AddGroup(0x40, "staff");
  const auto alice = kelsum.AddUser(1, "alice");
  kelsum.AddMember(alice, staff);
  // Left behind by a writer that did not remove it with its user.
  const boost::uuids::uuid gone = Id(9);
  // The membership names id 9, for which no principal record exists, so resolving the members of
  // staff meets one id that leads to alice and one that leads nowhere.
  kelsum.Put(kelsum.Helper()->MakeMembershipKey(gone, staff), kelsum.Helper()->MakeMembershipValue("k"));

  LogCapture log;
  EXPECT_EQ(Names(manager.ListPrincipalsInfo(PrincipalType::Group)),
            (std::vector<std::string>{"orvik:staff(alice;)"}));
  EXPECT_EQ(log.Count(Poco::Message::PRIO_WARNING, "Related principal not found: " + boost::uuids::to_string(gone)),
            1);
  // The warning is not remembered between calls: a second listing warns again, which brings the
  // count from one to two.
  manager.ListPrincipalsInfo(PrincipalType::Group);
  EXPECT_EQ(log.Count("Related principal not found: "), 2);
}

TEST_F(CommonPrincipalManagerTest, TracesEntryAndExitOnlyAtTraceLevelAndProfilesOnlyWhenProfiling) {
  kelsum.AddUser(1, "alice");
  LogCapture log;
  {
    // The level is held by a scoped object in a block of its own, so it covers just this call and
    // not the trace-level part below.
    ScopedRootLevel debug(Poco::Message::PRIO_DEBUG);
    manager.GetUserIds();
  }
  EXPECT_EQ(log.Count("GetUserIds"), 0);

  std::vector<std::string> lines;
  {
    ScopedRootLevel trace(Poco::Message::PRIO_TRACE);
    manager.GetUserIds();
    manager.GetUserIds();
    manager.GetGroupIds(Id(1));
    // A call that throws must still write its exit line, so the test needs one failing operation
    // beside the successful ones.
    EXPECT_THROW(manager.DeleteUser({"nobody", "orvik", PrincipalType::User}), UserException);
  }
  // Matches a full line such as "V6::CommonPrincipalManager::GetUserIds[5]() entered", and the
  // exit pattern one such as "V6::CommonPrincipalManager::GetUserIds[5] exited (0 ms).". The
  // number in brackets is captured to compare the calls; the milliseconds vary from run to run and
  // are matched as digits only.
  const std::regex entered(R"(V6::CommonPrincipalManager::GetUserIds\[(\d+)\]\(\) entered)");
  const std::regex exited(R"(V6::CommonPrincipalManager::GetUserIds\[(\d+)\] exited \(\d+ ms\)\.)");
  std::vector<int> enteredNumbers;
  int exits = 0;
  for (const std::string& line : log.Matching("GetUserIds")) {
    std::smatch match;
    if (std::regex_match(line, match, entered)) {
      enteredNumbers.push_back(std::stoi(match[1]));
    } else {
      // A line that is no entry has to be a normal exit, so an unexpected wording shows up here
      // with its text.
      EXPECT_TRUE(std::regex_match(line, exited)) << line;
      ++exits;
    }
  }
  ASSERT_EQ(enteredNumbers.size(), 2u);
  // The two calls were made one after the other, so their numbers must be neighbours, for instance
  // 5 and 6. That is what lets a reader pair an entry with its exit.
  EXPECT_EQ(enteredNumbers[1], enteredNumbers[0] + 1);
  EXPECT_EQ(exits, 2);
  EXPECT_EQ(log.Matching("GetGroupIds[").size(), 2u);
  EXPECT_EQ(log.Count("V6::CommonPrincipalManager::GetGroupIds["), 2);
  // The entry line shows the argument between the parentheses, where GetUserIds, which takes none,
  // leaves them empty.
  EXPECT_GE(log.Count("(" + boost::uuids::to_string(Id(1)) + ") entered"), 1);
  // One entry and one exit. The exit is the line that ends in "with an exception.", and none of
  // the other calls may produce such a line.
  EXPECT_EQ(log.Count("V6::CommonPrincipalManager::DeleteUser["), 2);
  EXPECT_EQ(log.Count("ms) with an exception."), 1);

  // The profiler is looked up by the full name with its leading namespace, while the trace lines
  // start at V6. The registry is shared by the whole process and other tests may already have
  // counted, so the checks compare with the count found here and not with zero.
  Profiler& profiler = ProfilerRegistry::Instance().GetProfiler("Auth::V6::CommonPrincipalManager::GetUserIds");
  const uint64_t before = profiler.GetCount();
  manager.GetUserIds();
  EXPECT_EQ(profiler.GetCount(), before);
  // The switch is global, so it is turned off again right after the one profiled call, before
  // anything is checked.
  SetProfilingEnabled(true);
  manager.GetUserIds();
  SetProfilingEnabled(false);
  EXPECT_EQ(profiler.GetCount(), before + 1);
}

}  // namespace
