// The in-memory principal manager of kelsums without a hub, called as its
// users call it (typed calls from outside its actor), and the service it is
// bound to, which checks requests like any service and answers none.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "FileSystem/Auth/V6/PrincipalManagerService/DummyService.h"
#include "FileSystem/Auth/V6/PrincipalManagerService/PrincipalManagerProxyMock.h"
#include "PrincipalRecords.h"
#include "ServiceTestSupport.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

using namespace std::chrono_literals;
using namespace PrincipalServiceTest;
using Auth::V6::PrincipalManagerProxyMockControl;

class PrincipalManagerProxyMockTest : public service_test::ServiceFixture {
 protected:
  PrincipalManagerProxyMockTest() : mock_(Auth::V6::CreatePrincipalManagerProxyMock(&system_)) {}

  void Create(const ConstKeyValue& principal, const ConstKeyValue& scram = ConstKeyValue()) {
    CallExternal(0, mock_, &RemotePrincipalManager::CreatePrincipal, principal, scram, NodeId{3});
  }
  void Update(const ConstKeyValue& principal, const ConstKeyValue& scram = ConstKeyValue()) {
    CallExternal(0, mock_, &RemotePrincipalManager::UpdatePrincipal, principal, scram, NodeId{3});
  }
  void Delete(const ConstTuple& key) {
    CallExternal(0, mock_, &RemotePrincipalManager::DeletePrincipal, key, NodeId{3});
  }
  void Add(const KeyValue& membership) {
    CallExternal(0, mock_, &RemotePrincipalManager::AddMembership, ConstKeyValue(membership.key, membership.value),
                 NodeId{0});
  }
  void Remove(const ConstTuple& key) {
    CallExternal(0, mock_, &RemotePrincipalManager::RemoveMembership, key, NodeId{0});
  }
  RemotePrincipalManager::ListResponse Principals() {
    return CallExternal(0, mock_, &RemotePrincipalManager::ListPrincipals,
                        RemotePrincipalManager::ListPrincipalsParams{MakeTuple("ignored")});
  }
  RemotePrincipalManager::ListResponse Memberships() {
    return CallExternal(0, mock_, &RemotePrincipalManager::ListMemberships,
                        RemotePrincipalManager::ListMembershipsParams{});
  }
  RemotePrincipalManager::ListLoginItemsResponse LoginItems(std::optional<boost::uuids::uuid> id) {
    RemotePrincipalManager::ListLoginItemsParams params;
    params.principalId = id;
    return CallExternal(0, mock_, &RemotePrincipalManager::ListLoginItems, params);
  }
  void SetLoginName(const std::string& name) {
    CallExternal(0, mock_, &PrincipalManagerProxyMockControl::SetLoginName, name);
  }

  ActorRef mock_;
};

std::vector<std::string> TextsOf(const std::vector<KeyValue>& records) {
  std::vector<std::string> texts;
  for (const KeyValue& record : records) {
    texts.push_back(Text(record));
  }
  return texts;
}

TEST_F(PrincipalManagerProxyMockTest, KeepsDuplicatesInOrderAndMatchesKeysExactly) {
  EXPECT_TRUE(Principals().records.empty());
  EXPECT_EQ(Principals().cursor.DataSize(), 0u);
  EXPECT_TRUE(Memberships().records.empty());

  const Tuple key = MakeTuple("Alice");
  const Tuple otherCase = MakeTuple("alice");
  const Tuple first = MakeTuple("first");
  const Tuple second = MakeTuple("second");
  const Tuple third = MakeTuple("third");
  const Tuple scram = MakeTuple("scram key");
  {
    // The caller's bytes go away after each call: the mock holds copies.
    Tuple transient = MakeTuple("first");
    Create(ConstKeyValue(key, transient), ConstKeyValue(scram, MakeTuple("scram value")));
  }
  Create(ConstKeyValue(key, second));
  Create(ConstKeyValue(otherCase, first));
  const KeyValue a{key, first};
  const KeyValue b{key, second};
  const KeyValue c{otherCase, first};
  EXPECT_EQ(TextsOf(Principals().records), (std::vector<std::string>{Text(a), Text(b), Text(c)}));

  // Every entry with the key, and only those of its exact case.
  Update(ConstKeyValue(key, third));
  const KeyValue updated{key, third};
  EXPECT_EQ(TextsOf(Principals().records), (std::vector<std::string>{Text(updated), Text(updated), Text(c)}));

  // The first entry only; a key never stored changes nothing.
  Delete(key);
  EXPECT_EQ(TextsOf(Principals().records), (std::vector<std::string>{Text(updated), Text(c)}));
  Delete(MakeTuple("ALICE"));
  EXPECT_EQ(Principals().records.size(), 2u);

  // No listing ever returns a SCRAM record.
  for (const KeyValue& record : Principals().records) {
    EXPECT_NE(record.key.ToString(), scram.ToString());
  }

  const KeyValue m1{MakeTuple("m"), MakeTuple("one")};
  const KeyValue m2{MakeTuple("n"), MakeTuple("two")};
  const KeyValue m3{MakeTuple("m"), MakeTuple("three")};
  Add(m1);
  Add(m2);
  Add(m3);
  Remove(MakeTuple("M"));
  EXPECT_EQ(Memberships().records.size(), 3u);
  Remove(MakeTuple("m"));
  EXPECT_EQ(TextsOf(Memberships().records), (std::vector<std::string>{Text(m2)}));
}

