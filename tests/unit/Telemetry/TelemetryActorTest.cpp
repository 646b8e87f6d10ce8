// The telemetry actor against a real web-service peer on 127.0.0.1, through
// the real fetcher; retry waits are shortened a hundredfold, the delays the
// actor chooses are read from its log.
#include "Telemetry/TelemetryActor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <boost/uuid/string_generator.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Platform/Base64.h"
#include "WebService/WebServiceFetcher.h"
#include "WebService/WebServiceHeaders.h"
#include "WebServicePeer.h"
#include "TestDeadline.h"

namespace {

using namespace std::chrono_literals;

class TestHeaders : public CallableActor<WebServiceHeaders> {
 public:
  explicit TestHeaders(std::optional<std::string> certificate) : certificate_(std::move(certificate)) {}
  SecureString GetToken() override { return SecureString("token-1"); }
  std::optional<std::string> GetExtraHeader() const override { return certificate_; }

 private:
  std::optional<std::string> certificate_;
};

// The lines of the actor's own logger while the object lives.
class ActorLog {
 public:
  ActorLog() : logger_(Poco::Logger::get("TelemetryActor")) {
    previousChannel_ = logger_.getChannel();
    previousLevel_ = logger_.getLevel();
    logger_.setChannel(channel_);
    logger_.setLevel(Poco::Message::PRIO_TRACE);
  }
  ~ActorLog() {
    logger_.setChannel(previousChannel_);
    logger_.setLevel(previousLevel_);
  }
  std::vector<std::pair<int, std::string>> Lines() const { return channel_->Lines(); }
  std::vector<std::string> LinesStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& [priority, text] : Lines()) {
      if (text.rfind(prefix, 0) == 0) {
        found.push_back(text);
      }
    }
    return found;
  }

 private:
  class Channel : public Poco::Channel {
   public:
    void log(const Poco::Message& message) override {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(message.getPriority(), message.getText());
    }
    std::vector<std::pair<int, std::string>> Lines() const {
      std::lock_guard<std::mutex> lock(mutex_);
      return lines_;
    }

   private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
  };

  Poco::Logger& logger_;
  Poco::AutoPtr<Channel> channel_ = new Channel;
  Poco::Channel::Ptr previousChannel_;
  int previousLevel_ = 0;
};

Poco::JSON::Object::Ptr Parse(const std::string& text) {
  return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// The top-level keys of one JSON object's text, in the order they appear.
std::vector<std::string> TopLevelKeys(const std::string& text) {
  std::vector<std::string> keys;
  int depth = 0;
  bool inString = false;
  bool expectKey = false;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        current += c;
        current += text[++i];
      } else if (c == '"') {
        inString = false;
        if (expectKey && depth == 1) {
          keys.push_back(current);
        }
        expectKey = false;
      } else {
        current += c;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      current.clear();
    } else if (c == '{' || c == '[') {
      ++depth;
      expectKey = c == '{';
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',') {
      expectKey = depth == 1;
    }
  }
  return keys;
}

std::vector<std::string> EventNames(const std::string& body) {
  std::vector<std::string> names;
  Poco::JSON::Array::Ptr events = Parse(body)->getArray("events");
  for (size_t i = 0; i < events->size(); ++i) {
    names.push_back(events->getObject(static_cast<unsigned>(i))->getValue<std::string>("eventName"));
  }
  return names;
}

// The delay of a "Retrying after <n>ms." line.
int64_t DelayOf(const std::string& line) { return std::stoll(line.substr(std::string("Retrying after ").size())); }

