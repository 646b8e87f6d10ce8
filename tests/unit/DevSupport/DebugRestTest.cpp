/*
 * Sends real HTTP requests to the debug handler on a loopback service and checks the replies
 * together with the state of the point registry behind them. The service is shared by the suite,
 * but each test has its own DebugPointManager, and SetUp registers a new handler around that
 * manager's control, so requests act on the running test's points. Tests prepare state directly
 * through manager_ or control_, send the text after /debug/ as a command, then compare status,
 * body and registry. The arm command is covered by a table of queries.
 */
#include "DevSupport/DebugRest.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "DevSupport/DebugPointManager.h"
#include "DevSupportTestSupport.h"
#include "Rest/RestfulService.h"

namespace {

using DevSupportTest::HttpReply;
using DevSupportTest::ScopedDebugSwitch;
using DevSupportTest::Send;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Compared word for word with the reply body when times, step or timesToOccur does not convert to
// a number, so rewording the message fails these tests.
constexpr const char* kBadCast = "bad lexical cast: source type value could not be interpreted as target";

// Throws when the body is not JSON or its top level is not an object, which fails the calling
// test.
Poco::JSON::Object::Ptr ParseObject(const std::string& body) {
  return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
}

// Keeps the order of the array, so the matchers check the sorting as well as the contents.
std::vector<std::string> Strings(const Poco::JSON::Array::Ptr& array) {
  std::vector<std::string> result;
  for (std::size_t i = 0; i < array->size(); ++i) {
    result.push_back(array->getElement<std::string>(i));
  }
  return result;
}

// A real service on a free loopback port with "debug" on a registry of its
// own, so tests do not see each other's points.
// One service per suite: stopping a service takes a quarter of a second.
class DebugRestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Port 0 lets the system choose a free port; Port() reports the chosen one, so requests never
    // assume a number.
    service_ = new RestfulService("127.0.0.1", 0, "RestfulService");
    service_->Start();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  // Runs once the members exist, so control_ already belongs to this test's manager. The name
  // "debug" is registered again for each test on the running service, and the new handler has to
  // take the place of the previous test's.
  void SetUp() override { service_->RegisterHandler("debug", std::make_shared<DebugRest>(control_)); }

  HttpReply Get(const std::string& command) { return Send(Port(), "GET", "/debug/" + command); }
  HttpReply Put(const std::string& command) { return Send(Port(), "PUT", "/debug/" + command); }
  static uint16_t Port() { return service_->GetPort(); }

  static RestfulService* service_;
  // Declared first, so the switch is on before the manager is built and is restored only after the
  // manager is gone.
  ScopedDebugSwitch debugging_{true};
  DebugPointManager manager_;
  // Initialized from manager_, so it must stay declared after it.
  std::shared_ptr<DebugPointControl> control_ = manager_.GetControl();
};

RestfulService* DebugRestTest::service_ = nullptr;

TEST_F(DebugRestTest, InfoCountsEverythingInAnIndentedObject) {
  manager_.Register("Cache.Recover", "f.cpp", "F", 1);
  manager_.RegisterHandler("Store.Corrupt", [](const std::string&) {});
  // One condition without a count and one with a count of 2: each is a single entry, which makes
  // the expected number of conditions 2.
  control_->SetCondition("SlowDownLinking", std::nullopt);
  control_->SetCondition("PauseRemoteSync", 2);

  const HttpReply reply = Get("info");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The line break and four blanks before the key show that the reply is indented rather than
  // packed on one line.
  EXPECT_THAT(reply.body, HasSubstr("\n    \"debugActionsCount\""));
  // Members come sorted by name, the last key spelled as the tools expect it.
  EXPECT_LT(reply.body.find("debugActionsCount"), reply.body.find("debugConditonsCount"));
  EXPECT_LT(reply.body.find("debugPointsCount"), reply.body.find("enabled"));
  const auto info = ParseObject(reply.body);
  EXPECT_TRUE(info->getValue<bool>("enabled"));
  EXPECT_EQ(info->getValue<uint64_t>("debugPointsCount"), 1u);
  // No action is registered here, so the 18 are there from the start; the test of the lists
  // expects the same number.
  EXPECT_EQ(info->getValue<uint64_t>("debugActionsCount"), 18u);
  EXPECT_EQ(info->getValue<uint64_t>("debugEventsCount"), 1u);
  EXPECT_EQ(info->getValue<uint64_t>("debugConditonsCount"), 2u);
  // Together with the five values read above, this rules out any further member.
  EXPECT_EQ(info->size(), 5u);
}

