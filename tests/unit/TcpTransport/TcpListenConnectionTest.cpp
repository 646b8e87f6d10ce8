#include "Actors/TcpTransport/TcpListenConnection.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "TcpTestSupport.h"

namespace {

using namespace tcp_test;

// The undefined-behaviour checks that come with AddressSanitizer in the
// fuzz build look up a type's tables through a pipe they open for the
// purpose; with no descriptor left that fails, and they report every virtual
// call as one on a broken object.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerNeedsDescriptors = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerNeedsDescriptors = true;
#else
constexpr bool kSanitizerNeedsDescriptors = false;
#endif
#else
constexpr bool kSanitizerNeedsDescriptors = false;
#endif

// Lowers the process's open-file limit to the lowest free descriptor, so that
// creating any descriptor (an accepted socket) fails with EMFILE; restores it.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    const int lowestFree = ::dup(0);
    EXPECT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~NoDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

 private:
  rlimit saved_{};
};

class TcpListenConnectionTest : public ::testing::Test {
 protected:
  std::shared_ptr<TcpListenConnection> MakeListener(AcceptedConnectionFactory factory,
                                                    tcp::endpoint endpoint = Loopback(0)) {
    return std::make_shared<TcpListenConnection>(io_.Context(), endpoint, factory_, std::move(factory),
                                                 "ListenTest");
  }
  // Collects the connections handed to the callback.
  std::shared_ptr<TcpListenConnection::ConnectionCallback> Collector() {
    return std::make_shared<TcpListenConnection::ConnectionCallback>(
        [this](std::shared_ptr<TcpConnectionBase> connection) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            accepted_.push_back(std::move(connection));
          }
          changes_.Notify();
        });
  }
  size_t AcceptedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_.size();
  }
  bool WaitAccepted(size_t count) {
    return changes_.Wait([&] { return AcceptedCount() == count; });
  }
  static void StopAndWait(TcpListenConnection& listener) {
    std::promise<void> done;
    listener.AsyncStop([&done] { done.set_value(); });
    done.get_future().wait();
  }

  // Before the thread that runs the callbacks, so they outlive it: a waiter
  // may see its condition hold and end the test while the callback that
  // made it hold is still notifying.
  std::mutex mutex_;
  Changes changes_;  // of accepted_ and of what the tests' factories count
  IoThread io_;
  TcpActorMessageFactory factory_;
  RawListener client_;  // the clients' own context
  std::vector<std::shared_ptr<TcpConnectionBase>> accepted_;
};

TEST_F(TcpListenConnectionTest, AcceptsConnectionsOnTheAssignedPort) {
  LogCapture log("ListenTest.ListenConnection");
  auto listener = MakeListener(&CreateIncomingConnection<TcpConnection>);
  listener->Listen();
  const tcp::endpoint bound = listener->GetEndpoint();
  EXPECT_NE(bound.port(), 0);
  EXPECT_EQ(log.Count("Listening on 127.0.0.1:" + std::to_string(bound.port())), 1);
  listener->SetConnectionCallback(Collector());
  tcp::socket a = client_.Connect(bound.port());
  tcp::socket b = client_.Connect(bound.port());
  ASSERT_TRUE(WaitAccepted(2));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(accepted_[0]->GetDirection(), TcpConnectionDirection::Incoming);
    EXPECT_TRUE(accepted_[0]->IsConnected());
  }
  StopAndWait(*listener);
  EXPECT_EQ(log.Count("Stopped listening on 127.0.0.1:" + std::to_string(bound.port())), 1);
  boost::system::error_code error;
  tcp::socket refused(client_.Context());
  refused.connect(bound, error);
  EXPECT_TRUE(error) << "nothing listens after the stop";
}

TEST_F(TcpListenConnectionTest, DropsConnectionsWithoutCallback) {
  auto listener = MakeListener(&CreateIncomingConnection<TcpConnection>);
  listener->Listen();
  tcp::socket first = client_.Connect(listener->GetEndpoint().port());
  EXPECT_EQ(ReadUntilClosed(first), "");
  listener->SetConnectionCallback(std::make_shared<TcpListenConnection::ConnectionCallback>());
  tcp::socket second = client_.Connect(listener->GetEndpoint().port());
  EXPECT_EQ(ReadUntilClosed(second), "");
  StopAndWait(*listener);
}

