#include "Actors/TcpTransport/TcpConnection.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ProtoBufSerializer.h"
#include "Actors/TcpTransport/TcpTransport.h"
#include "TcpTestSupport.h"

namespace {

using namespace tcp_test;

class TcpConnectionTest : public ::testing::Test {
 protected:
  // An outgoing connection to `port` on 127.0.0.1, reporting to `events`.
  std::shared_ptr<TcpConnection> Outgoing(uint16_t port, std::shared_ptr<TLSContext> tls = nullptr) {
    auto connection = std::make_shared<TcpConnection>(
        &io_.Context(), RemoteTcpEndpoint{"peer:" + std::to_string(port), Loopback(port)}, factory_, std::move(tls),
        config_);
    connection->SetCallbacks(ConnectionEvents::CallbacksOf(events_));
    return connection;
  }

  // A connected outgoing connection and the raw peer socket at the other end.
  std::pair<std::shared_ptr<TcpConnection>, tcp::socket> ConnectedPair() {
    auto connection = Outgoing(listener_.Port());
    connection->Connect(std::nullopt);
    tcp::socket peer = listener_.Accept();
    EXPECT_TRUE(events_->WaitConnected());
    return {connection, std::move(peer)};
  }

  // A second connection with the same settings, connected and reading but
  // otherwise left alone: what an inactivity test judges its own against.
  struct Silent {
    std::shared_ptr<ConnectionEvents> events = std::make_shared<ConnectionEvents>();
    std::shared_ptr<TcpConnection> connection;
    tcp::socket peer;
  };
  Silent SilentConnection() {
    Silent silent{
        .connection = std::make_shared<TcpConnection>(
            &io_.Context(), RemoteTcpEndpoint{"silent", Loopback(listener_.Port())}, factory_, nullptr, config_),
        .peer = tcp::socket(io_.Context())};
    silent.connection->SetCallbacks(ConnectionEvents::CallbacksOf(silent.events));
    silent.connection->Connect(std::nullopt);
    silent.peer = listener_.Accept();
    if (silent.events->WaitConnected()) {
      silent.connection->StartReading();
    }
    return silent;
  }

  // Sends `batch` as one batch and expects exactly `expected` at the peer,
  // and each frame reported sent.
  void ExpectOnTheWire(TcpConnection& connection, tcp::socket& peer, std::vector<std::unique_ptr<TcpMessage>> batch,
                       const std::string& expected) {
    const int count = static_cast<int>(batch.size());
    connection.SendMessages(std::move(batch));
    std::string received(expected.size(), '\0');
    ASSERT_TRUE(ReadExactly(peer, received.data(), received.size()));
    EXPECT_TRUE(received == expected) << "the frames reached the peer altered or out of order";
    ASSERT_TRUE(events_->WaitSent(count));
    EXPECT_EQ(connection.GetConnectionInfo().bytesSent, expected.size());
  }

