// What the principal-manager proxy sends, byte for byte, and how it pages,
// against a service in the same actor system that records every request's
// body and answers from a script of pages.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/Profile/Profiler.h"
#include "FileSystem/Auth/V6/PrincipalManagerService/PrincipalManagerProxy.h"
#include "PrincipalManagerRequest.pb.h"
#include "PrincipalRecords.h"
#include "ServiceTestSupport.h"
#include "ThrownBy.h"
#include "WireBytes.h"

namespace {

using namespace std::chrono_literals;
using namespace PrincipalServiceTest;
using Auth::V6::PrincipalManagerProxy;

std::string Bytes(const Tuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }
Tuple Key(uint32_t n) { return BuildTuple({TupleElement(n)}); }

// The n-th answer (0-based) to give; an empty function answers nothing but
// success. Throwing fails the request as the service base answers it.
using Page = std::function<void(PrincipalManagerResponseMsg&)>;

struct Recorded {
  std::mutex mutex;
  std::vector<std::string> bodies;
  std::vector<uint64_t> timeouts;
  std::vector<std::string> tokens;
};

class PageService : public ServiceBase<CallableActor<>> {
 public:
  PageService(std::vector<Page> pages, std::shared_ptr<Recorded> recorded)
      : ServiceBase(KeyStackUnknown, 100), pages_(std::move(pages)), recorded_(std::move(recorded)) {}

  void HandleRequest(std::unique_ptr<RequestMessage> request) override {
    size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(recorded_->mutex);
      recorded_->bodies.push_back(request->Envelope().GetExtension(principal_manager_request).SerializeAsString());
      recorded_->timeouts.push_back(request->Envelope().timeout_ms());
      recorded_->tokens.push_back(request->Envelope().has_session_token() ? request->Envelope().session_token()
                                                                          : "(none)");
      index = recorded_->bodies.size() - 1;
    }
    auto response = std::make_unique<ResponseMessage>(*request);
    if (index < pages_.size() && pages_[index]) {
      pages_[index](*response->Envelope().MutableExtension(principal_manager_response));
    }
    Reply(std::move(response), *request);
  }

 protected:
  // Every token is recorded and accepted.
  void CheckSessionToken(const std::string& /*token*/) override {}

 private:
  std::vector<Page> pages_;
  std::shared_ptr<Recorded> recorded_;
};

class PagingTest : public service_test::ServiceFixture {
 protected:
  ActorRef Proxy(std::vector<Page> pages) {
    ActorRef service =
        Create("PrincipalManagerService", [this, pages] { return new PageService(pages, recorded_); });
    ActorRef session = Create("Session", [] { return new service_test::SessionSource("the session token"); });
    return Create("PrincipalManagerProxy",
                  [service, session] { return new PrincipalManagerProxy(service, nullptr, session); });
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(recorded_->mutex);
    std::vector<std::string> hex;
    for (const std::string& body : recorded_->bodies) {
      hex.push_back(Hex(body));
    }
    return hex;
  }

  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
};