TEST_F(TcpListenConnectionTest, KeepsAcceptingWhenTheFactoryFails) {
  LogCapture log("ListenTest.ListenConnection");
  std::atomic<int> calls{0};
  auto listener =
      MakeListener([this, &calls](std::unique_ptr<tcp::socket> socket,
                                  const TcpMessageFactory& factory) -> std::shared_ptr<TcpConnectionBase> {
        const int call = ++calls;
        changes_.Notify();
        if (call == 1) {
          throw std::runtime_error("factory broke");
        }
        if (call == 2) {
          return nullptr;
        }
        return CreateIncomingConnection<TcpConnection>(std::move(socket), factory);
      });
  listener->Listen();
  listener->SetConnectionCallback(Collector());
  const uint16_t port = listener->GetEndpoint().port();
  tcp::socket thrown = client_.Connect(port);
  EXPECT_EQ(ReadUntilClosed(thrown), "") << "the socket of a failed factory is closed";
  tcp::socket nulled = client_.Connect(port);
  ASSERT_TRUE(changes_.Wait([&] { return calls.load() == 2; }));
  tcp::socket fine = client_.Connect(port);
  ASSERT_TRUE(WaitAccepted(1));
  EXPECT_EQ(log.Count("Failed to initialize accepted connection: "), 1);
  EXPECT_EQ(log.Count("factory broke"), 1);
  StopAndWait(*listener);
}

// With no descriptor left every accept fails at once. The listener pauses
// before each retry instead of spinning, reports the failure once, and takes
// the waiting connection when descriptors are free again.
TEST_F(TcpListenConnectionTest, FailedAcceptsPauseBeforeTheNextAndAreReportedOnce) {
  if (kSanitizerNeedsDescriptors) {
    GTEST_SKIP() << "the sanitizers' checks need descriptors of their own";
  }
  LogCapture log("ListenTest.ListenConnection");
  auto listener = MakeListener(&CreateIncomingConnection<TcpConnection>);
  listener->Listen();
  listener->SetConnectionCallback(Collector());
  tcp::socket client(client_.Context());
  client.open(tcp::v4());  // before the limit: the client needs no new descriptor
  {
    NoDescriptorLeft limit;
    const auto start = std::chrono::steady_clock::now();
    client.connect(Loopback(listener->GetEndpoint().port()));
    ASSERT_TRUE(log.WaitForCount("Accept failed (", 3, std::chrono::minutes(1)));
    // Three failures are at least two pauses apart, however loaded the machine.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * TcpListenConnection::kAcceptRetryPause);
    EXPECT_EQ(log.Count("Failed to accept a new connection: "), 1);
    EXPECT_EQ(AcceptedCount(), 0u);
  }
  ASSERT_TRUE(WaitAccepted(1));
  StopAndWait(*listener);
}

TEST_F(TcpListenConnectionTest, BindFailureIsLoggedAndThrown) {
  LogCapture log("ListenTest.ListenConnection");
  RawListener occupant;
  auto listener = MakeListener(&CreateIncomingConnection<TcpConnection>, occupant.Endpoint());
  // SO_REUSEADDR does not let two sockets listen on one port.
  EXPECT_THROW(listener->Listen(), IoException);
  EXPECT_EQ(log.Count("bind or listen failed! Details: "), 1);
  EXPECT_EQ(log.Count(", endpoint: 127.0.0.1:" + std::to_string(occupant.Port())), 1);
  StopAndWait(*listener);
  EXPECT_EQ(log.Count("Stopped listening on "), 1);
  StopAndWait(*listener);
  EXPECT_EQ(log.Count("Stopped listening on "), 1) << "a second stop does nothing";
}

TEST_F(TcpListenConnectionTest, SecondListenFailsWithoutALine) {
  LogCapture log("ListenTest.ListenConnection");
  auto listener = MakeListener(&CreateIncomingConnection<TcpConnection>);
  listener->Listen();
  log.Clear();
  EXPECT_THROW(listener->Listen(), IoException);
  EXPECT_EQ(log.Count("bind or listen failed"), 0);
  StopAndWait(*listener);
}

TEST_F(TcpListenConnectionTest, AsyncStopFromInsideTheStrandRunsAtOnce) {
  auto listener = MakeListener(&CreateIncomingConnection<TcpConnection>);
  listener->Listen();
  bool ranBeforeReturn = false;
  io_.Run([&] {
    // An I/O thread with a free strand dispatches the stop step at once.
    bool done = false;
    listener->AsyncStop([&done] { done = true; });
    ranBeforeReturn = done;
  });
  EXPECT_TRUE(ranBeforeReturn);
}

TEST_F(TcpListenConnectionTest, ListensOnIpv6WhenAvailable) {
  boost::system::error_code error;
  tcp::acceptor probe(client_.Context());
  probe.open(tcp::v6(), error);
  if (!error) {
    probe.bind(tcp::endpoint(boost::asio::ip::address_v6::loopback(), 0), error);
  }
  if (error) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  probe.close();
  auto listener = MakeListener(&CreateIncomingConnection<TcpConnection>,
                               tcp::endpoint(boost::asio::ip::address_v6::loopback(), 0));
  listener->Listen();
  EXPECT_TRUE(listener->GetEndpoint().address().is_v6());
  listener->SetConnectionCallback(Collector());
  tcp::socket client(client_.Context());
  client.connect(listener->GetEndpoint());
  ASSERT_TRUE(WaitAccepted(1));
  StopAndWait(*listener);
}

}  // namespace