  IoThread io_;
  TcpActorMessageFactory factory_;
  std::shared_ptr<TcpTransportConfig> config_ = std::make_shared<TcpTransportConfig>();
  std::shared_ptr<ConnectionEvents> events_ = std::make_shared<ConnectionEvents>();
  RawListener listener_;
};

TEST_F(TcpConnectionTest, ConnectsSendsAndReadsFrames) {
  auto connection = Outgoing(listener_.Port());
  EXPECT_EQ(connection->GetState(), TcpConnectionState::Idle);
  EXPECT_EQ(connection->Describe(), " ? peer:" + std::to_string(listener_.Port()));
  connection->Connect(std::nullopt);
  tcp::socket peer = listener_.Accept();
  ASSERT_TRUE(events_->WaitConnected());
  EXPECT_TRUE(connection->IsConnected());
  EXPECT_EQ(connection->GetDirection(), TcpConnectionDirection::Outgoing);
  const std::string local = FormatEndpoint(peer.remote_endpoint());
  EXPECT_EQ(connection->Describe(), local + " -> peer:" + std::to_string(listener_.Port()));

  auto outgoing = MakeFrame("to the peer", "me", "/You");
  const std::string expected = FrameBytes(*outgoing);
  connection->SendMessage(std::move(outgoing));
  EXPECT_EQ(ReadFrameFrom(peer), expected);
  ASSERT_TRUE(events_->WaitSent(1));

  connection->StartReading();
  auto first = MakeFrame("first", "You", "/me");
  first->uncompressedBodyLength = 0;
  auto second = MakeFrame(std::string(100000, 'x'));
  boost::asio::write(peer, boost::asio::buffer(FrameBytes(*first) + FrameBytes(*second)));
  ASSERT_TRUE(events_->WaitReceived(2));
  auto a = events_->TakeReceived(0);
  auto b = events_->TakeReceived(1);
  EXPECT_EQ(BodyText(*a), "first");
  EXPECT_EQ(static_cast<TcpActorMessage&>(*a).senderName, "You");
  EXPECT_EQ(static_cast<TcpActorMessage&>(*a).destinationName, "/me");
  EXPECT_EQ(BodyText(*b), std::string(100000, 'x'));

  const TcpConnectionInfo info = connection->GetConnectionInfo();
  EXPECT_EQ(info.messagesSent, 1u);
  EXPECT_EQ(info.bytesSent, expected.size());
  EXPECT_EQ(info.messagesReceived, 2u);
  EXPECT_EQ(info.bytesReceived, FrameBytes(*MakeFrame("first", "You", "/me")).size() + 8 + 100000);
  EXPECT_EQ(info.state, TcpConnectionState::Connected);
  EXPECT_EQ(info.remote.name, "peer:" + std::to_string(listener_.Port()));
  EXPECT_EQ(events_->DisconnectedCount(), 0);
}

// Every report reaches the owner with no lock of the connection held, so the
// owner may call back into it, from any thread, whatever it was told.
// Frames of every size class around the receive buffer (64 KiB): small ones,
// one that fills the buffer exactly, one just larger, one far larger, and
// one with names in its optional header.
std::vector<std::unique_ptr<TcpActorMessage>> MixedFrames() {
  std::vector<std::unique_ptr<TcpActorMessage>> frames;
  for (int i = 0; i < 300; ++i) {
    frames.push_back(Written(MakeFrame("small " + std::to_string(i))));
  }
  frames.push_back(Written(MakeFrame(std::string(64 * 1024, 'f'))));
  frames.push_back(Written(MakeFrame("after a full buffer", "sender", "/destination")));
  frames.push_back(Written(MakeFrame(std::string(64 * 1024 + 1, 'g'))));
  frames.push_back(Written(MakeFrame(std::string(1000000, 'h'), "big", "/one")));
  for (int i = 0; i < 300; ++i) {
    frames.push_back(
        Written(MakeFrame(std::string(static_cast<size_t>(i * 37 % 5000), 'm') + "|" + std::to_string(i))));
  }
  return frames;
}

TEST_F(TcpConnectionTest, ABatchIsWrittenInOrderAndEachFrameReported) {
  auto [connection, peer] = ConnectedPair();
  connection->StartReading();
  std::vector<std::unique_ptr<TcpActorMessage>> frames = MixedFrames();
  std::string expected;
  std::vector<std::unique_ptr<TcpMessage>> batch;
  for (auto& frame : frames) {
    expected += FrameBytes(*frame);
    batch.push_back(std::move(frame));
  }
  const int count = static_cast<int>(batch.size());
  ExpectOnTheWire(*connection, peer, std::move(batch), expected);
  EXPECT_EQ(events_->HandedBackCount(), 0u);
  EXPECT_EQ(connection->GetConnectionInfo().messagesSent, static_cast<uint64_t>(count));
  // The next batch is taken once the first one is reported.
  connection->SendMessage(Written(MakeFrame("next batch")));
  EXPECT_EQ(ReadBodyFrom(peer), "next batch");
}

// Frames whose bodies go out from the messages they came from, in pieces,
// among whole ones: on the wire each is the frame of the plain encoding.
TEST_F(TcpConnectionTest, BodiesInPiecesReachThePeerAsTheirPlainEncoding) {
  auto [connection, peer] = ConnectedPair();
  connection->StartReading();
  ProtoBufSerializer serializer;
  std::string expected;
  std::vector<std::unique_ptr<TcpMessage>> batch;
  for (int i = 0; i < 6; ++i) {
    auto request = std::make_unique<RequestMessage>();
    request->Envelope().set_request_id(static_cast<uint64_t>(i));
    request->Envelope().set_version_major(1);
    request->Envelope().set_version_minor(0);
    request->Envelope().set_session_token(std::string((1 << 20) + i * 4099, static_cast<char>('k' + i)));
    request->Envelope().set_timeout_ms(static_cast<uint64_t>(i));
    auto whole = Written(MakeFrame(request->Envelope().SerializeAsString(), "from", "/to"));
    auto frame = CreateTcpActorMessage(serializer, std::move(request), "from", "/to");
    ASSERT_FALSE(frame->bodyPieces.empty());
    frame->WriteHeader();
    expected += FrameBytes(*whole);
    batch.push_back(std::move(frame));
    batch.push_back(Written(MakeFrame("between " + std::to_string(i))));
    expected += FrameBytes(*MakeFrame("between " + std::to_string(i)));
  }
  ExpectOnTheWire(*connection, peer, std::move(batch), expected);
}

TEST_F(TcpConnectionTest, FramesAreReassembledWhereverTheStreamSplitsThem) {
  std::vector<std::unique_ptr<TcpActorMessage>> frames = MixedFrames();
  std::string stream;
  for (auto& frame : frames) {
    stream += FrameBytes(*frame);
  }
  // In one write (many frames per receive), and in pieces of odd sizes that
  // cut headers, optional headers and bodies.
  for (const bool pieces : {false, true}) {
    SCOPED_TRACE(pieces ? "in pieces" : "in one write");
    auto events = std::make_shared<ConnectionEvents>();
    auto connection = std::make_shared<TcpConnection>(
        &io_.Context(), RemoteTcpEndpoint{"peer", Loopback(listener_.Port())}, factory_, nullptr, config_);
    connection->SetCallbacks(ConnectionEvents::CallbacksOf(events));
    connection->Connect(std::nullopt);
    tcp::socket peer = listener_.Accept();
    peer.set_option(tcp::no_delay(true));
    ASSERT_TRUE(events->WaitConnected());
    connection->StartReading();
    if (!pieces) {
      boost::asio::write(peer, boost::asio::buffer(stream));
    } else {
      const size_t sizes[] = {1, 3, 7, 8, 9, 13, 4096, 65535, 65537, 250000};
      size_t at = 0;
      for (size_t i = 0; at < stream.size(); ++i) {
        const size_t n = std::min(sizes[i % std::size(sizes)], stream.size() - at);
        boost::asio::write(peer, boost::asio::buffer(stream.data() + at, n));
        at += n;
      }
    }
    ASSERT_TRUE(events->WaitReceived(frames.size()));
    for (size_t i = 0; i < frames.size(); ++i) {
      auto received = events->TakeReceived(i);
      ASSERT_EQ(BodyText(*received), BodyText(*frames[i])) << "frame " << i;
      auto& frame = static_cast<TcpActorMessage&>(*received);
      EXPECT_EQ(frame.senderName, frames[i]->senderName) << "frame " << i;
      EXPECT_EQ(frame.destinationName, frames[i]->destinationName) << "frame " << i;
    }
    const TcpConnectionInfo info = connection->GetConnectionInfo();
    EXPECT_EQ(info.messagesReceived, frames.size());
    EXPECT_EQ(info.bytesReceived, stream.size());
    EXPECT_TRUE(connection->IsConnected());
  }
}

TEST_F(TcpConnectionTest, ABatchThatCannotBeSentComesBackLastFrameFirst) {
  // Not connected: at once.
  {
    auto connection = Outgoing(listener_.Port());
    std::vector<std::unique_ptr<TcpMessage>> batch;
    batch.push_back(MakeFrame("one"));
    batch.push_back(MakeFrame("two"));
    batch.push_back(MakeFrame("three"));
    connection->SendMessages(std::move(batch));
    ASSERT_EQ(events_->HandedBackCount(), 3u);
    EXPECT_EQ(BodyText(*events_->TakeHandedBack(0)), "three");
    EXPECT_EQ(BodyText(*events_->TakeHandedBack(1)), "two");
    EXPECT_EQ(BodyText(*events_->TakeHandedBack(2)), "one");
  }
  // Disconnected while the batch is being written: copies of every frame.
  auto events = std::make_shared<ConnectionEvents>();
  auto connection = std::make_shared<TcpConnection>(
      &io_.Context(), RemoteTcpEndpoint{"peer", Loopback(listener_.Port())}, factory_, nullptr, config_);
  connection->SetCallbacks(ConnectionEvents::CallbacksOf(events));
  connection->Connect(std::nullopt);
  tcp::socket peer = listener_.Accept();
  ASSERT_TRUE(events->WaitConnected());
  // Far more than the socket buffers hold while the peer reads nothing.
  const std::string large(40 * 1024 * 1024, 'w');
  std::vector<std::unique_ptr<TcpMessage>> batch;
  batch.push_back(Written(MakeFrame("first")));
  batch.push_back(Written(MakeFrame(large)));
  batch.push_back(Written(MakeFrame("last")));
  connection->SendMessages(std::move(batch));
  char first = 0;
  ASSERT_EQ(peer.read_some(boost::asio::buffer(&first, 1)), 1u);
  connection->Disconnect();
  ASSERT_TRUE(events->WaitDisconnected());
  ASSERT_EQ(events->HandedBackCount(), 3u);
  EXPECT_EQ(BodyText(*events->TakeHandedBack(0)), "last");
  EXPECT_EQ(BodyText(*events->TakeHandedBack(1)), large);
  EXPECT_EQ(BodyText(*events->TakeHandedBack(2)), "first");
  EXPECT_EQ(events->SentCount(), 0);
}

TEST_F(TcpConnectionTest, ReportsComeWithoutTheConnectionsLock) {
  auto unlocked = std::make_shared<std::map<std::string, bool>>();
  auto probe = [unlocked](const std::string& report, TcpConnectionBase* reporter) {
    const std::shared_ptr<TcpConnectionCommon> connection =
        static_cast<TcpConnectionCommon*>(reporter)->weak_from_this().lock();
    ASSERT_NE(connection, nullptr);
    const bool free = CompletesElsewhere([connection] { (void)connection->GetConnectionInfo(); });
    auto [entry, inserted] = unlocked->emplace(report, free);
    entry->second = entry->second && free;
  };
  std::shared_ptr<ConnectionEvents> events = events_;
  TcpConnectionCallbacks callbacks;
  callbacks.onConnected.Set([probe, events](TcpConnectionBase* c) {
    probe("connected", c);
    events->RecordConnected();
  });
  callbacks.onDisconnected.Set([probe, events](TcpConnectionBase* c) {
    probe("disconnected", c);
    events->RecordDisconnected();
  });
  callbacks.onMessageReceived.Set([probe, events](TcpConnectionBase* c, std::unique_ptr<TcpMessage>& m) {
    probe("received", c);
    events->RecordReceived(m);
  });
  callbacks.onMessageSent.Set([probe, events](TcpConnectionBase* c, std::unique_ptr<TcpMessage>& m) {
    probe(m ? "handed back" : "sent", c);
    events->RecordSent(m);
  });

  auto connection = std::make_shared<TcpConnection>(
      &io_.Context(), RemoteTcpEndpoint{"peer", Loopback(listener_.Port())}, factory_, nullptr, config_);
  connection->SetCallbacks(std::move(callbacks));
  connection->Connect(std::nullopt);
  tcp::socket peer = listener_.Accept();
  ASSERT_TRUE(events_->WaitConnected());
  connection->StartReading();
  boost::asio::write(peer, boost::asio::buffer(FrameBytes(*MakeFrame("in"))));
  ASSERT_TRUE(events_->WaitReceived(1));
  connection->SendMessage(MakeFrame("out"));
  ASSERT_TRUE(events_->WaitSent(1));
  connection->Disconnect();
  ASSERT_TRUE(events_->WaitDisconnected());
  // Not connected: handed straight back, on this thread.
  connection->SendMessage(MakeFrame("late"));
  EXPECT_EQ(events_->HandedBackCount(), 1u);

  const std::map<std::string, bool> expected = {
      {"connected", true}, {"disconnected", true}, {"handed back", true}, {"received", true}, {"sent", true}};
  EXPECT_EQ(*unlocked, expected);
}

TEST_F(TcpConnectionTest, MalformedFramesCloseTheirConnectionOnly) {
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t TcpMessageErrorCounters::*unused;
  };
  const Case cases[] = {
      {"unknown type", FixedHeader(99, 8, 1) + "x", nullptr},
      {"no body", FixedHeader(10, 8, 0), nullptr},
      {"short header", FixedHeader(10, 4, 1) + "x", nullptr},
      {"body beyond the limit", FixedHeader(10, 8, 41943041), nullptr},
      {"bad record", FixedHeader(10, 12, 1) + Bytes({1, 0, 0, 2}) + "x", nullptr},
      {"record past the end", FixedHeader(10, 16, 1) + Bytes({2, 0, 0, 5, 'a', 1, 0, 0}) + "x", nullptr},
      {"closed inside the header", std::string("\x00\x0A\x00", 3), nullptr},
      {"closed inside the body", FixedHeader(10, 8, 10) + "abc", nullptr},
  };
  // A second connection keeps working while the bad ones are refused.
  auto [good, goodPeer] = ConnectedPair();
  good->StartReading();
  int disconnects = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = std::make_shared<ConnectionEvents>();
    auto connection = std::make_shared<TcpConnection>(
        &io_.Context(), RemoteTcpEndpoint{"bad", Loopback(listener_.Port())}, factory_, nullptr, config_);
    connection->SetCallbacks(ConnectionEvents::CallbacksOf(events));
    connection->Connect(std::nullopt);
    tcp::socket peer = listener_.Accept();
    ASSERT_TRUE(events->WaitConnected());
    connection->StartReading();
    // A good frame first: refusal comes from the bad one, not the start.
    boost::asio::write(peer, boost::asio::buffer(FrameBytes(*MakeFrame("ok")) + c.bytes));
    if (std::string(c.name).starts_with("closed")) {
      peer.shutdown(tcp::socket::shutdown_send);
    }
    ASSERT_TRUE(events->WaitDisconnected());
    EXPECT_EQ(events->ReceivedCount(), 1u);
    // The refused connection's socket is closed: the peer reads the end.
    EXPECT_EQ(ReadUntilClosed(peer), "");
    ++disconnects;