TEST_F(PagingTest, ChangesSendTheirRecordsAsRawTupleBytes) {
  const ActorRef proxy = Proxy({});
  const Tuple key = Key(1);
  const Tuple value = Key(2);
  const Tuple scramKey = Key(3);
  const Tuple scramValue = Key(4);
  const std::string k = Hex(Bytes(key));
  CallExternal(0, proxy, &RemotePrincipalManager::CreatePrincipal, ConstKeyValue(key, value), ConstKeyValue(),
               NodeId{0});
  CallExternal(0, proxy, &RemotePrincipalManager::UpdatePrincipal, ConstKeyValue(key, Tuple()),
               ConstKeyValue(scramKey, scramValue), NodeId{7});
  CallExternal(0, proxy, &RemotePrincipalManager::DeletePrincipal, ConstTuple(key), NodeId{7});
  CallExternal(0, proxy, &RemotePrincipalManager::AddMembership, ConstKeyValue(key, value), NodeId{0});
  CallExternal(0, proxy, &RemotePrincipalManager::RemoveMembership, ConstTuple(key), NodeId{0});
  // Key(n) encodes in 5 bytes: a record of key and value is 14.
  const std::vector<std::string> expected = {
      "08 02 22 10 0A 0E 0A 05 " + k + " 12 05 " + Hex(Bytes(value)),
      "08 03 10 07 22 1B 0A 09 0A 05 " + k + " 12 00 12 0E 0A 05 " + Hex(Bytes(scramKey)) + " 12 05 " +
          Hex(Bytes(scramValue)),
      "08 04 10 07 22 09 0A 07 0A 05 " + k,
      "08 07 2A 10 0A 0E 0A 05 " + k + " 12 05 " + Hex(Bytes(value)),
      "08 08 2A 09 0A 07 0A 05 " + k,
  };
  EXPECT_EQ(Bodies(), expected);
  std::lock_guard<std::mutex> lock(recorded_->mutex);
  for (size_t i = 0; i < recorded_->timeouts.size(); ++i) {
    EXPECT_EQ(recorded_->timeouts[i], 30000u);
    EXPECT_EQ(recorded_->tokens[i], "the session token");
  }
}

// A page of principals with these keys and this cursor.
Page PrincipalsPage(std::vector<uint32_t> keys, const Tuple& cursor) {
  return [keys, cursor = Bytes(cursor)](PrincipalManagerResponseMsg& body) {
    for (uint32_t n : keys) {
      auto* record = body.mutable_list()->add_principals()->mutable_principal();
      record->set_key(Bytes(Key(n)));
      record->set_value(Bytes(Key(n + 100)));
    }
    body.mutable_list()->set_cursor(cursor);
  };
}

TEST_F(PagingTest, ListingsFollowTheCursorAndRefuseOneHandedBack) {
  const Tuple c1 = Key(1001);
  const Tuple c2 = Key(1002);
  const ActorRef proxy = Proxy({
      PrincipalsPage({1, 2}, c1),
      PrincipalsPage({}, c2),  // no records, but a new cursor: go on
      PrincipalsPage({3}, Tuple()),
      // A second listing, from a cursor of the caller's, handed back.
      PrincipalsPage({9}, c2),
  });
  const auto all = CallExternal(0, proxy, &RemotePrincipalManager::ListPrincipals,
                                RemotePrincipalManager::ListPrincipalsParams{});
  ASSERT_EQ(all.records.size(), 3u);
  EXPECT_EQ(Bytes(all.records[2].key), Bytes(Key(3)));
  EXPECT_EQ(Bytes(all.records[0].value), Bytes(Key(101)));
  EXPECT_EQ(all.cursor.DataSize(), 0u);
  const Thrown same = ThrownBy<AssertionFailedException>([&] {
    CallExternal(0, proxy, &RemotePrincipalManager::ListPrincipals,
                 RemotePrincipalManager::ListPrincipalsParams{c2});
  });
  EXPECT_EQ(same.message, "Got same cursor twice: " + c2.ToString());
  const std::vector<std::string> expected = {
      "08 05",
      "08 05 32 07 32 05 " + Hex(Bytes(c1)),
      "08 05 32 07 32 05 " + Hex(Bytes(c2)),
      "08 05 32 07 32 05 " + Hex(Bytes(c2)),
  };
  EXPECT_EQ(Bodies(), expected);
}