TEST_F(DebugRestTest, ListsComeSortedUnderTheirKeys) {
  // Registered against the name order, so a list in order of registration would fail.
  manager_.Register("ConsistentKeyStore.AfterCommit", "f.cpp", "F", 1);
  manager_.Register("Cache.Recover", "f.cpp", "F", 2);
  manager_.RegisterHandler("StorageTiering.PerformTieringAging", [](const std::string&) {});
  control_->SetCondition("disableStaleMetadataError", std::nullopt);
  control_->SetCondition("WssHandshake.SlowDown", std::nullopt);

  EXPECT_THAT(Strings(ParseObject(Get("points").body)->getArray("debugPoints")),
              ElementsAre("Cache.Recover", "ConsistentKeyStore.AfterCommit"));
  EXPECT_THAT(Strings(ParseObject(Get("events").body)->getArray("events")),
              ElementsAre("StorageTiering.PerformTieringAging"));
  // Sorting goes by character code, where capitals precede small letters: "W" (87) comes before
  // "d" (100).
  EXPECT_THAT(Strings(ParseObject(Get("conditions").body)->getArray("conditions")),
              ElementsAre("WssHandshake.SlowDown", "disableStaleMetadataError"));
  const auto actions = Strings(ParseObject(Get("actions").body)->getArray("actions"));
  // Must stop the test on a mismatch, as front() and back() may not be called on an empty vector.
  ASSERT_EQ(actions.size(), 18u);
  EXPECT_EQ(actions.front(), "Crash");
  EXPECT_EQ(actions.back(), "Wait3");
}

// One arm request with its expected outcome. The body is compared only when the status is not 200,
// times and step only when it is, so failing cases fill the last two with 0.
struct ArmCase {
  const char* query;
  int status;
  const char* body;  // expected reply body for failures
  int32_t times;     // the point's arming after success
  int32_t step;
};
// Found by GoogleTest through the parameter's type; a failing case is then shown by its query
// instead of by the raw bytes of the struct.
void PrintTo(const ArmCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.query)); }

class DebugRestArmTest : public DebugRestTest, public ::testing::WithParamInterface<ArmCase> {};

TEST_P(DebugRestArmTest, ArmParsesItsParameters) {
  const ArmCase& c = GetParam();
  // Registered before the request, so the point can be inspected directly whether the request is
  // accepted or refused.
  DebugPoint* point = manager_.Register("Cache.Recover", "f.cpp", "F", 1);

  const HttpReply reply = Put(std::string("arm?") + c.query);
  ASSERT_EQ(reply.status, c.status) << reply.body;
  if (c.status != 200) {
    EXPECT_EQ(reply.body, c.body);
    EXPECT_FALSE(point->IsArmed());  // a refused request changes nothing
    return;
  }
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(point->IsArmed());
  EXPECT_EQ(point->GetTimes(), c.times);
  EXPECT_EQ(point->GetStep(), c.step);
}

