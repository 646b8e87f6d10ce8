#include "Rest/Internal/RequestGate.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Rest/Internal/CloseOnExecSockets.h"
#include "RestTestSupport.h"
#include "TestDeadline.h"

namespace {

using RestInternal::RequestGate;

class OkHandler : public Poco::Net::HTTPRequestHandler {
 public:
  void handleRequest(Poco::Net::HTTPServerRequest& /*request*/, Poco::Net::HTTPServerResponse& response) override {
    response.send() << "ok";
  }
};

class OkFactory : public RestInternal::GateHandlerFactory {
 public:
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& /*request*/) override {
    return new OkHandler;
  }
};

// A gate on a port of 127.0.0.1 with small bounds, so that each shows at once.
class RequestGateTest : public ::testing::Test {
 protected:
  void StartGate(std::chrono::milliseconds headTime) {
    RestInternal::CloseOnExecServerSocket socket;
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    socket.listen(64);
    port_ = socket.address().port();
    RequestGate::Limits limits;
    limits.workers = 2;
    limits.waitingHeads = 4;
    limits.headBytes = 1024;
    limits.headTime = headTime;
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(false);
    gate_ =
        std::make_unique<RequestGate>(socket, RestInternal::GateHandlerFactory::Ptr(new OkFactory), params, limits);
  }

  Poco::Net::StreamSocket Connect(const std::string& sent = "") {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port_));
    if (!sent.empty()) {
      socket.sendBytes(sent.data(), static_cast<int>(sent.size()));
    }
    return socket;
  }

  // Whether the gate closes the connection (within the deadline) rather than
  // answer or keep it.
  static bool ClosedByGate(Poco::Net::StreamSocket& socket) {
    socket.setReceiveTimeout(
        Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(test_support::kDeadline).count()));
    char byte;
    try {
      return socket.receiveBytes(&byte, 1) == 0;
    } catch (const Poco::TimeoutException&) {
      return false;
    } catch (const Poco::Net::NetException&) {
      return true;  // reset
    }
  }

  // Whether the connection is still open with nothing to read now.
  static bool StillOpen(Poco::Net::StreamSocket& socket) { return !socket.poll(0, Poco::Net::Socket::SELECT_READ); }

  uint16_t port_ = 0;
  std::unique_ptr<RequestGate> gate_;
};

TEST_F(RequestGateTest, AHeadNotEndedInTimeOrTooLongIsClosedWhileCompleteRequestsAreServed) {
  StartGate(std::chrono::milliseconds(300));
  Poco::Net::StreamSocket partial = Connect("GET / HTTP/1.1\r\nHost: x\r\n");
  Poco::Net::StreamSocket silent = Connect();
  Poco::Net::StreamSocket tooLong = Connect("GET / HTTP/1.1\r\nX: " + std::string(2000, 'a'));
  EXPECT_EQ(RestTest::Exchange(port_, RestTest::Request("GET", "/")).body, "ok");
  EXPECT_TRUE(ClosedByGate(tooLong));
  EXPECT_TRUE(ClosedByGate(partial));
  EXPECT_TRUE(ClosedByGate(silent));
  EXPECT_EQ(RestTest::Exchange(port_, RestTest::Request("GET", "/")).body, "ok");
}

// Heads that take longer than any test: only the bound closes connections.
constexpr auto kLongHeadTime = std::chrono::duration_cast<std::chrono::milliseconds>(4 * test_support::kDeadline);

TEST_F(RequestGateTest, BeyondItsBoundTheOldestWaitingConnectionMakesRoom) {
  StartGate(kLongHeadTime);
  std::vector<Poco::Net::StreamSocket> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(Connect("GET / HTTP/1.1\r\n"));
  }
  // Served: the gate has taken the four before it.
  EXPECT_EQ(RestTest::Exchange(port_, RestTest::Request("GET", "/")).body, "ok");
  Poco::Net::StreamSocket fifth = Connect("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(ClosedByGate(waiting[0]));
  for (int i = 1; i < 4; ++i) {
    EXPECT_TRUE(StillOpen(waiting[i])) << i;
  }
  EXPECT_TRUE(StillOpen(fifth));
}

TEST_F(RequestGateTest, AStopClosesEveryConnectionAndASecondStopDoesNothing) {
  StartGate(kLongHeadTime);
  Poco::Net::StreamSocket partial = Connect("GET / HTTP/1.1\r\n");
  EXPECT_EQ(RestTest::Exchange(port_, RestTest::Request("GET", "/")).body, "ok");
  gate_->Stop();
  EXPECT_TRUE(ClosedByGate(partial));
  gate_->Stop();
  EXPECT_THROW(Connect(), Poco::Net::ConnectionRefusedException);
}

}  // namespace
