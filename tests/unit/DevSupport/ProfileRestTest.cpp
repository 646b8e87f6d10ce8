#include "DevSupport/ProfileRest.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "Common/Profile/Profiler.h"
#include "DevSupportTestSupport.h"
#include "Rest/RestfulService.h"

namespace {

using DevSupportTest::HttpReply;
using DevSupportTest::Send;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One service per suite: stopping a service takes a quarter of a second.
class ProfileRestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new RestfulService("127.0.0.1", 0, "RestfulService");
    service_->RegisterHandler("profile", std::make_shared<ProfileRest>());
    service_->Start();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { SetProfilingEnabled(false); }
  void TearDown() override { SetProfilingEnabled(false); }

  HttpReply Get(const std::string& command) { return Send(Port(), "GET", "/profile/" + command); }
  HttpReply Put(const std::string& command) { return Send(Port(), "PUT", "/profile/" + command); }
  static uint16_t Port() { return service_->GetPort(); }

  static RestfulService* service_;
};

RestfulService* ProfileRestTest::service_ = nullptr;

TEST_F(ProfileRestTest, InfoFollowsTheSwitch) {
  HttpReply reply = Get("info");
  ASSERT_EQ(reply.status, 200);
  EXPECT_THAT(reply.body, HasSubstr("\n    \"enabled\": false"));
  EXPECT_THAT(reply.body, HasSubstr("\"profilersCount\": 18446744073709551615"));

  ProfilerRegistry::Instance().GetProfiler("DevSupportTest::Counted");
  ASSERT_EQ(Put("enable").status, 200);
  EXPECT_TRUE(IsProfilingEnabled());
  reply = Get("info");
  const auto info = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
  EXPECT_TRUE(info->getValue<bool>("enabled"));
  EXPECT_EQ(info->getValue<uint64_t>("profilersCount"), ProfilerRegistry::Instance().FindMatching(".*").size());

  ASSERT_EQ(Put("disable").status, 200);
  EXPECT_FALSE(IsProfilingEnabled());
}

TEST_F(ProfileRestTest, ProfilersAreEmptyWhileProfilingIsOff) {
  ProfilerRegistry::Instance().GetProfiler("DevSupportTest::Counted").AddSample(5);
  for (const char* query : {"profilers", "profilers?json", "profilers?JSON=1"}) {
    const HttpReply reply = Get(query);
    EXPECT_EQ(reply.status, 200) << query;
    EXPECT_EQ(reply.body, "{}") << query;
  }
}

TEST_F(ProfileRestTest, JsonFormListsEveryProfilerCompactly) {
  Profiler& profiler = ProfilerRegistry::Instance().GetProfiler("DevSupportTest::Json");
  profiler.Reset();
  profiler.AddSample(10);
  profiler.AddSample(30);
  ASSERT_EQ(Put("enable").status, 200);

  for (const char* query : {"profilers?json", "profilers?Json=no", "profilers?x=1&jSoN="}) {
    const HttpReply reply = Get(query);
    ASSERT_EQ(reply.status, 200) << query;
    EXPECT_EQ(reply.body.find_first_of(" \n"), std::string::npos) << reply.body;
    EXPECT_THAT(reply.body, HasSubstr("{\"name\":\"DevSupportTest::Json\",\"count\":2,\"avg\":20,"
                                      "\"min\":10,\"max\":30,\"sd\":14}"));
    const auto array =
        Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>()->getArray("profilers");
    EXPECT_EQ(array->size(), ProfilerRegistry::Instance().FindMatching(".*").size());
  }
}

TEST_F(ProfileRestTest, TextFormCarriesTheReportLineByLine) {
  ProfilerRegistry::Instance().GetProfiler("DevSupportTest::Text").AddSample(1000);
  ASSERT_EQ(Put("enable").status, 200);

  const HttpReply reply = Get("profilers?jsonx=1");
  ASSERT_EQ(reply.status, 200);
  const auto lines = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>()->getArray("text");
  ASSERT_GE(lines->size(), 3u);
  EXPECT_THAT(lines->getElement<std::string>(0), StartsWith("Profiler name"));
  bool listed = false;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const std::string line = lines->getElement<std::string>(i);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    listed = listed || line.starts_with("DevSupportTest::Text ");
  }
  EXPECT_TRUE(listed) << reply.body;
}

TEST_F(ProfileRestTest, ResetOnlyWhileProfiling) {
  Profiler& profiler = ProfilerRegistry::Instance().GetProfiler("DevSupportTest::Reset");
  profiler.AddSample(7);

  HttpReply reply = Put("reset");
  EXPECT_EQ(reply.status, 405);
  EXPECT_EQ(reply.body, "This operation is not implemented.");
  EXPECT_GT(profiler.GetCount(), 0u);

  ASSERT_EQ(Put("enable").status, 200);
  EXPECT_EQ(Put("reset").status, 200);
  EXPECT_EQ(profiler.GetCount(), 0u);
}

TEST_F(ProfileRestTest, UnknownCommandsAndVerbsAreNotImplemented) {
  const uint16_t port = Port();
  const std::pair<const char*, const char*> requests[] = {{"GET", "/profile/enable"},
                                                          {"PUT", "/profile/info"},
                                                          {"PUT", "/profile/profilers"},
                                                          {"POST", "/profile/enable"},
                                                          {"DELETE", "/profile/info"}};
  for (const auto& [method, target] : requests) {
    const HttpReply reply = Send(port, method, target);
    EXPECT_EQ(reply.status, 405) << method << " " << target;
    EXPECT_EQ(reply.body, "This operation is not implemented.") << method << " " << target;
  }
  EXPECT_FALSE(IsProfilingEnabled());
}

}  // namespace