    boost::asio::write(goodPeer, boost::asio::buffer(FrameBytes(*MakeFrame(c.name))));
    ASSERT_TRUE(events_->WaitReceived(static_cast<size_t>(disconnects)));
  }
  EXPECT_TRUE(good->IsConnected());
  EXPECT_EQ(events_->DisconnectedCount(), 0);
}

TEST_F(TcpConnectionTest, ReportsAPeerThatClosesInsideAHeader) {
  LogCapture root("");
  // Plain names rather than a structured binding: lambdas below capture them.
  auto pair = ConnectedPair();
  std::shared_ptr<TcpConnection>& connection = pair.first;
  tcp::socket& peer = pair.second;
  connection->StartReading();
  boost::asio::write(peer, boost::asio::buffer(std::string(5, '\0')));
  peer.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(events_->WaitDisconnected());
  EXPECT_EQ(events_->ReceivedCount(), 0u);
  EXPECT_EQ(root.Count(" failed on receive: ("), 1);
  EXPECT_EQ(root.Count(" closed."), 1);
  EXPECT_EQ(StateOnceClosed(root, *connection), TcpConnectionState::Idle);
}

// A socket accepted on a fresh acceptor and the peer socket connected to it.
std::pair<std::unique_ptr<tcp::socket>, tcp::socket> AcceptOne(boost::asio::io_context& context) {
  tcp::acceptor acceptor(context, Loopback(0));
  auto accepted = std::make_unique<tcp::socket>(context);
  tcp::socket peer(context);
  std::thread dialler([&] { peer.connect(acceptor.local_endpoint()); });
  acceptor.accept(*accepted);
  dialler.join();
  return {std::move(accepted), std::move(peer)};
}

