#include "Daemon/OrvikPortFinder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "DaemonTestSupport.h"
#include "DirectoryWatch.h"
#include "Rest/HttpHandler.h"
#include "Rest/RestfulService.h"
#include "TestDeadline.h"

namespace {

uint16_t RandomPortInRange() {
  static std::mt19937 random{std::random_device{}()};
  return static_cast<uint16_t>(
      std::uniform_int_distribution<int>(OrvikPortFinder::kLowestPort, OrvikPortFinder::kHighestPort)(random));
}

// The machine's one turn at the probed range for the cases of this program.
// A scan reaches every listener on 127.0.0.1 in the range of every process
// of this program on the machine, so a copy running beside this one (ctest
// side by side, another checkout's run) probes this copy's peers, and its
// requests count among theirs; its peers would also be listed by this
// copy's scan. Each case that serves or scans the range holds the turn. A
// holder's close of the turn's file, which also lets go of its lock, wakes
// the waiters.
class RangeTurn {
 public:
  RangeTurn() {
    // The machine's /tmp, not TMPDIR, which runs side by side may set apart.
    const std::filesystem::path directory = "/tmp/orvik-port-finder-" + std::to_string(::getuid());
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    fd_ = ::open((directory / "turn").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    taken_ = fd_ >= 0 && WaitInDirectory(
                             directory, [this] { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; },
                             std::chrono::duration_cast<std::chrono::milliseconds>(test_support::kDeadline));
  }
  ~RangeTurn() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  RangeTurn(const RangeTurn&) = delete;
  RangeTurn& operator=(const RangeTurn&) = delete;

  bool Taken() const { return taken_; }

 private:
  int fd_ = -1;
  bool taken_ = false;
};

// Answers GET "app/info" with a fixed body and counts the requests.
class InfoHandler : public HttpHandler {
 public:
  explicit InfoHandler(std::string body) : body_(std::move(body)) {}

  void HttpGet(const std::string& path, const HttpHeaders& /*headers*/, const HttpParameters& /*parameters*/,
               std::istream* /*in*/, std::ostream* out) override {
    ++requests;
    if (path != "info") {
      ORVIK_THROW(NotImplementedException());
    }
    *out << body_;
  }

  std::atomic<int> requests{0};

 private:
  const std::string body_;
};

// A peer on a port the finder probes (7778..19278), chosen at random until
// one binds, serving `body` as its information document.
struct FakePeer {
  explicit FakePeer(const std::string& body) : handler(std::make_shared<InfoHandler>(body)) {
    for (int attempt = 0; attempt < 200 && !service; ++attempt) {
      auto candidate = std::make_unique<RestfulService>("127.0.0.1", RandomPortInRange(), "FakePeer");
      try {
        candidate->Listen();
      } catch (const BindToPortException&) {
        continue;
      }
      candidate->RegisterHandler("app", handler);
      candidate->Start();
      service = std::move(candidate);
    }
  }

  uint16_t Port() const { return service->GetPort(); }

  std::shared_ptr<InfoHandler> handler;
  std::unique_ptr<RestfulService> service;
};

std::string VersionDocument(const std::string& major) {
  return "{\"process\": {\"version\": {\"versionMajor\": " + major + "}}}";
}

TEST(PortFinderTest, KeepsCompatibleDaemonsInOrderAndSkipsEveryMalformedAnswer) {
  struct Case {
    std::string body;
    bool kept;
  };
  const Case cases[] = {
      {VersionDocument("3"), true},
      {VersionDocument("2"), false},
      {VersionDocument("0"), false},
      {VersionDocument("255"), true},
      {VersionDocument("300"), false},
      {VersionDocument(std::to_string(CurrentExecutableVersion.version.Major())), true},
      {VersionDocument("\"three\""), false},
      {VersionDocument("null"), false},
      {"{\"system\": {}}", false},
      {"{\"process\": \"text\"}", false},
      {"{\"process\": null}", false},
      {"{\"process\": {}}", false},
      {"{\"process\": {\"version\": 7}}", false},
      {"{\"process\": {\"version\": {}}}", false},
      {"[1, 2]", false},
      {"not json", false},
  };
  const RangeTurn turn;
  ASSERT_TRUE(turn.Taken()) << "another copy held the probed range past the deadline";
  std::vector<std::unique_ptr<FakePeer>> peers;
  std::vector<uint16_t> ports;
  std::vector<uint16_t> expected;
  for (const Case& c : cases) {
    peers.push_back(std::make_unique<FakePeer>(c.body));
    ASSERT_TRUE(peers.back()->service) << "no free port in the probed range";
    ports.push_back(peers.back()->Port());
    if (c.kept) {
      expected.push_back(ports.back());
    }
  }
  // A port nobody listens on any more, and two just outside the range.
  {
    FakePeer gone(VersionDocument("3"));
    ASSERT_TRUE(gone.service);
    ports.insert(ports.begin() + 1, gone.Port());
  }
  ports.insert(ports.begin(), OrvikPortFinder::kLowestPort - 1);
  ports.push_back(OrvikPortFinder::kHighestPort + 1);

  std::atomic<bool> stopping{false};
  OrvikPortFinder::FilterPortsByProductVersion(&ports, stopping);
  EXPECT_EQ(ports, expected);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    EXPECT_EQ(peers[i]->handler->requests.load(), 1) << cases[i].body;
  }
}

TEST(PortFinderTest, AStopEndsTheScanBeforeAnyProbe) {
  const RangeTurn turn;
  ASSERT_TRUE(turn.Taken()) << "another copy held the probed range past the deadline";
  FakePeer peer(VersionDocument("3"));
  ASSERT_TRUE(peer.service);
  std::atomic<bool> stopping{true};
  std::vector<uint16_t> none;
  EXPECT_NO_THROW(OrvikPortFinder::FilterPortsByProductVersion(&none, stopping));
  std::vector<uint16_t> ports{peer.Port()};
  try {
    OrvikPortFinder::FilterPortsByProductVersion(&ports, stopping);
    ADD_FAILURE() << "the scan went on";
  } catch (const ExceptionWrapper<InvalidStateException>& e) {
    EXPECT_EQ(std::string(e.GetOriginalMessage()), "Orvik daemon is stopping");
  }
  EXPECT_EQ(peer.handler->requests.load(), 0);
}

// A daemon of the test process whose REST service binds a port of the probed
// range; the endpoint of all of them is `endpointPort`.
std::unique_ptr<DaemonTest::Harness> StartDaemonInRange(uint16_t endpointPort) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto harness = std::make_unique<DaemonTest::Harness>();
    harness->Set("restEndpoint", "127.0.0.1:" + std::to_string(RandomPortInRange()));
    harness->Set("portFinderEndpoint", "127.0.0.1:" + std::to_string(endpointPort));
    try {
      harness->Start();
      return harness;
    } catch (const BindToPortException&) {
    }
  }
  return nullptr;
}