class TelemetryActorTest : public ::testing::Test {
 protected:
  TelemetryActorTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(3)) {}
  ~TelemetryActorTest() override { system_.Stop(test_support::kDeadline); }

  TelemetryActorParams Params() {
    TelemetryActorParams params;
    params.component = "Daemon";
    params.componentVersion = "3.7, Revev 8299";
    params.nodeId = 7;
    params.kelsumId = boost::uuids::string_generator()("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    params.workspaceId = "ws-1";
    return params;
  }

  ActorRef Start(TelemetryActorParams params, std::string address, std::optional<std::string> certificate = {},
                 int64_t fetchTimeoutMs = 5000) {
    params.headers = system_.CreateActorOf(system_.GetDispatcher(), "ClientWebServiceHeaders",
                                           [=] { return new TestHeaders(certificate); });
    params.fetcher = system_.CreateActorOf(system_.GetDispatcher(), "WebServiceFetcher", [=] {
      return new WebServiceFetcher(address, std::make_unique<ProxyResolver>("webservice", "DIRECT", ""),
                                   std::chrono::milliseconds(fetchTimeoutMs));
    });
    fetcher_ = params.fetcher;
    // Events wait while the headers actor has not started; a call answered
    // by it comes after its start, so the tests' first event uploads.
    (void)CallExternal(0, params.headers, &WebServiceHeaders::GetToken);
    return system_.CreateActorOf(system_.GetDispatcher(), "TelemetryActor",
                                 [=] { return new TelemetryActor(params, 100); });
  }

  // Returns once the event's flush has ended, however it ended.
  void Send(const ActorRef& actor, const std::string& name, Poco::JSON::Object::Ptr data = nullptr,
            std::optional<std::string> source = {}) {
    CallExternal(0, actor, &TelemetryActorBase::SendEvent, name, JsonObjectPtr(data), source);
  }

  ActorLog log_;
  WebServicePeer peer_;
  ActorSystem system_;
  ActorRef fetcher_;
};