TEST_F(TcpConnectionTest, AcceptedSocketsAreConnectedAndNamedAfterThePeer) {
  auto [accepted, peer] = AcceptOne(io_.Context());
  const tcp::endpoint peerEndpoint = peer.local_endpoint();

  auto connection = std::make_shared<TcpConnection>(std::move(accepted), factory_);
  EXPECT_EQ(connection->GetState(), TcpConnectionState::Connected);
  EXPECT_EQ(connection->GetDirection(), TcpConnectionDirection::Incoming);
  EXPECT_EQ(connection->GetName(), FormatEndpoint(peerEndpoint));
  EXPECT_EQ(connection->GetRemoteEndpoint().endpoint, peerEndpoint);
  EXPECT_NE(connection->Describe().find(" <- " + FormatEndpoint(peerEndpoint)), std::string::npos);
  connection->SetCallbacks(ConnectionEvents::CallbacksOf(events_));
  connection->Start(config_, nullptr);
  EXPECT_TRUE(events_->WaitConnected());
  connection->StartReading();
  boost::asio::write(peer, boost::asio::buffer(FrameBytes(*MakeFrame("hello"))));
  ASSERT_TRUE(events_->WaitReceived(1));
  EXPECT_EQ(BodyText(*events_->TakeReceived(0)), "hello");
}