// Without times and step a point is armed with 0 and 1. Of a repeated parameter the last value
// counts: times=3&times=5 gives 5. %2B7 decodes to "+7" and is read as 7, while %207 decodes to a
// blank and 7 and is refused. 2147483647 is the largest 32-bit value, so one more fails. Unknown
// parameters are ignored and names are case-sensitive, so "Point" counts as missing. A lone step=0
// reports the step, not the missing point, so values are checked before presence.
INSTANTIATE_TEST_SUITE_P(
    Queries, DebugRestArmTest,
    ::testing::Values(
        ArmCase{"point=Cache.Recover&action=RaiseIoException", 200, "", 0, 1},
        ArmCase{"point=Cache.Recover&action=RaiseIoException&times=3&times=5&step=2", 200, "", 5, 2},
        ArmCase{"times=%2B7&step=-3&action=Wait3&point=Cache.Recover&other=x", 200, "", 7, -3},
        ArmCase{"point=Cache.Recover&action=RaiseIoException&times=-1", 200, "", -1, 1},
        ArmCase{"point=Cache.Recover&action=RaiseIoException&times=2147483647", 200, "", 2147483647, 1},
        ArmCase{"step=0", 400, "step cannot be 0", 0, 0},
        ArmCase{"point=Cache.Recover&action=RaiseIoException&step=0", 400, "step cannot be 0", 0, 0},
        ArmCase{"point=Cache.Recover", 400, "debug/arm requires both 'point' and 'action' parameters", 0, 0},
        ArmCase{"point=Cache.Recover&action=", 400, "debug/arm requires both 'point' and 'action' parameters", 0, 0},
        ArmCase{"Point=Cache.Recover&action=Wait3", 400, "debug/arm requires both 'point' and 'action' parameters",
                0, 0},
        ArmCase{"point=Cache.Recover&action=Wait3&times=abc", 400, kBadCast, 0, 0},
        ArmCase{"point=Cache.Recover&action=Wait3&times=", 400, kBadCast, 0, 0},
        ArmCase{"point=Cache.Recover&action=Wait3&times=%207", 400, kBadCast, 0, 0},
        ArmCase{"point=Cache.Recover&action=Wait3&times=2147483648", 400, kBadCast, 0, 0},
        ArmCase{"point=Cache.Recover&action=Wait3&step=1.5", 400, kBadCast, 0, 0},
        // The first bad value in request order fails the request.
        ArmCase{"step=x&step=0&point=Cache.Recover&action=Wait3", 400, kBadCast, 0, 0}));

// Status 200 only means that the request was well formed. Arming a name before its point exists is
// remembered and takes effect at registration, whereas an unknown action leaves the point unarmed
// without an error.
TEST_F(DebugRestTest, ArmingAnUnknownPointOrActionIsAcceptedAsTheRegistryDecides) {
  EXPECT_EQ(Put("arm?point=Later.Point&action=RaiseIoException&times=1").status, 200);
  EXPECT_EQ(Put("arm?point=Cache.Recover&action=RaiseNoSuchException").status, 200);
  EXPECT_TRUE(manager_.Register("Later.Point", "f.cpp", "F", 1)->IsArmed());
  EXPECT_FALSE(manager_.Register("Cache.Recover", "f.cpp", "F", 1)->IsArmed());
}

TEST_F(DebugRestTest, DisarmNeedsThePointParameterButNotAValue) {
  DebugPoint* point = manager_.Register("Cache.Recover", "f.cpp", "F", 1);
  control_->Arm("Cache.Recover", "Wait3", 0, 1);

  HttpReply reply = Put("disarm");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "disarm requires a 'point' parameter");
  // An empty value passes the check for presence but names no registered point, so the request
  // succeeds and Cache.Recover stays armed.
  EXPECT_EQ(Put("disarm?point=").status, 200);
  EXPECT_TRUE(point->IsArmed());
  EXPECT_EQ(Put("disarm?point=Cache.Recover").status, 200);
  EXPECT_FALSE(point->IsArmed());
}