TEST_F(PrincipalManagerProxyMockTest, LoginItemsFollowTheLoginNameAndThePrincipalId) {
  const PrincipalRecords alice = MakePrincipal(1, "alice", PrincipalType::User);
  const PrincipalRecords bob = MakePrincipal(2, "bob", PrincipalType::User);
  const PrincipalRecords nameless = MakePrincipal(3, "", PrincipalType::User);
  const PrincipalRecords staff = MakePrincipal(40, "staff", PrincipalType::Group);
  Create(alice.Principal(), alice.Scram());
  Create(bob.Principal(), bob.Scram());
  Create(staff.Principal());
  Add(MakeMembership(1, 40));
  Add(MakeMembership(2, 40));
  // A membership whose group is not stored: left out, so the lists pair.
  Add(MakeMembership(1, 77));
  // A "group" that is a user: no group of the membership.
  Add(MakeMembership(1, 2));

  struct Case {
    const char* name;
    std::optional<std::string> login;
    std::optional<boost::uuids::uuid> id;
    std::optional<std::string> principal;
    size_t pairs;
  };
  const std::vector<Case> cases = {
      {"no login name: no principal named", std::nullopt, Id(1), std::nullopt, 1},
      {"alice, without an id: her record only", std::string("alice"), std::nullopt, Text(alice.principal), 0},
      {"alice with her id", std::string("alice"), Id(1), Text(alice.principal), 1},
      {"names match exactly", std::string("Alice"), Id(1), std::nullopt, 1},
      {"bob's id under alice's name", std::string("alice"), Id(2), Text(alice.principal), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.login) {
      SetLoginName(*c.login);
    }
    const auto items = LoginItems(c.id);
    EXPECT_EQ(items.principal ? std::optional<std::string>(Text(*items.principal)) : std::nullopt, c.principal);
    ASSERT_EQ(items.memberships.size(), c.pairs);
    ASSERT_EQ(items.groups.size(), c.pairs);
    for (size_t i = 0; i < c.pairs; ++i) {
      EXPECT_EQ(Text(items.groups[i]), Text(staff.principal));
      EXPECT_EQ(Helper().GetKeyField3(items.memberships[i].key), Id(40));
    }
    EXPECT_FALSE(items.secondPrincipal);
    EXPECT_EQ(items.cursor.DataSize(), 0u);
  }

  // An empty login name finds a principal whose name is empty.
  SetLoginName("");
  EXPECT_FALSE(LoginItems(std::nullopt).principal);
  Create(nameless.Principal(), nameless.Scram());
  ASSERT_TRUE(LoginItems(std::nullopt).principal);
  EXPECT_EQ(Text(*LoginItems(std::nullopt).principal), Text(nameless.principal));
}