TEST_F(TelemetryActorTest, AnEventIsPostedAsOneRecordWithTheClientsIdentityInOrder) {
  TelemetryActorParams params = Params();
  params.userId = boost::uuids::string_generator()("11111111-2222-3333-4444-555555555555");
  ActorRef actor = Start(params, peer_.Address() + "/api");
  Send(actor, "KelsumConnected");

  ASSERT_EQ(peer_.Requests().size(), 1u);
  const WebServicePeer::Request request = peer_.Requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.uri, "/api/telemetry/events");
  EXPECT_EQ(request.authorization, "Bearer token-1");
  EXPECT_EQ(request.certificate, "");
  EXPECT_EQ(request.contentType, "application/json");
  EXPECT_EQ(request.body.find('\n'), std::string::npos) << "one line";
  EXPECT_EQ(TopLevelKeys(request.body), (std::vector<std::string>{"clientUploadTime", "events"}));

  Poco::JSON::Object::Ptr event = Parse(request.body)->getArray("events")->getObject(0);
  const std::string eventText = request.body.substr(request.body.find("[{") + 1);
  EXPECT_EQ(TopLevelKeys(eventText), (std::vector<std::string>{"eventName", "userId", "kelsumId", "workspaceId",
                                                               "platform", "platformVersion", "component",
                                                               "componentVersion", "clientEventTime", "nodeId"}));
  EXPECT_EQ(event->getValue<std::string>("eventName"), "KelsumConnected");
  EXPECT_EQ(event->getValue<std::string>("userId"), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(event->getValue<std::string>("kelsumId"), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  EXPECT_EQ(event->getValue<std::string>("platform"), "Linux");
  EXPECT_FALSE(event->getValue<std::string>("platformVersion").empty());
  EXPECT_TRUE(event->get("nodeId").isString()) << "a string, not a number";
  EXPECT_EQ(event->getValue<std::string>("nodeId"), "7");
  // "2026-12-18T03:10:17.123+00:00": date, time with milliseconds, zone.
  const std::string time = event->getValue<std::string>("clientEventTime");
  ASSERT_EQ(time.size(), 29u) << time;
  EXPECT_EQ(time[10], 'T');
  EXPECT_EQ(time[19], '.');
  EXPECT_TRUE(time[23] == '+' || time[23] == '-') << time;
}

TEST_F(TelemetryActorTest, CustomDataIsNestedAndTheSourceAndCertificateTravel) {
  TelemetryActorParams params = Params();
  params.serviceAccountId = boost::uuids::string_generator()("99999999-8888-7777-6666-555555555555");
  params.workspaceId.reset();
  ActorRef actor = Start(params, peer_.Address(), std::string("cert-1"));
  Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
  data->set("size", 42);
  Send(actor, "CacheSizeChanged", data, std::string("RestHandler"));

  ASSERT_EQ(peer_.Requests().size(), 1u);
  const WebServicePeer::Request request = peer_.Requests()[0];
  EXPECT_EQ(request.uri, "/telemetry/events");
  EXPECT_EQ(request.certificate, Base64EncodeSingleLine(MemRange("cert-1", 6)));
  const std::string eventText = request.body.substr(request.body.find("[{") + 1);
  EXPECT_EQ(TopLevelKeys(eventText),
            (std::vector<std::string>{"eventName", "serviceAccountId", "kelsumId", "platform", "platformVersion",
                                      "component", "componentVersion", "clientEventTime", "nodeId",
                                      "daemonEventSource", "customData"}));
  Poco::JSON::Object::Ptr event = Parse(request.body)->getArray("events")->getObject(0);
  EXPECT_EQ(event->getValue<std::string>("daemonEventSource"), "RestHandler");
  EXPECT_EQ(event->getObject("customData")->getValue<int>("size"), 42);
}

TEST_F(TelemetryActorTest, FailedUploadsAreRetriedWithTheSameRecordsAndAFreshUploadTime) {
  // 500, then a time-out, then success.
  peer_.SetScript([](int number, const std::string&) {
    return number == 1 ? 500 : number == 2 ? WebServicePeer::kNoAnswer : 200;
  });
  ActorRef actor = Start(Params(), peer_.Address(), {}, 300);
  Send(actor, "SnapshotGenerated");

  const std::vector<WebServicePeer::Request> requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::string> eventTimes;
  std::vector<std::string> uploadTimes;
  for (const WebServicePeer::Request& request : requests) {
    Poco::JSON::Object::Ptr body = Parse(request.body);
    uploadTimes.push_back(body->getValue<std::string>("clientUploadTime"));
    eventTimes.push_back(body->getArray("events")->getObject(0)->getValue<std::string>("clientEventTime"));
    EXPECT_EQ(EventNames(request.body), (std::vector<std::string>{"SnapshotGenerated"}));
  }
  EXPECT_EQ(eventTimes[0], eventTimes[1]);
  EXPECT_EQ(eventTimes[1], eventTimes[2]);
  // At least 5 ms (500 ms shortened) lie between the attempts.
  EXPECT_NE(uploadTimes[0], uploadTimes[1]);
  EXPECT_NE(uploadTimes[1], uploadTimes[2]);
  EXPECT_EQ(log_.LinesStartingWith("Failed to flush telemetry: ").size(), 2u);
  EXPECT_EQ(log_.LinesStartingWith("Retrying after ").size(), 2u);
}

TEST_F(TelemetryActorTest, ABatchIsTriedSixTimesWithDoublingDelaysThenTravelsWithTheNextEvent) {
  std::atomic<bool> healthy{false};
  peer_.SetScript([&](int, const std::string&) { return healthy ? 200 : 503; });
  ActorRef actor = Start(Params(), peer_.Address());
  Send(actor, "First");

  EXPECT_EQ(peer_.Requests().size(), 6u);
  const std::vector<std::string> retries = log_.LinesStartingWith("Retrying after ");
  ASSERT_EQ(retries.size(), 5u) << "no retry line after the sixth failure";
  const int64_t bounds[5][2] = {{500, 1000}, {1000, 2000}, {2000, 4000}, {4000, 8000}, {8000, 16000}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_GE(DelayOf(retries[i]), bounds[i][0]) << retries[i];
    EXPECT_LT(DelayOf(retries[i]), bounds[i][1]) << retries[i];
    EXPECT_EQ(retries[i].substr(retries[i].size() - 3), "ms.");
  }
  const std::vector<std::string> failures = log_.LinesStartingWith("Failed to flush telemetry: ");
  ASSERT_EQ(failures.size(), 6u);
  // The service's failure comes as the multi-line HTTP failure report.
  EXPECT_EQ(failures[5], "Failed to flush telemetry: HTTP failure:");
  size_t reported = 0;
  for (const auto& [priority, text] : log_.Lines()) {
    reported += text.find("Code: 503") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(reported, 6u) << "every failure names the status";

  healthy = true;
  Send(actor, "Second");
  const std::vector<WebServicePeer::Request> requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(EventNames(requests[6].body), (std::vector<std::string>{"First", "Second"})) << "oldest first";
}

TEST_F(TelemetryActorTest, WithoutAWebServiceAddressTheBatchIsDroppedAfterOneAttempt) {
  ActorRef actor = Start(Params(), "");
  Send(actor, "Lost");
  const std::vector<std::string> failures = log_.LinesStartingWith("Failed to flush telemetry: ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("Unable to fetch from web service as uri is unavailable"), std::string::npos);
  EXPECT_TRUE(log_.LinesStartingWith("Retrying after ").empty());

  CallExternal(0, fetcher_, &WebServiceFetcherBase::SetServiceUrl, peer_.Address());
  Send(actor, "Kept");
  ASSERT_EQ(peer_.Requests().size(), 1u);
  EXPECT_EQ(EventNames(peer_.Requests()[0].body), (std::vector<std::string>{"Kept"}));
}

TEST_F(TelemetryActorTest, EventsWaitWhileTheHeadersActorIsStoppedAndAreKeptInMemoryOnly) {
  ActorRef actor = Start(Params(), peer_.Address());
  ActorRef headers = system_.GetActorRef("ClientWebServiceHeaders");
  system_.StopActor(headers, std::chrono::seconds(10));
  Send(actor, "A");
  Send(actor, "B");
  EXPECT_TRUE(peer_.Requests().empty());
  EXPECT_TRUE(log_.LinesStartingWith("Failed to flush telemetry: ").empty());
}

TEST_F(TelemetryActorTest, StoppingUploadsWhatIsPendingOnce) {
  std::atomic<bool> healthy{false};
  peer_.SetScript([&](int, const std::string&) { return healthy ? 200 : 500; });
  ActorRef actor = Start(Params(), peer_.Address());
  Send(actor, "BeforeStop");
  ASSERT_EQ(peer_.Requests().size(), 6u);

  healthy = true;
  system_.StopActor(actor, std::chrono::seconds(10));
  const std::vector<WebServicePeer::Request> requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(EventNames(requests[6].body), (std::vector<std::string>{"BeforeStop"}));
}

TEST_F(TelemetryActorTest, StoppingWaitsForAFlushThatIsRetrying) {
  // The first attempt fails; the stop arrives while the flush waits to retry.
  peer_.SetScript([](int number, const std::string&) { return number == 1 ? 500 : 200; });
  ActorRef actor = Start(Params(), peer_.Address());
  std::future<void> sent = MakeExternalCall(0, actor, &TelemetryActorBase::SendEvent, std::string("InFlight"),
                                            JsonObjectPtr(), std::optional<std::string>());
  ASSERT_TRUE(peer_.WaitForRequests(1));
  system_.StopActor(actor, std::chrono::seconds(10));
  const std::vector<WebServicePeer::Request> requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 2u) << "uploaded once more, by the retry or by the stop";
  EXPECT_EQ(EventNames(requests[1].body), (std::vector<std::string>{"InFlight"}));
}

}  // namespace
