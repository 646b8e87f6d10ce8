// The REST handler "snapshot" over real HTTP on the local REST service:
// snapshots through the snapshot proxy against the hub's snapshot service on
// the TCP transport (a scripted service where a test sets the records or
// must see that nothing was sent), schedules in the metadata store on LMDB, the
// workspace access token checked, and malformed parameters answered with a
// clear error before anything is done.
#include "KeyStore/SnapshotManager/SnapshotRest.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include "Common/Time/Utils/TimeUtils.h"
#include "HubSnapshotPeer.h"
#include "KeyStore/SnapshotManager/SnapshotScheduleKeys.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "Rest/RestfulService.h"
#include "RestCall.h"
#include "SnapshotTestSupport.h"
#include "TempDir.h"
#include "TestDeadline.h"

namespace {

using namespace snapshot_test;
using Parameters = RestCallTest::QueryParameters;
using Reply = RestCallTest::Reply;

// Each case sends an HTTP request with Send, then parses the body with Object or Array or compares
// it as plain text when an error is expected. The constructor wires one handler to a token
// authorizer, a snapshot proxy and a schedule client, and the destructor takes these down again
// with the service first. The fixture keeps handles on the authorizer, the scripted peer, the lock
// script and the store, so a test can look behind the reply. That is how refusals are proved: the
// error text is compared first, and then the recorders and the store must show no trace of the
// request.
class SnapshotRestTest : public ::testing::Test {
 protected:
  /// `onHub`: snapshots go to the hub's real service, else to the script.
  explicit SnapshotRestTest(bool onHub = false)
      : localSystem_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(1)),
        service_("127.0.0.1", 0, "SnapshotRestTest") {
    // The actor shares lockScript_ with the fixture, so a test can read which lock calls arrived
    // without talking to the actor.
    locking_ = localSystem_.CreateActorOf(localSystem_.GetDispatcher(), "KeyRangeLocking",
                                          [this] { return new LockService(lockScript_); });
    // The metadata store and the optional hub use separate directories under one temporary
    // directory, so their files cannot mix.
    store_ = std::make_unique<StoreHost>(dir_.Path() / "meta");
    if (onHub) {
      hub_ = std::make_unique<HubSnapshotPeer>(dir_.Path() / "hub");
    }
    // An empty hub_ selects the scripted peer. The authorizer is handed over as a shared pointer,
    // which lets the tests read its counters while the handler uses it.
    SnapshotEntryPoint entry(authorizer_, hub_ ? hub_->Proxy() : peer_.Proxy(),
                             std::make_unique<SyncSnapshotSchedulerClient>(store_->Actor(), locking_, 5));
    service_.RegisterHandler("v1/snapshot", std::make_shared<SnapshotRest>(std::move(entry)));
    service_.Start();
  }
  ~SnapshotRestTest() override {
    // The service stops first because its handler works through the hub, the store and the lock
    // actor. The actor system goes last, after the store whose actor the schedule client was
    // given.
    service_.Stop();
    hub_.reset();
    store_.reset();
    localSystem_.Stop(test_support::kDeadline);
  }

  // The route is given without its "/v1/snapshot/" prefix, for example "schedule/list". Parameters
  // go out as given, so a test can leave one out or send it empty.
  Reply Send(const std::string& method, const std::string& route, const Parameters& parameters) {
    return RestCallTest::Call(service_.GetPort(), method, "/v1/snapshot/" + route, parameters);
  }

  // Poco throws if the body is not JSON or its top level is not an object. Error replies are plain
  // text, so callers assert status 200 first to get a readable failure.
  static Poco::JSON::Object::Ptr Object(const std::string& body) {
    return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
  }
  static Poco::JSON::Array::Ptr Array(const std::string& body) {
    return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Array::Ptr>();
  }
  /// The keys of a written object appear in this order.
  static void ExpectKeyOrder(const std::string& body, const std::vector<std::string>& keys) {
    // The search resumes where the previous key was found, so a key that stands earlier in the
    // body counts as missing. With {"creationTime", "id"}, "id" is looked for from the position of
    // "creationTime" on. The quotes keep a short key from matching inside a longer one.
    size_t at = 0;
    for (const std::string& key : keys) {
      const size_t found = body.find("\"" + key + "\"", at);
      // A fatal assertion needs a void function and leaves just this helper; the calling test goes
      // on after it.
      ASSERT_NE(found, std::string::npos) << key << " missing or out of order in " << body;
      at = found;
    }
  }

