/*
 * Checks that endpoints passed to NotifyResolved reach the callback given to Start, in sending
 * order and on a thread other than the caller's. The fixture shares one observer, a log capture
 * and a sink: a test starts the observer with a callback that fills the sink, notifies, and waits
 * on the sink for the expected count. Tests that expect something not to arrive stop the observer
 * first and only then look at the sink.
 */
#include "Common/Proxy/ProxyObserver.h"

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProxyTestSupport.h"

namespace {

using boost::asio::ip::tcp;
using ProxyTest::Collected;
using ProxyTest::Endpoint;

class ProxyObserverTest : public ::testing::Test {
 protected:
  ProxyTest::DebugLog log_{"ProxyObserver"};
  std::shared_ptr<ProxyObserver> observer_ = std::make_shared<ProxyObserver>("host-a");
  Collected collected_;

  // The callback keeps a reference to the sink, so a test that passes a local sink has to stop the
  // observer itself before that sink goes out of scope; TearDown would come too late.
  std::function<void(const tcp::endpoint&)> Collect(Collected& into) {
    return [&into](const tcp::endpoint& endpoint) { into.Add(endpoint); };
  }

  // Members are destroyed in reverse order, collected_ before observer_, so the thread has to end
  // here, while its sink still exists.
  void TearDown() override { observer_->Stop(); }
};

TEST_F(ProxyObserverTest, NotificationsBeforeStartAreDeliveredAfterStart) {
  observer_->NotifyResolved(Endpoint("10.0.0.1", 1));
  observer_->Start(Collect(collected_));
  EXPECT_EQ(collected_.WaitFor(1), std::vector<tcp::endpoint>{Endpoint("10.0.0.1", 1)});
  EXPECT_EQ(log_.Matching("host-a | Starting...").size(), 1u);
}

TEST_F(ProxyObserverTest, DeliversEveryNotificationOnceInOrderOnItsOwnThread) {
  // A plain variable is enough, as it is read only after Stop has waited for the callback's
  // thread.
  std::thread::id callbackThread;
  std::atomic<int> calls{0};
  observer_->Start([&](const tcp::endpoint& endpoint) {
    callbackThread = std::this_thread::get_id();
    ++calls;
    collected_.Add(endpoint);
  });
  const std::vector<tcp::endpoint> sent = {Endpoint("10.0.0.1", 1), Endpoint("10.0.0.2", 2), Endpoint("::1", 3)};
  for (const tcp::endpoint& endpoint : sent) {
    observer_->NotifyResolved(endpoint);
  }
  EXPECT_EQ(collected_.WaitFor(3), sent);
  // Stopping first makes the count final: a duplicate delivered late would turn 3 into 4.
  observer_->Stop();
  EXPECT_EQ(calls, 3);
  EXPECT_NE(callbackThread, std::this_thread::get_id());
}

TEST_F(ProxyObserverTest, NotificationsFromManyThreadsAllArrive) {
  observer_->Start(Collect(collected_));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 100; ++i) {
        // The port carries sender and sequence: thread 3 at step 42 sends port 342, which the
        // check below splits again into 342 / 100 = 3 and 342 % 100 = 42.
        observer_->NotifyResolved(Endpoint("10.0.0.1", static_cast<unsigned short>(t * 100 + i)));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::vector<tcp::endpoint> got = collected_.WaitFor(800);
  ASSERT_EQ(got.size(), 800u);
  // Per sender thread, the order of notification is kept.
  std::vector<int> last(8, -1);
  // Starting from -1 lets step 0 pass. As the comparison is strict, a duplicate fails too, so 800
  // endpoints leave room only for 100 from each of the 8 senders.
  for (const tcp::endpoint& endpoint : got) {
    const int t = endpoint.port() / 100;
    EXPECT_GT(endpoint.port() % 100, last[t]);
    last[t] = endpoint.port() % 100;
  }
}

TEST_F(ProxyObserverTest, SecondStartKeepsTheFirstCallbackAndSecondStopOnlyLogs) {
  Collected second;
  observer_->Start(Collect(collected_));
  observer_->Start(Collect(second));
  EXPECT_EQ(log_.Matching("host-a | Start called for a running ProxyObserver").size(), 1u);
  observer_->NotifyResolved(Endpoint("10.0.0.1", 1));
  EXPECT_EQ(collected_.WaitFor(1).size(), 1u);
  observer_->Stop();
  // The counts below are taken before TearDown stops the observer once more, so that call does not
  // add to them.
  observer_->Stop();
  EXPECT_TRUE(second.Get().empty());
  EXPECT_EQ(log_.Matching("host-a | Stop called for a not-running ProxyObserver").size(), 1u);
  EXPECT_EQ(log_.Matching("host-a | Stopped").size(), 1u);
}

TEST_F(ProxyObserverTest, RestartWithAnotherCallbackDeliversToIt) {
  observer_->Start(Collect(collected_));
  observer_->Stop();
  Collected second;
  observer_->Start(Collect(second));
  observer_->NotifyResolved(Endpoint("10.0.0.2", 2));
  EXPECT_EQ(second.WaitFor(1), std::vector<tcp::endpoint>{Endpoint("10.0.0.2", 2)});
  observer_->Stop();
  EXPECT_TRUE(collected_.Get().empty());
}

TEST_F(ProxyObserverTest, StopDeliversWhatWasQueuedWhenTheThreadWokeBeforeReturning) {
  // Queued before Start: whenever Stop comes, the thread's first wake-up
  // takes all five, and Stop waits for their delivery.
  for (unsigned short port = 1; port <= 5; ++port) {
    observer_->NotifyResolved(Endpoint("10.0.0.3", port));
  }
  observer_->Start(Collect(collected_));
  observer_->Stop();
  EXPECT_EQ(collected_.Get().size(), 5u);
}

TEST_F(ProxyObserverTest, CallbackMayNotifyAgainWithoutDeadlock) {
  observer_->Start([this](const tcp::endpoint& endpoint) {
    collected_.Add(endpoint);
    // Port 1 leads to 2 and 2 to 3, where the chain ends. The nested call is made on the
    // observer's own thread, so it would hang if a lock it needs were held during the callback.
    if (endpoint.port() < 3) {
      observer_->NotifyResolved(Endpoint("10.0.0.4", static_cast<unsigned short>(endpoint.port() + 1)));
    }
  });
  observer_->NotifyResolved(Endpoint("10.0.0.4", 1));
  EXPECT_EQ(collected_.WaitFor(3).size(), 3u);
}

// A callback that throws once must not silence the observer: the error is
// logged and the notifications after it still arrive.
TEST_F(ProxyObserverTest, ThrowingCallbackIsLoggedAndLaterNotificationsStillArrive) {
  std::atomic<int> calls{0};
  observer_->Start([&](const tcp::endpoint& endpoint) {
    // The old value is compared, so only the first call throws, yet it is counted: 3 calls, 2
    // endpoints collected.
    if (calls++ == 0) {
      throw std::runtime_error("no route");
    }
    collected_.Add(endpoint);
  });
  observer_->NotifyResolved(Endpoint("10.0.0.5", 1));
  // Waiting for the log line puts the next two notifications after the failure, not into the same
  // batch.
  ASSERT_TRUE(log_.WaitFor("host-a | onResolved raised: no route"));
  observer_->NotifyResolved(Endpoint("10.0.0.5", 2));
  observer_->NotifyResolved(Endpoint("10.0.0.5", 3));
  EXPECT_EQ(collected_.WaitFor(2), (std::vector<tcp::endpoint>{Endpoint("10.0.0.5", 2), Endpoint("10.0.0.5", 3)}));
  EXPECT_EQ(calls, 3);
}

TEST(ProxyObserverLifetimeTest, DestroyingARunningObserverStopsItsThread) {
  // Declared outside the block so that it outlives the observer whose callback writes to it.
  Collected collected;
  {
    ProxyObserver observer("owner");
    observer.Start([&](const tcp::endpoint& endpoint) { collected.Add(endpoint); });
    observer.NotifyResolved(Endpoint("10.0.0.6", 6));
    collected.WaitFor(1);
  }
  EXPECT_EQ(collected.Get().size(), 1u);
}

}  // namespace