TEST_F(TcpConnectionTest, AcceptedConnectionSendsWhatWasHandedOverBeforeReading) {
  auto [accepted, peer] = AcceptOne(io_.Context());
  auto connection = std::make_shared<TcpConnection>(std::move(accepted), factory_);
  connection->SetCallbacks(ConnectionEvents::CallbacksOf(events_));
  connection->Start(config_, nullptr);
  // As an owner sending from its connected callback: on the I/O thread, so
  // the write step runs at once, before StartReading.
  io_.Run([&connection] { connection->SendMessage(Written(MakeFrame("early"))); });
  connection->StartReading();
  EXPECT_EQ(ReadBodyFrom(peer), "early");
  EXPECT_TRUE(events_->WaitSent(1));
}

TEST_F(TcpConnectionTest, AMessageHandedOverJustBeforeReadingStartsIsWrittenOnce) {
  // Plain names rather than a structured binding: lambdas below capture them.
  auto pair = ConnectedPair();
  std::shared_ptr<TcpConnection>& connection = pair.first;
  tcp::socket& peer = pair.second;
  // Another thread hands the message over while the I/O thread is busy in
  // the connected callback, which then starts reading: both queue the write
  // step for the same message.
  io_.Run([&connection] {
    std::thread([&connection] { connection->SendMessage(Written(MakeFrame("once"))); }).join();
    connection->StartReading();
  });
  EXPECT_EQ(ReadBodyFrom(peer), "once");
  ASSERT_TRUE(events_->WaitSent(1));
  connection->SendMessage(Written(MakeFrame("next")));
  EXPECT_EQ(ReadBodyFrom(peer), "next");
  ASSERT_TRUE(events_->WaitSent(2));
  EXPECT_TRUE(connection->IsConnected());
  EXPECT_EQ(events_->DisconnectedCount(), 0);
  EXPECT_EQ(connection->GetConnectionInfo().messagesSent, 2u);
}