  // Counts keys in the store itself, not entries in the REST listing, so records that the listing
  // skips are counted too.
  size_t StoredSchedules() { return store_->Keys(MakeSchedulesRange()).size(); }

  // Members are destroyed in reverse order, so the directory outlives everything that keeps files
  // in it.
  TempDir dir_;
  SnapshotPeer peer_;
  std::shared_ptr<TokenAuthorizer> authorizer_ = std::make_shared<TokenAuthorizer>();
  std::shared_ptr<LockScript> lockScript_ = std::make_shared<LockScript>();
  ActorSystem localSystem_;
  ActorRef locking_;
  std::unique_ptr<StoreHost> store_;
  std::unique_ptr<HubSnapshotPeer> hub_;
  RestfulService service_;
};

class SnapshotRestOnHubTest : public SnapshotRestTest {
 protected:
  // Passing true starts a real hub service, so ids, clock and stored snapshots are the hub's own
  // and not scripted.
  SnapshotRestOnHubTest() : SnapshotRestTest(true) {}
};

TEST_F(SnapshotRestTest, ListShowsEveryRecordWithItsStatusAndSeconds) {
  // The fields are id, state, name and creation time in nanoseconds. The first time lies one
  // nanosecond short of the next second and must still show 1714559400, which proves truncation
  // instead of rounding. Likewise 5 ns becomes 0 and 2000000000 ns becomes 2.
  peer_.Script().Set({{3, 1, "kept", 1714559400ull * 1000000000ull + 999999999ull},
                      {4, 2, "going", 5},
                      {9, 7, "odd", 0},
                      {10, 0, "", 2000000000}});
  const Reply reply = Send("GET", "list", {});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Poco::JSON::Array::Ptr list = Array(reply.body);
  ASSERT_EQ(list->size(), 4u);
  struct Expected {
    uint32_t id;
    std::string name;
    uint64_t creationTime;
    std::string status;
  };
  // The records are expected in the scripted order. States 1, 2 and 0 have names of their own,
  // while 7 falls back to "unknown" and does not fail the whole listing.
  const std::vector<Expected> expected = {{3, "kept", 1714559400, "valid"},
                                          {4, "going", 0, "deleting"},
                                          {9, "odd", 0, "unknown"},
                                          {10, "", 2, "invalid"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const Poco::JSON::Object::Ptr record = list->getObject(static_cast<unsigned>(i));
    EXPECT_EQ(record->getValue<uint32_t>("id"), expected[i].id);
    EXPECT_EQ(record->getValue<std::string>("name"), expected[i].name);
    EXPECT_EQ(record->getValue<uint64_t>("creationTime"), expected[i].creationTime);
    EXPECT_EQ(record->getValue<std::string>("status"), expected[i].status);
    // Exactly four fields, so an extra one added to the answer is noticed here.
    EXPECT_EQ(record->size(), 4u);
  }
  ExpectKeyOrder(reply.body, {"creationTime", "id", "name", "status"});
  EXPECT_NE(reply.body.find("\n    "), std::string::npos) << "indented by 4: " << reply.body;
  EXPECT_EQ(authorizer_->Checks(), 0) << "listing snapshots takes no token";
  // State 3 and the largest one-byte value are not among the scripted records, so the conversion
  // is called directly for them.
  EXPECT_EQ(SnapshotStateToString(3), "deleted");
  EXPECT_EQ(SnapshotStateToString(255), "unknown");
}

TEST_F(SnapshotRestOnHubTest, CreateAnswersTheNewSnapshotAndDeleteRemovesIt) {
  // The clock is read on both sides of the request. All three values are whole seconds and often
  // equal, hence the inclusive comparisons below.
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  Reply reply = Send("PUT", "create", {{"name", "nightly"}, {"workspaceAccessToken", "good"}});
  const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  ASSERT_EQ(reply.status, 200) << reply.body;
  Poco::JSON::Object::Ptr created = Object(reply.body);
  // A fresh hub numbers its snapshots from 1, so this one gets 1 and the next one 2.
  EXPECT_EQ(created->getValue<uint32_t>("id"), 1u);
  EXPECT_EQ(created->getValue<std::string>("name"), "nightly");
  // The hub's clock in nanoseconds, answered in whole seconds.
  EXPECT_GE(created->getValue<uint64_t>("creationTime"), before);
  EXPECT_LE(created->getValue<uint64_t>("creationTime"), after);
  EXPECT_EQ(created->getValue<std::string>("status"), "valid");
  ExpectKeyOrder(reply.body, {"creationTime", "id", "name", "status"});

  reply = Send("PUT", "create", {{"workspaceAccessToken", "good"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Object(reply.body)->getValue<uint32_t>("id"), 2u) << "the last record is the new one";
  EXPECT_EQ(Object(reply.body)->getValue<std::string>("name"), "") << "no name passes an empty label on";

  reply = Send("PUT", "delete", {{"id", "1"}, {"workspaceAccessToken", "good"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "") << "delete answers nothing";
  // The listing confirms the effect of the delete, which the empty reply cannot show: snapshot 1
  // is gone and 2 is untouched.
  const Poco::JSON::Array::Ptr left = Array(Send("GET", "list", {}).body);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->getObject(0)->getValue<uint32_t>("id"), 2u);

  // Deleting the same id again must fail with the hub's message and not pass as a success that
  // changed nothing.
  reply = Send("PUT", "delete", {{"id", "1"}, {"workspaceAccessToken", "good"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("Snapshot does not exist"), std::string::npos) << reply.body;
  // Four changing requests were sent but three reports exist: the second delete failed and left
  // none. The reports follow the order of the requests and quote the name even when it is empty.
  EXPECT_EQ(authorizer_->Reports(), (std::vector<std::string>{"CreateSnapshot (\"nightly\")",
                                                              "CreateSnapshot (\"\")", "DeleteSnapshot (1)"}));
}

TEST_F(SnapshotRestTest, SchedulesAreStartedListedAndDeleted) {
  // POSIX zone texts count westward, so "XYZ-2" is two hours east of UTC. A fixed zone makes the
  // expected start independent of the machine.
  const LocalZone zone("XYZ-2");
  Reply reply = Send("PUT", "schedule/start",
                     {{"name", "Twice daily"},
                      {"start", "2024-05-01T10:30:00"},
                      {"interval", "12h"},
                      {"retention", "14"},
                      {"workspaceAccessToken", "good"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  Poco::JSON::Object::Ptr started = Object(reply.body);
  EXPECT_EQ(started->getValue<std::string>("label"), "Twice daily");
  // 10:30 in this zone is 08:30 UTC: 1714559400 is 10:30 UTC, and 7200 seconds less gives
  // 1714552200.
  EXPECT_EQ(started->getValue<uint64_t>("start"), 1714559400u - 7200) << "local wall-clock time";
  EXPECT_EQ(started->getValue<std::string>("interval"), "12h");
  EXPECT_EQ(started->getValue<uint32_t>("retention"), 14u);
  ExpectKeyOrder(reply.body, {"interval", "label", "retention", "start"});

  // Without a start the schedule starts at the time of the request.
  const uint64_t before = GetSystemTimeSeconds();
  reply = Send("PUT", "schedule/start",
               {{"name", "alpha"}, {"interval", "1mo"}, {"retention", "3"}, {"workspaceAccessToken", "good"}});
  const uint64_t after = GetSystemTimeSeconds();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const uint64_t start = Object(reply.body)->getValue<uint64_t>("start");
  EXPECT_GE(start, before);
  EXPECT_LE(start, after);

  reply = Send("GET", "schedule/list", {{"workspaceAccessToken", "good"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  Poco::JSON::Array::Ptr listed = Array(reply.body);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->getObject(0)->getValue<std::string>("label"), "Twice daily") << "byte order: 'T' before 'a'";
  EXPECT_EQ(listed->getObject(0)->getValue<std::string>("interval"), "12h");
  EXPECT_EQ(listed->getObject(1)->getValue<std::string>("interval"), "1mo");

  // Labels are unique without regard to case, although the listing above sorts them by their
  // bytes. "TWICE DAILY" therefore collides with the stored "Twice daily".
  reply = Send("PUT", "schedule/start",
               {{"name", "TWICE DAILY"}, {"interval", "1d"}, {"retention", "1"}, {"workspaceAccessToken", "good"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Schedule with that label already exists!");

  // Deleting ignores case in the same way, so any spelling of the label finds the record.
  reply = Send("PUT", "schedule/delete", {{"name", "twice DAILY"}, {"workspaceAccessToken", "good"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "");
  listed = Array(Send("GET", "schedule/list", {{"workspaceAccessToken", "good"}}).body);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->getObject(0)->getValue<std::string>("label"), "alpha");

  // A label that is no longer stored is an error, unlike the first delete, which answered with an
  // empty body.
  reply = Send("PUT", "schedule/delete", {{"name", "twice daily"}, {"workspaceAccessToken", "good"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Schedule with that label does not exist!");
}

// A damaged schedule among good ones: the listing still answers with the
// good ones, and the damaged one is deleted by the label it shows, or, one
// that shows none, by its id as the report names it.
TEST_F(SnapshotRestTest, ADamagedScheduleLeavesTheListAndCanBeDeleted) {
  ASSERT_EQ(Send("PUT", "schedule/start",
                 {{"name", "daily"}, {"interval", "1d"}, {"retention", "7"}, {"workspaceAccessToken", "good"}})
                .status,
            200);
  // This value breaks off after its label: the schedule cannot be decoded, yet the label can still
  // be read and used to delete it.
  Tuple labelled;
  labelled.Append(TupleElement(std::string("bent")));
  // This value begins with a number, so there is no label to show and the record's id is the
  // remaining handle on it.
  Tuple unlabelled;
  unlabelled.Append(TupleElement(uint32_t{1})).Append(TupleElement(uint32_t{2}));
  boost::uuids::uuid id{};
  // The first byte of the id is the first pair of digits in its text form, which is why the delete
  // below names "ab000000-...".
  id.data[0] = 0xab;
  // The records are written straight to the store actor, since the REST route builds well-formed
  // schedules and could not produce them. One batch commits both together.
  auto batch = CallExternal(0, store_->Actor(), &TupleKeyStore::CreateWriteBatch);
  batch->Put(MakeScheduleKey(boost::uuids::uuid{}), labelled);
  batch->Put(MakeScheduleKey(id), unlabelled);
  CallExternal(0, store_->Actor(), &TupleKeyStore::Commit, batch);

  Reply reply = Send("GET", "schedule/list", {{"workspaceAccessToken", "good"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  Poco::JSON::Array::Ptr listed = Array(reply.body);
  ASSERT_EQ(listed->size(), 1u) << reply.body;
  EXPECT_EQ(listed->getObject(0)->getValue<std::string>("label"), "daily");

  // The label of a damaged record is matched without regard to case too: "Bent" finds "bent".
  EXPECT_EQ(Send("PUT", "schedule/delete", {{"name", "Bent"}, {"workspaceAccessToken", "good"}}).status, 200);
  EXPECT_EQ(Send("PUT", "schedule/delete",
                 {{"name", "ab000000-0000-0000-0000-000000000000"}, {"workspaceAccessToken", "good"}})
                .status,
            200);
  // The listing hid the damaged records before the deletes as well, so the count in the store is
  // what proves that they are gone.
  EXPECT_EQ(StoredSchedules(), 1u);
  EXPECT_EQ(Array(Send("GET", "schedule/list", {{"workspaceAccessToken", "good"}}).body)->size(), 1u);
}

// Each route that takes a token, without it, with an empty one and with a
// wrong one: refused before the snapshot service, the lock or the store
// is reached.
TEST_F(SnapshotRestTest, TheWorkspaceAccessTokenIsRequiredAndChecked) {
  struct Route {
    std::string method;
    std::string route;
    Parameters parameters;
  };
  // The plain "list" route is left out because it takes no token. The other parameters here are
  // valid, so the token is the one thing that can be refused.
  const std::vector<Route> routes = {
      {"GET", "schedule/list", {}},
      {"PUT", "create", {{"name", "x"}}},
      {"PUT", "delete", {{"id", "1"}}},
      {"PUT", "schedule/start", {{"name", "daily"}, {"interval", "1d"}, {"retention", "7"}}},
      {"PUT", "schedule/delete", {{"name", "daily"}}},
  };
  // An absent value sends no parameter at all, while an empty string sends it without content.
  // Both must give the same answer.
  struct Token {
    std::optional<std::string> value;
    std::string answer;
  };
  const std::vector<Token> tokens = {
      {std::nullopt, "Empty required parameter 'workspaceAccessToken' is not allowed!"},
      {std::string(), "Empty required parameter 'workspaceAccessToken' is not allowed!"},
      {std::string("bad"), "Invalid workspace access token"},
  };
  for (const Route& route : routes) {
    for (const Token& token : tokens) {
      SCOPED_TRACE(route.method + " " + route.route + " token " + token.value.value_or("<absent>"));
      // A fresh copy per request, otherwise the tokens of earlier rounds would pile up in the
      // route's parameters.
      Parameters parameters = route.parameters;
      if (token.value) {
        parameters.emplace_back("workspaceAccessToken", *token.value);
      }
      const Reply reply = Send(route.method, route.route, parameters);
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, token.answer);
    }
  }
  // Checked once after all requests: a single one that slipped through would leave a trace in the
  // script, the lock calls, the store or the reports.
  EXPECT_TRUE(peer_.Script().Requests().empty());
  EXPECT_TRUE(lockScript_->Calls().empty());
  EXPECT_EQ(StoredSchedules(), 0u);
  EXPECT_TRUE(authorizer_->Reports().empty());
}

TEST_F(SnapshotRestTest, MalformedParametersAreAnsweredWithAClearError) {
  struct Case {
    std::string route;
    Parameters parameters;  // the token "good" is added unless `noToken`
    std::string answer;
    bool noToken = false;
  };
  // A complete, valid set of parameters. Each schedule case changes one of them, so the error can
  // be traced to that one.
  const Parameters schedule = {{"name", "daily"}, {"interval", "1d"}, {"retention", "7"}};
  // Replaces one parameter, or adds it if the base lacks it, as with "start". An empty value drops
  // the parameter: with("retention", "") sends only name and interval.
  auto with = [&schedule](const std::string& name, const std::string& value) {
    Parameters changed;
    for (const auto& parameter : schedule) {
      if (parameter.first != name) {
        changed.push_back(parameter);
      }
    }
    if (!value.empty()) {
      changed.emplace_back(name, value);
    }
    return changed;
  };
  // The numbers sit just past their limits: 4294967296 is 2^32, one more than an unsigned 32-bit
  // field holds, and 41 characters are one more than a label may have. A retention of 0 parses and
  // is refused by the later check, whose text has no exclamation mark, whereas "two" fails in
  // parsing and has one. The two cases without a token show that both kinds of error come before
  // the token.
  const std::vector<Case> cases = {
      {"delete", {}, "Empty required parameter 'id' is not allowed!"},
      {"delete", {{"id", ""}}, "Empty required parameter 'id' is not allowed!"},
      {"delete", {{"id", "abc"}}, "Snapshot ID 'abc' is invalid, expected a positive integer"},
      {"delete", {{"id", " 1"}}, "Snapshot ID ' 1' is invalid, expected a positive integer"},
      {"delete", {{"id", "4294967296"}}, "Snapshot ID '4294967296' is invalid, expected a positive integer"},
      {"delete", {{"id", "-1"}}, "Snapshot ID '-1' is invalid, expected a positive integer"},
      {"delete", {{"id", "1.5"}}, "Snapshot ID '1.5' is invalid, expected a positive integer"},
      // A bad parameter is reported before a missing token.
      {"delete", {{"id", "abc"}}, "Snapshot ID 'abc' is invalid, expected a positive integer", true},
      {"schedule/start", with("retention", "0"), "Invalid 'retention' format"},
      {"schedule/start", with("retention", "two"), "Invalid 'retention' format!"},
      {"schedule/start", with("retention", "-1"), "Invalid 'retention' format!"},
      {"schedule/start", with("retention", "4294967296"), "Invalid 'retention' format!"},
      {"schedule/start", with("retention", ""), "Empty required parameter 'retention' is not allowed!"},
      {"schedule/start", with("interval", "5x"), "Invalid 'interval' has undefined type"},
      {"schedule/start", with("interval", "0h"), "Invalid 'interval' has undefined type"},
      {"schedule/start", with("interval", "2147483647w"), "Invalid 'interval' is out of range"},
      {"schedule/start", with("interval", ""), "Empty required parameter 'interval' is not allowed!"},
      {"schedule/start", with("name", ""), "Empty required parameter 'name' is not allowed!"},
      {"schedule/start", with("name", "a/b"), "Invalid schedule label: invalid character contained in label"},
      {"schedule/start", with("name", std::string(41, 'n')), "Invalid schedule label: label too long"},
      {"schedule/start", with("start", "2024-02-30T00:00:00"), "Day of month is not valid for year"},
      {"schedule/start", with("start", "2024-05-01Tnoon"), "Invalid 'start' format!"},
      {"schedule/start", with("retention", "0"), "Invalid 'retention' format", true},
      {"schedule/delete", {}, "Empty required parameter 'name' is not allowed!"},
  };
  for (const Case& c : cases) {
    Parameters parameters = c.parameters;
    if (!c.noToken) {
      parameters.emplace_back("workspaceAccessToken", "good");
    }
    std::string shown;
    // The parameters go into the trace because many cases share a route and would look alike in a
    // failure.
    for (const auto& [name, value] : parameters) {
      shown += name + "=" + value + " ";
    }
    SCOPED_TRACE(c.route + " " + shown);
    const Reply reply = Send("PUT", c.route, parameters);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, c.answer);
  }
  EXPECT_EQ(authorizer_->Checks(), 0) << "every case failed before the credentials were looked at";
  EXPECT_TRUE(peer_.Script().Requests().empty());
  EXPECT_TRUE(lockScript_->Calls().empty());
  EXPECT_EQ(StoredSchedules(), 0u);
}

TEST_F(SnapshotRestTest, RoutesAndVerbsNotServedAreNotImplemented) {
  // Both the verb and the exact spelling count: "List" and "Create" differ from served routes by
  // case alone, "create" is not served for GET, and "schedule" lacks its second part.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"POST", "create"}, {"DELETE", "delete"}, {"GET", "List"},          {"GET", "create"},
      {"PUT", "list"},    {"PUT", "Create"},    {"GET", "schedule/List"}, {"PUT", "schedule"},
  };
  for (const auto& [method, route] : requests) {
    SCOPED_TRACE(method + " " + route);
    // A good token and a name are sent along, so a 405 cannot be mistaken for a complaint about
    // parameters.
    const Reply reply = Send(method, route, {{"workspaceAccessToken", "good"}, {"name", "x"}});
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.body, "This operation is not implemented.");
  }
  EXPECT_TRUE(peer_.Script().Requests().empty());
}

}  // namespace
