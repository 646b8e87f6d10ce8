// Frames larger than the connection's receive buffer: bodies read straight
// into pooled storage, handed on, given back and reused.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/LargeBufferPool.h"
#include "TcpTestSupport.h"

namespace {

using namespace tcp_test;

// A body whose every byte depends on its frame's number, so a body that
// shares storage with another one, or lands where another one was, shows.
std::string NumberedBody(size_t number, size_t size) {
  std::string body(size, static_cast<char>('a' + number % 26));
  const std::string mark = "<" + std::to_string(number) + ">";
  body.replace(0, std::min(mark.size(), size), mark, 0, std::min(mark.size(), size));
  if (size > 2 * mark.size()) {
    body.replace(size - mark.size(), mark.size(), mark);
    body.replace(size / 2, mark.size(), mark);
  }
  return body;
}

class LargeFrameTest : public ::testing::Test {
 protected:
  // A connected outgoing connection reporting to `events`, whose received
  // frames first pass `onFrame`, and the raw peer socket at the other end.
  std::pair<std::shared_ptr<TcpConnection>, tcp::socket> ConnectedPair(
      const std::shared_ptr<ConnectionEvents>& events,
      std::function<void(std::unique_ptr<TcpMessage>&)> onFrame = nullptr) {
    auto connection = std::make_shared<TcpConnection>(
        &io_.Context(), RemoteTcpEndpoint{"peer", Loopback(listener_.Port())}, factory_, nullptr, config_);
    TcpConnectionCallbacks callbacks = ConnectionEvents::CallbacksOf(events);
    if (onFrame) {
      callbacks.onMessageReceived.Set([events, onFrame](TcpConnectionBase*, std::unique_ptr<TcpMessage>& message) {
        onFrame(message);
        events->RecordReceived(message);
      });
    }
    connection->SetCallbacks(std::move(callbacks));
    connection->Connect(std::nullopt);
    tcp::socket peer = listener_.Accept();
    peer.set_option(tcp::no_delay(true));
    EXPECT_TRUE(events->WaitConnected());
    connection->StartReading();
    return {connection, std::move(peer)};
  }

  IoThread io_;
  TcpActorMessageFactory factory_;
  std::shared_ptr<TcpTransportConfig> config_ = std::make_shared<TcpTransportConfig>();
  RawListener listener_;
};

// Many large frames of changing sizes in one stream, the small ones between
// them included, with the receiver keeping every body, none, or every second
// one. Given back, a body's storage serves later frames of other sizes; each
// frame still carries exactly its own bytes, and a kept body is never
// overwritten by a later frame.
TEST_F(LargeFrameTest, ManyLargeFramesBackToBackArriveIntact) {
  const size_t kiB = 1024;
  const size_t sizes[] = {1024 * kiB,     700 * kiB, 1024 * kiB + 5, 65 * kiB, 20,
                          3 * 1024 * kiB, 64 * kiB,  1024 * kiB - 3, 300 * kiB};
  std::vector<std::string> bodies;
  std::string stream;
  for (size_t i = 0; i < 3 * std::size(sizes); ++i) {
    bodies.push_back(NumberedBody(i, sizes[i % std::size(sizes)]));
    stream += FrameBytes(*MakeFrame(bodies.back(), "sender", "/destination"));
  }
  struct Mode {
    const char* name;
    bool (*keeps)(size_t frame);
  };
  const Mode modes[] = {
      {"every body kept", [](size_t) { return true; }},
      {"every body given back once handed on", [](size_t) { return false; }},
      {"every second body given back", [](size_t frame) { return frame % 2 == 0; }},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    auto events = std::make_shared<ConnectionEvents>();
    // Written by the I/O thread before each report, read after the waits.
    std::vector<std::string> seen;
    auto onFrame = [&seen, &mode](std::unique_ptr<TcpMessage>& message) {
      const size_t frame = seen.size();
      seen.push_back(BodyText(*message));
      if (!mode.keeps(frame)) {
        message->body.reset();
      }
    };
    auto [connection, peer] = ConnectedPair(events, onFrame);
    boost::asio::write(peer, boost::asio::buffer(stream));
    ASSERT_TRUE(events->WaitReceived(bodies.size()));
    ASSERT_EQ(seen.size(), bodies.size());
    for (size_t i = 0; i < bodies.size(); ++i) {
      EXPECT_TRUE(seen[i] == bodies[i]) << "frame " << i << " of " << bodies[i].size() << " bytes";
      if (mode.keeps(i)) {
        EXPECT_TRUE(BodyText(*events->TakeReceived(i)) == bodies[i]) << "kept frame " << i;
      }
    }
    EXPECT_EQ(connection->GetConnectionInfo().bytesReceived, stream.size());
    EXPECT_TRUE(connection->IsConnected());
    connection->Disconnect();
    ASSERT_TRUE(events->WaitDisconnected());
  }
}

// A peer that closes in the middle of a frame ends the connection without
// handing on a partial frame, wherever the cut falls; the storage the frame
// had serves the next connection's frames soundly.
TEST_F(LargeFrameTest, APeerThatClosesMidFrameEndsTheConnectionWithoutAPartialFrame) {
  struct Case {
    const char* name;
    size_t bodySize;
    size_t sentOfBody;
  };
  const Case cases[] = {
      {"after the headers of a frame larger than the receive buffer", 1 << 20, 0},
      {"inside a body larger than the receive buffer", 1 << 20, 300 * 1024},
      {"one byte short of such a body", 1 << 20, (1 << 20) - 1},
      {"inside a body that fits the receive buffer", 30 * 1024, 10 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture root("");
    auto events = std::make_shared<ConnectionEvents>();
    auto [connection, peer] = ConnectedPair(events);
    const std::string whole = FrameBytes(*MakeFrame(NumberedBody(1, c.bodySize), "s", "/d"));
    const size_t headers = whole.size() - c.bodySize;
    const std::string good = FrameBytes(*MakeFrame(NumberedBody(0, 200 * 1024)));
    boost::asio::write(peer, boost::asio::buffer(good + whole.substr(0, headers + c.sentOfBody)));
    peer.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(events->WaitDisconnected());
    ASSERT_EQ(events->ReceivedCount(), 1u);
    EXPECT_TRUE(BodyText(*events->TakeReceived(0)) == NumberedBody(0, 200 * 1024));
    EXPECT_EQ(root.Count(" failed on receive: ("), 1);
    EXPECT_EQ(StateOnceClosed(root, *connection), TcpConnectionState::Idle);

    auto nextEvents = std::make_shared<ConnectionEvents>();
    auto [next, nextPeer] = ConnectedPair(nextEvents);
    const std::string body = NumberedBody(2, c.bodySize);
    boost::asio::write(nextPeer, boost::asio::buffer(FrameBytes(*MakeFrame(body))));
    ASSERT_TRUE(nextEvents->WaitReceived(1));
    EXPECT_TRUE(BodyText(*nextEvents->TakeReceived(0)) == body);
    // Closed before its peer goes, so that it logs nothing into the next case.
    next->Disconnect();
    ASSERT_TRUE(nextEvents->WaitDisconnected());
  }
}

}  // namespace