TEST_F(TcpConnectionTest, NotConnectedHandsMessagesBack) {
  auto connection = Outgoing(listener_.Port());
  connection->SendMessage(MakeFrame("never sent"));
  ASSERT_EQ(events_->HandedBackCount(), 1u);
  EXPECT_EQ(BodyText(*events_->TakeHandedBack(0)), "never sent");
  // An idle connection has nothing to report on disconnect.
  EXPECT_EQ(events_->DisconnectedCount(), 0);
  connection->Disconnect();
  EXPECT_EQ(events_->DisconnectedCount(), 0);
}

TEST_F(TcpConnectionTest, RefusedConnectIsReportedAsDisconnect) {
  LogCapture root("");
  const ClosedPort closed;
  auto connection = Outgoing(closed.Port());
  connection->Connect(std::nullopt);
  ASSERT_TRUE(events_->WaitDisconnected());
  EXPECT_EQ(events_->ConnectedCount(), 0);
  EXPECT_EQ(root.Count("TCP Connection failed for"), 1);
  EXPECT_EQ(connection->GetDirection(), TcpConnectionDirection::Outgoing);
}

TEST_F(TcpConnectionTest, ConnectTimeoutBoundsTheTlsHandshake) {
  LogCapture root("");
  // The peer accepts and never answers the handshake.
  auto tls = TestTlsFactory()->CreateClientCtx("peer");
  auto connection = Outgoing(listener_.Port(), tls);
  connection->Connect(std::chrono::milliseconds(150));
  tcp::socket silent = listener_.Accept();
  ASSERT_TRUE(events_->WaitDisconnected());
  EXPECT_EQ(events_->ConnectedCount(), 0);
  EXPECT_EQ(root.Count("Failed to connect to peer:" + std::to_string(listener_.Port()) + ": timeout"), 1);
}

TEST_F(TcpConnectionTest, ConnectWithoutTimeoutUsesTheConfiguration) {
  config_->connectTimeoutMs = 120;
  auto tls = TestTlsFactory()->CreateClientCtx("peer");
  auto connection = Outgoing(listener_.Port(), tls);
  connection->Connect(std::nullopt);
  // Connect in any state but Idle does nothing. Asked while the attempt is
  // still connecting: once it has ended the connection is Idle again, and a
  // new attempt would race with the end of the old one's handshake.
  connection->Connect(std::nullopt);
  tcp::socket silent = listener_.Accept();
  ASSERT_TRUE(events_->WaitDisconnected());
  EXPECT_EQ(events_->DisconnectedCount(), 1);
}

TEST_F(TcpConnectionTest, InactivityClosesAConnectionThatKeepsSending) {
  // Judged against a silent connection with the same limit that starts
  // counting later: the sending one must close first, sends restarting
  // nothing.
  config_->inactivityTimeoutMs = 300;
  // Plain names rather than a structured binding: lambdas below capture them.
  auto pair = ConnectedPair();
  std::shared_ptr<TcpConnection>& connection = pair.first;
  tcp::socket& peer = pair.second;
  connection->StartReading();
  std::thread reader([&peer] { ReadUntilClosed(peer); });
  Silent silent = SilentConnection();
  ASSERT_TRUE(silent.events->WaitConnected());
  int sent = 0;
  // A message now and then (the wait for the silent one's end paces them).
  while (!silent.events->Wait([](const ConnectionEvents::Counts& c) { return c.disconnected > 0; }, 20ms)) {
    if (events_->DisconnectedCount() == 0) {
      connection->SendMessage(Written(MakeFrame("ping")));
      ASSERT_TRUE(
          events_->Wait([&](const ConnectionEvents::Counts& c) { return c.sent > sent || c.disconnected > 0; }));
      ++sent;
    }
  }
  EXPECT_GT(sent, 1);
  EXPECT_EQ(events_->DisconnectedCount(), 1);
  reader.join();
}