// A membership holds the group's key for its member: deleting either side
// takes it along, and leaves every other membership.
TEST_F(PrincipalManagerProxyMockTest, DeletingAPrincipalTakesTheMembershipsThatNameIt) {
  const PrincipalRecords alice = MakePrincipal(1, "alice", PrincipalType::User);
  const PrincipalRecords bob = MakePrincipal(2, "bob", PrincipalType::User);
  const PrincipalRecords staff = MakePrincipal(40, "staff", PrincipalType::Group);
  const PrincipalRecords ops = MakePrincipal(41, "ops", PrincipalType::Group);
  Create(alice.Principal(), alice.Scram());
  Create(bob.Principal(), bob.Scram());
  Create(staff.Principal());
  Create(ops.Principal());
  Add(MakeMembership(1, 40));
  Add(MakeMembership(1, 41));
  Add(MakeMembership(2, 40));
  Add(MakeMembership(2, 41));

  Delete(alice.principal.key);
  EXPECT_EQ(TextsOf(Memberships().records),
            (std::vector<std::string>{Text(MakeMembership(2, 40)), Text(MakeMembership(2, 41))}));
  Delete(ops.principal.key);
  EXPECT_EQ(TextsOf(Memberships().records), (std::vector<std::string>{Text(MakeMembership(2, 40))}));
  EXPECT_EQ(TextsOf(Principals().records), (std::vector<std::string>{Text(bob.principal), Text(staff.principal)}));
}

TEST_F(PrincipalManagerProxyMockTest, AStoredRecordItCannotReadFailsTheListingAndKeepsTheRecords) {
  Create(ConstKeyValue(MakeTuple("key"), BuildTuple({TupleElement(uint8_t{0})})));
  EXPECT_TRUE(ThrownBy<std::out_of_range>([&] { LoginItems(std::nullopt); }).thrown);
  EXPECT_EQ(Principals().records.size(), 1u);
}

TEST_F(PrincipalManagerProxyMockTest, IsBoundToTheDummyServiceAndMadeOncePerSystem) {
  const ActorRef service = CallExternal(0, mock_, &PrincipalManagerProxyMockControl::GetServiceRef);
  ASSERT_TRUE(service);
  EXPECT_EQ(service, system_.GetActorRef("DummyService"));
  EXPECT_EQ(ThrownBy<InvalidArgumentException>([&] { Auth::V6::CreatePrincipalManagerProxyMock(&system_); }).message,
            "Actor 'DummyService' already exists in the actor system.");
  Auth::V6::StopPrincipalManagerProxyMock(&system_, mock_, test_support::kDeadline);
  EXPECT_FALSE(system_.GetActorRef("DummyService"));
  EXPECT_FALSE(system_.GetActorRef("PrincipalManagerProxyMock"));
}

// ---- The dummy service -------------------------------------------------------

class DummyServiceTest : public service_test::ServiceFixture {
 protected:
  DummyServiceTest()
      : service_(Create("DummyService", [] { return new Auth::V6::DummyService(); })),
        collector_(CreateCollector()) {}

  void Send(uint32_t major, uint32_t minor, uint32_t build, bool token, uint64_t id) {
    auto request = std::make_unique<RequestMessage>();
    request->SetSender(collector_);
    request->Envelope().set_request_id(id);
    request->Envelope().set_version_major(major);
    request->Envelope().set_version_minor(minor);
    request->Envelope().set_version_build(build);
    if (token) {
      request->Envelope().set_session_token("a token");
    }
    service_->Tell(std::move(request), nullptr);
  }

  ActorRef service_;
  ActorRef collector_;
};

TEST_F(DummyServiceTest, ChecksLikeAnyServiceAndAnswersNothingElse) {
  struct Case {
    uint32_t major, minor, build;
    bool token;
    bool answered;
    int status;
    const char* text;
  };
  const std::vector<Case> cases = {
      {2, 0, 3614, false, false, 0, ""},
      {2, 0, 3613, false, true, 5, "The client is incompatible with this Kelsum"},
      {3, 1, 0, true, true, 6, "Invalid session: unexpected token"},
      {3, 1, 0, false, false, 0, ""},
      {1, 9, 9999, false, true, 5, "The client is incompatible with this Kelsum"},
  };
  uint64_t id = 100;
  std::vector<const Case*> answered;
  for (const Case& c : cases) {
    Send(c.major, c.minor, c.build, c.token, ++id);
    if (c.answered) {
      answered.push_back(&c);
    }
  }
  // One request the service surely answers, after all the others: once its
  // answer is in, every earlier answer is too, in order.
  Send(3, 1, 0, true, 999);
  ASSERT_TRUE(answers_->WaitFor(answered.size() + 1));
  ASSERT_EQ(answers_->Size(), answered.size() + 1);
  for (size_t i = 0; i < answered.size(); ++i) {
    EXPECT_EQ(answers_->At(i).status, answered[i]->status);
    EXPECT_EQ(answers_->At(i).text, answered[i]->text);
  }
  EXPECT_EQ(answers_->At(answered.size()).requestId, 999u);
}

}  // namespace