TEST_F(PagingTest, WithProfilingOnEachOperationPageAndSendIsTimed) {
  const ActorRef proxy = Proxy({PrincipalsPage({1}, Key(1001)), PrincipalsPage({2}, Key(1002)),
                                PrincipalsPage({3}, Tuple()), PrincipalsPage({4}, Tuple())});
  const std::vector<std::string> names = {"Auth::V6::PrincipalManagerProxy::ListPrincipals",
                                          "Auth::V6::PrincipalManagerProxy::DoPartialListPrincipals",
                                          "Auth::V6::PrincipalManagerProxy::SendAndAwait"};
  auto counts = [&] {
    std::vector<uint64_t> result;
    for (const std::string& name : names) {
      result.push_back(ProfilerRegistry::Instance().GetProfiler(name).GetCount());
    }
    return result;
  };
  const std::vector<uint64_t> before = counts();
  SetProfilingEnabled(true);
  const auto listed = CallExternal(0, proxy, &RemotePrincipalManager::ListPrincipals,
                                   RemotePrincipalManager::ListPrincipalsParams{});
  SetProfilingEnabled(false);
  EXPECT_EQ(listed.records.size(), 3u);
  const std::vector<uint64_t> after = counts();
  EXPECT_EQ(after[0] - before[0], 1u);
  EXPECT_EQ(after[1] - before[1], 3u);
  EXPECT_EQ(after[2] - before[2], 3u);
  // Switched off, nothing more is counted.
  CallExternal(0, proxy, &RemotePrincipalManager::ListPrincipals, RemotePrincipalManager::ListPrincipalsParams{});
  EXPECT_EQ(counts(), after);
}

TEST_F(PagingTest, LoginItemsPagesMergeAndAFailedPageReturnsNothing) {
  auto record = [](KeyValueRecordMsg* wire, uint32_t n) { wire->set_key(Bytes(Key(n))); };
  const Tuple c1 = Key(1001);
  const ActorRef proxy = Proxy({
      [&](PrincipalManagerResponseMsg& body) {
        auto* items = body.mutable_login_items();
        record(items->mutable_principal()->mutable_principal(), 1);
        record(items->mutable_second_principal()->mutable_principal(), 2);
        record(items->add_groups()->mutable_principal(), 10);
        record(items->add_memberships()->mutable_membership(), 20);
        items->set_cursor(Bytes(c1));
      },
      [&](PrincipalManagerResponseMsg& body) {
        auto* items = body.mutable_login_items();
        record(items->mutable_principal()->mutable_principal(), 3);
        record(items->add_groups()->mutable_principal(), 11);
        record(items->add_memberships()->mutable_membership(), 21);
        items->set_cursor("");  // present but empty: the last page
      },
      // A second listing: its second page lacks a required record.
      [&](PrincipalManagerResponseMsg& body) {
        record(body.mutable_login_items()->mutable_principal()->mutable_principal(), 1);
        body.mutable_login_items()->set_cursor(Bytes(c1));
      },
      [&](PrincipalManagerResponseMsg& body) { body.mutable_login_items()->add_groups(); },
  });
  RemotePrincipalManager::ListLoginItemsParams params;
  params.principalId = Id(1);
  const auto items = CallExternal(0, proxy, &RemotePrincipalManager::ListLoginItems, params);
  ASSERT_TRUE(items.principal);
  EXPECT_EQ(Bytes(items.principal->key), Bytes(Key(3)));
  ASSERT_TRUE(items.secondPrincipal);
  EXPECT_EQ(Bytes(items.secondPrincipal->key), Bytes(Key(2)));
  ASSERT_EQ(items.groups.size(), 2u);
  EXPECT_EQ(Bytes(items.groups[1].key), Bytes(Key(11)));
  EXPECT_EQ(Bytes(items.memberships[0].key), Bytes(Key(20)));
  EXPECT_EQ(items.cursor.DataSize(), 0u);
  EXPECT_TRUE(ThrownBy<InvalidArgumentException>([&] {
                CallExternal(0, proxy, &RemotePrincipalManager::ListLoginItems, params);
              }).thrown);
  // The principal id is never sent: the service chooses.
  const std::vector<std::string> expected = {"08 09", "08 09 32 07 32 05 " + Hex(Bytes(c1)), "08 09",
                                             "08 09 32 07 32 05 " + Hex(Bytes(c1))};
  EXPECT_EQ(Bodies(), expected);
}

}  // namespace