TEST_F(TcpConnectionTest, ReceivedFramesKeepTheConnectionOpen) {
  // Judged against a silent connection with the same limit that starts
  // counting later: without restarts on receipt the receiving connection
  // would close first, so no clock reading decides the outcome.
  config_->inactivityTimeoutMs = 1000;
  auto [active, activePeer] = ConnectedPair();
  active->StartReading();
  Silent silent = SilentConnection();
  ASSERT_TRUE(silent.events->WaitConnected());
  size_t frames = 0;
  // A frame now and then (the wait for the silent one's end paces them)
  // until the silent connection has closed for inactivity.
  while (!silent.events->Wait([](const ConnectionEvents::Counts& c) { return c.disconnected > 0; }, 50ms)) {
    boost::asio::write(activePeer, boost::asio::buffer(FrameBytes(*MakeFrame("keep"))));
    ASSERT_TRUE(events_->WaitReceived(++frames));
  }
  EXPECT_GT(frames, 1u);
  EXPECT_EQ(events_->DisconnectedCount(), 0);
  EXPECT_TRUE(active->IsConnected());
}

TEST_F(TcpConnectionTest, AShorterLimitSetWhileOpenCountsFromTheNextReceivedFrame) {
  // Armed with the default half hour; only a wait re-armed with the new
  // limit on receipt can end the connection within the test's patience.
  config_->inactivityTimeoutMs = 1800000;
  auto [connection, peer] = ConnectedPair();
  connection->StartReading();
  boost::asio::write(peer, boost::asio::buffer(FrameBytes(*MakeFrame("first"))));
  ASSERT_TRUE(events_->WaitReceived(1));
  config_->inactivityTimeoutMs = 100;
  boost::asio::write(peer, boost::asio::buffer(FrameBytes(*MakeFrame("second"))));
  ASSERT_TRUE(events_->WaitReceived(2));
  EXPECT_TRUE(events_->WaitDisconnected());
}

TEST_F(TcpConnectionTest, DisconnectDuringAWriteHandsBackACopy) {
  LogCapture root("");
  auto [connection, peer] = ConnectedPair();
  // Far more than the socket buffers hold while the peer reads nothing.
  const std::string body(40 * 1024 * 1024, 'w');
  connection->SendMessage(Written(MakeFrame(body)));
  // The first bytes at the peer: the write is under way, and the socket
  // buffers cannot take the rest while the peer reads no more.
  char first = 0;
  ASSERT_EQ(peer.read_some(boost::asio::buffer(&first, 1)), 1u);
  connection->Disconnect();
  ASSERT_TRUE(events_->WaitDisconnected());
  ASSERT_EQ(events_->HandedBackCount(), 1u);
  EXPECT_EQ(BodyText(*events_->TakeHandedBack(0)), body);
  EXPECT_TRUE(root.WaitFor("EndSendMessage failed"));
  EXPECT_EQ(events_->SentCount(), 0);
}

TEST_F(TcpConnectionTest, ConnectionsGoAwayOnceDisconnected) {
  LogCapture root("");
  // Plain names rather than a structured binding: lambdas below capture them.
  auto pair = ConnectedPair();
  std::shared_ptr<TcpConnection>& connection = pair.first;
  tcp::socket& peer = pair.second;
  std::weak_ptr<TcpConnection> weak = connection;
  connection->Disconnect();  // resets the handlers that held it
  ASSERT_TRUE(events_->WaitDisconnected());
  EXPECT_EQ(StateOnceClosed(root, *connection), TcpConnectionState::Idle);
  (void)io_.Idle();  // learns the thread's id while the connection is held
  connection.reset();
  // What else held it are handlers queued on the I/O thread; once that
  // thread waits for I/O again, every one of them has run.
  for (;;) {
    const bool settled = io_.Idle();
    if (weak.expired()) {
      break;
    }
    ASSERT_FALSE(settled) << "something still holds the connection";
    std::this_thread::yield();
  }
  EXPECT_EQ(ReadUntilClosed(peer), "");
}

TEST_F(TcpConnectionTest, DestroyingAConnectedConnectionClosesAndReports) {
  auto [accepted, peer] = AcceptOne(io_.Context());
  auto connection = std::make_shared<TcpConnection>(std::move(accepted), factory_);
  connection->SetCallbacks(ConnectionEvents::CallbacksOf(events_));
  ASSERT_TRUE(connection->IsConnected());
  connection.reset();
  EXPECT_EQ(events_->DisconnectedCount(), 1);
  EXPECT_EQ(ReadUntilClosed(peer), "");
}