std::vector<uint16_t> AskEndpoint(uint16_t port) {
  const DaemonTest::Reply reply = DaemonTest::Call(port, "GET", "/v1", {}, "");
  EXPECT_EQ(reply.status, 200) << reply.body;
  Poco::JSON::Parser parser;
  const auto list = parser.parse(reply.body).extract<Poco::JSON::Object::Ptr>()->getArray("ports");
  std::vector<uint16_t> ports;
  for (std::size_t i = 0; list && i < list->size(); ++i) {
    ports.push_back(list->getElement<uint16_t>(static_cast<unsigned int>(i)));
  }
  return ports;
}

// Waits for one of the daemons' endpoints to serve, within the tests'
// deadline; its index, or -1.
int WaitForServingEndpoint(const std::vector<DaemonTest::Harness*>& daemons) {
  int serving = -1;
  test_support::PollFor([&] {
    for (std::size_t i = 0; i < daemons.size(); ++i) {
      if (daemons[i]->Get().GetPortFinder().WaitUntilServing(std::chrono::milliseconds(50))) {
        serving = static_cast<int>(i);
        return true;
      }
    }
    return false;
  });
  return serving;
}

TEST(PortFinderTest, ThreeDaemonsShareOneEndpointThatListsTheirPortsAndOutlivesItsHolder) {
  const RangeTurn turn;
  ASSERT_TRUE(turn.Taken()) << "another copy held the probed range past the deadline";
  uint16_t endpointPort = 0;
  {
    RestfulService probe("127.0.0.1", 0, "FreePort");
    probe.Listen();
    endpointPort = probe.GetPort();
  }
  std::vector<std::unique_ptr<DaemonTest::Harness>> daemons;
  for (int i = 0; i < 3; ++i) {
    daemons.push_back(StartDaemonInRange(endpointPort));
    ASSERT_TRUE(daemons.back()) << "no free port in the probed range";
  }
  std::vector<DaemonTest::Harness*> all{daemons[0].get(), daemons[1].get(), daemons[2].get()};
  const int holder = WaitForServingEndpoint(all);
  ASSERT_GE(holder, 0);
  int serving = 0;
  for (auto* daemon : all) {
    serving += daemon->Get().GetPortFinder().IsServing() ? 1 : 0;
  }
  EXPECT_EQ(serving, 1);

  // The daemons of other programs on this machine (tests side by side) are
  // listed too; these three are each listed once.
  const std::vector<uint16_t> expected{daemons[0]->RestPort(), daemons[1]->RestPort(), daemons[2]->RestPort()};
  std::vector<uint16_t> listed = AskEndpoint(endpointPort);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  for (const uint16_t port : expected) {
    EXPECT_EQ(std::count(listed.begin(), listed.end(), port), 1) << port;
  }

  // The holder stops: another daemon takes the endpoint over, and the
  // stopped daemon's port is gone from the list.
  const uint16_t gonePort = all[holder]->RestPort();
  all[holder]->Get().Stop();
  std::vector<DaemonTest::Harness*> rest;
  for (auto* daemon : all) {
    if (daemon != all[holder]) {
      rest.push_back(daemon);
    }
  }
  ASSERT_GE(WaitForServingEndpoint(rest), 0);
  listed = AskEndpoint(endpointPort);
  for (const uint16_t port : expected) {
    EXPECT_EQ(std::count(listed.begin(), listed.end(), port), port == gonePort ? 0 : 1) << port;
  }
}

}  // namespace