TEST_F(DebugRestTest, TriggerRunsTheHandlerOnTheRequestThread) {
  // A default id stands for no thread, so it doubles as the mark that the handler has not run yet.
  std::thread::id handlerThread;
  manager_.RegisterHandler("Store.Corrupt", [&](const std::string&) { handlerThread = std::this_thread::get_id(); });
  manager_.RegisterHandler("Store.Fails", [](const std::string&) { throw std::runtime_error("handler failed"); });

  // A missing parameter, an empty value, an unknown event and a wrongly capitalized parameter name
  // all get the same reply, and none may run a handler.
  for (const char* query :
       {"trigger", "trigger?event=", "trigger?event=Store.Unknown", "trigger?Event=Store.Corrupt"}) {
    const HttpReply reply = Put(query);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_EQ(reply.body, "fire requires an 'event' name of an existing event") << query;
  }
  EXPECT_EQ(handlerThread, std::thread::id());

  EXPECT_EQ(Put("trigger?event=Store.Corrupt").status, 200);
  EXPECT_NE(handlerThread, std::thread::id());
  // The handler ran, but not on the test's thread: the service called it while Put was waiting for
  // the reply.
  EXPECT_NE(handlerThread, std::this_thread::get_id());

  // An exception from a handler does not end the service; its text becomes the body of a 400
  // reply.
  const HttpReply failed = Put("trigger?event=Store.Fails");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, "handler failed");
}

TEST_F(DebugRestTest, SetAndResetConditions) {
  EXPECT_EQ(Put("set?condition=SlowDownLinking").status, 200);
  EXPECT_EQ(Put("set?condition=PauseRemoteSync&timesToOccur=2").status, 200);
  const HttpReply badCount = Put("set?condition=Other&timesToOccur=two");
  EXPECT_EQ(badCount.status, 400);
  EXPECT_EQ(badCount.body, kBadCast);
  const HttpReply missing = Put("set?timesToOccur=2");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "set requires a 'condition' parameter");

  // "Other" is absent, so a count that does not parse leaves the condition unset instead of
  // setting it without a limit.
  EXPECT_THAT(control_->ListConditions(), ElementsAre("PauseRemoteSync", "SlowDownLinking"));
  // Set without a count, the condition holds at every check; the one set with timesToOccur=2 holds
  // twice and fails the third time.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(control_->CheckCondition("SlowDownLinking"));
  }
  EXPECT_TRUE(control_->CheckCondition("PauseRemoteSync"));
  EXPECT_TRUE(control_->CheckCondition("PauseRemoteSync"));
  EXPECT_FALSE(control_->CheckCondition("PauseRemoteSync"));

  const HttpReply resetMissing = Put("reset");
  EXPECT_EQ(resetMissing.status, 400);
  EXPECT_EQ(resetMissing.body, "reset requires a 'condition' parameter");
  EXPECT_EQ(Put("reset?condition=SlowDownLinking").status, 200);
  // PauseRemoteSync is still listed although its two occurrences are used up: only a reset takes a
  // condition off the list, and only the one it names.
  EXPECT_THAT(control_->ListConditions(), ElementsAre("PauseRemoteSync"));
}

TEST_F(DebugRestTest, UnknownCommandsAndVerbsAreNotImplemented) {
  const uint16_t port = Port();
  // Covers known commands under the wrong verb, an unknown command, a path without a command, and
  // verbs the handler does not serve; all get the same 405 reply.
  const std::pair<const char*, const char*> requests[] = {
      {"GET", "/debug/arm"},  {"GET", "/debug"},           {"PUT", "/debug/info"}, {"PUT", "/debug/unknown"},
      {"POST", "/debug/arm"}, {"DELETE", "/debug/points"}, {"POST", "/debug/info"}};
  for (const auto& [method, target] : requests) {
    const HttpReply reply = Send(port, method, target);
    EXPECT_EQ(reply.status, 405) << method << " " << target;
    EXPECT_EQ(reply.body, "This operation is not implemented.") << method << " " << target;
  }
}

TEST(DebugRestFactoryTest, GivesAHandlerOnlyWhileDebuggingIsOn) {
  {
    // Ends with the block, so the switch below saves the value from before the test and not this
    // false.
    ScopedDebugSwitch off(false);
    EXPECT_EQ(DebugRest::Create(), nullptr);
  }
  ScopedDebugSwitch on(true);
  EXPECT_NE(DebugRest::Create(), nullptr);
}

}  // namespace