TEST_F(TcpConnectionTest, ReleasedSocketLeavesAnIdleConnectionWithTheEmptyRecord) {
  auto [connection, peer] = ConnectedPair();
  std::unique_ptr<tcp::socket> socket = connection->ReleaseSocket();
  ASSERT_NE(socket, nullptr);
  EXPECT_TRUE(socket->is_open());
  EXPECT_EQ(connection->GetState(), TcpConnectionState::Idle);
  const TcpConnectionInfo info = connection->GetConnectionInfo();
  EXPECT_EQ(info.direction, TcpConnectionDirection::Unknown);
  EXPECT_EQ(info.remote.name, "");
  EXPECT_EQ(info.localEndpoint, tcp::endpoint());
  EXPECT_EQ(connection->ReleaseSocket(), nullptr) << "only a connected connection hands out";
  // Nothing to report: the connection is idle.
  connection->Disconnect();
  EXPECT_EQ(events_->DisconnectedCount(), 0);
}

TEST_F(TcpConnectionTest, AdoptSocketRefusedWhileConnected) {
  auto [connection, peer] = ConnectedPair();
  auto spare = std::make_unique<tcp::socket>(io_.Context());
  EXPECT_FALSE(connection->AdoptSocket(std::move(spare)));
  EXPECT_NE(spare, nullptr) << "the argument is left alone";
  connection->Disconnect();
}

class TcpConnectionTlsTest : public TcpConnectionTest {
 protected:
  // A server-side connection over the next socket accepted by `acceptor`.
  std::shared_ptr<TcpConnection> Accept(tcp::acceptor& acceptor, std::shared_ptr<ConnectionEvents> events) {
    auto socket = std::make_unique<tcp::socket>(io_.Context());
    acceptor.accept(*socket);
    auto connection = std::make_shared<TcpConnection>(std::move(socket), factory_);
    connection->SetCallbacks(ConnectionEvents::CallbacksOf(events));
    return connection;
  }
};

TEST_F(TcpConnectionTlsTest, ExchangesFramesOverTls) {
  tcp::acceptor acceptor(io_.Context(), Loopback(0));
  auto factory = TestTlsFactory();
  auto client = Outgoing(acceptor.local_endpoint().port(), factory->CreateClientCtx("peer"));
  client->Connect(std::nullopt);
  auto serverEvents = std::make_shared<ConnectionEvents>();
  auto server = Accept(acceptor, serverEvents);
  server->Start(config_, factory->CreateServerCtx(nullptr));
  ASSERT_TRUE(events_->WaitConnected());
  ASSERT_TRUE(serverEvents->WaitConnected());
  client->StartReading();
  server->StartReading();

  server->SendMessage(Written(MakeFrame(std::string(300000, 's'), "srv", "/cli")));
  client->SendMessage(Written(MakeFrame("from the client")));
  ASSERT_TRUE(events_->WaitReceived(1));
  ASSERT_TRUE(serverEvents->WaitReceived(1));
  EXPECT_EQ(BodyText(*events_->TakeReceived(0)), std::string(300000, 's'));
  EXPECT_EQ(BodyText(*serverEvents->TakeReceived(0)), "from the client");
  client->Disconnect();
  EXPECT_TRUE(serverEvents->WaitDisconnected());
}

TEST_F(TcpConnectionTlsTest, RejectedCertificateFailsTheConnect) {
  LogCapture log("Tcp.Connection");
  tcp::acceptor acceptor(io_.Context(), Loopback(0));
  auto serverFactory = TestTlsFactory();
  auto clientFactory = TestTlsFactory(/*trustOtherCa=*/true);
  auto client = Outgoing(acceptor.local_endpoint().port(), clientFactory->CreateClientCtx("peer"));
  client->Connect(std::nullopt);
  auto serverEvents = std::make_shared<ConnectionEvents>();
  auto server = Accept(acceptor, serverEvents);
  server->Start(config_, serverFactory->CreateServerCtx(nullptr));
  ASSERT_TRUE(events_->WaitDisconnected());
  EXPECT_TRUE(serverEvents->WaitDisconnected());
  EXPECT_EQ(events_->ConnectedCount(), 0);
  EXPECT_EQ(serverEvents->ConnectedCount(), 0);
  EXPECT_EQ(log.Count("TLS client handshake failed for "), 1);
  EXPECT_EQ(log.Count("TLS server handshake failed for "), 1);
}

}  // namespace
