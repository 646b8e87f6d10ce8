// Shared pieces of the TCP transport tests: frames as bytes, an I/O thread,
// recorded connection events, raw loopback sockets, TLS factories with
// certificates made by the tests and host configurations.
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "Actors/TcpTransport/ConnectionHttpProxy.h"
#include "Actors/TcpTransport/TcpConnection.h"
#include "Actors/TcpTransport/TcpHostConfig.h"
#include "Actors/TcpTransport/TcpMessage.h"
#include "Actors/TcpTransport/TcpTransportConfig.h"
#include "Common/Logging/LoggingSystem.h"
#include "ClosedPort.h"
#include "ConnectionEvents.h"
#include "IoThread.h"
#include "LogCapture.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Common/ThreadAnnotations.h"
#include "Crypto/TLSContext.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "TestCertificates.h"
#include "WireBytes.h"

namespace tcp_test {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

/// What a test waits for when it changes only in the test's own callbacks:
/// each callback makes its change and then calls Notify, and Wait checks
/// again at each notification instead of polling. Safe to notify from any
/// thread; the condition is checked under the lock, so it must not wait for
/// a callback that notifies.
class Changes {
 public:
  void Notify() {
    // Notified under the lock: a waiter between its check and its wait
    // cannot miss it, and one whose condition already holds cannot return
    // and destroy this object while the notification is still running.
    ThreadMutexLock lock(mutex_);
    changed_.notify_all();
  }

  /// Waits until `condition` holds; false after `timeout`, which only a
  /// broken test reaches.
  bool Wait(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60000ms) {
    ThreadMutexLock lock(mutex_);
    // The analysis does not follow the wait's release and retake of the lock.
    return changed_.wait_for(lock.Native(), timeout, [&]() NO_THREAD_SAFETY_ANALYSIS { return condition(); });
  }

 private:
  ThreadMutex mutex_;
  std::condition_variable changed_;
};

// -- Frames --------------------------------------------------------------------

/// The body of a frame, whole or in pieces.
inline std::string BodyText(const TcpMessage& message) {
  if (!message.bodyPieces.empty()) {
    std::string text;
    for (const MemRange& piece : message.bodyPieces) {
      text.append(piece.Data(), piece.Size());
    }
    return text;
  }
  return message.body ? std::string(message.body->Data(), message.bodyLength) : std::string();
}

/// The bytes of a frame as the writer puts it on the wire.
inline std::string FrameBytes(TcpActorMessage& frame) {
  frame.WriteHeader();
  std::string bytes(reinterpret_cast<const char*>(frame.header), kTcpFixedHeaderLength);
  if (frame.optionalHeaderLength != 0) {
    bytes.append(frame.optionalHeader->Data(), frame.optionalHeaderLength);
  }
  bytes += BodyText(frame);
  return bytes;
}

/// A request frame (type 10) with `body` bytes and the two names.
inline std::unique_ptr<TcpActorMessage> MakeFrame(const std::string& body, const std::string& sender = "",
                                                  const std::string& destination = "",
                                                  MessagePriority priority = 0) {
  auto frame = std::make_unique<TcpActorMessage>();
  frame->messageType = RequestMessage::kTypeId;
  frame->senderName = sender;
  frame->destinationName = destination;
  frame->priority = priority;
  frame->body = std::make_unique<MutableBuffer>(MemRange(body.data(), body.size()));
  frame->bodyLength = body.size();
  return frame;
}

/// The frame with its header written, ready for a connection.
inline std::unique_ptr<TcpActorMessage> Written(std::unique_ptr<TcpActorMessage> frame) {
  frame->WriteHeader();
  return frame;
}

/// The fixed header of a frame: type, header length, body length.
inline std::string FixedHeader(uint16_t type, uint16_t headerLength, uint32_t bodyLength) {
  const unsigned char bytes[8] = {
      static_cast<unsigned char>(type >> 8),         static_cast<unsigned char>(type),
      static_cast<unsigned char>(headerLength >> 8), static_cast<unsigned char>(headerLength),
      static_cast<unsigned char>(bodyLength >> 24),  static_cast<unsigned char>(bodyLength >> 16),
      static_cast<unsigned char>(bodyLength >> 8),   static_cast<unsigned char>(bodyLength)};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

// -- I/O -----------------------------------------------------------------------

/// Runs `probe` on a thread of its own and tells whether it finished within
/// `timeout`. Called from a report, false means the report came with a lock
/// held that the probe needs; the probe then finishes once the report
/// returns, so nothing hangs.
inline bool CompletesElsewhere(std::function<void()> probe,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([probe = std::move(probe), done]() mutable {
    probe();
    // What the probe holds (a connection, its last owner at times) goes
    // while the caller still waits, not once the test or the process ended.
    probe = nullptr;
    done->set_value();
  }).detach();
  return finished.wait_for(timeout) == std::future_status::ready;
}

/// A plain listening socket on 127.0.0.1 with blocking accepts, for raw
/// peers of the tests.
class RawListener {
 public:
  RawListener() : acceptor_(context_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}
  explicit RawListener(uint16_t port)
      : acceptor_(context_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), port)) {}

  tcp::endpoint Endpoint() const { return acceptor_.local_endpoint(); }
  uint16_t Port() const { return Endpoint().port(); }

  tcp::socket Accept() { return acceptor_.accept(); }
  void Close() { acceptor_.close(); }
  int NativeHandle() { return acceptor_.native_handle(); }

  /// A connected blocking client socket to `port` on 127.0.0.1.
  tcp::socket Connect(uint16_t port) {
    tcp::socket socket(context_);
    socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    return socket;
  }

  boost::asio::io_context& Context() { return context_; }

 private:
  boost::asio::io_context context_;
  tcp::acceptor acceptor_;
};

/// Waits up to 10 s for the socket to become readable: a raw peer fails
/// rather than hangs when the other side never writes.
inline bool WaitReadable(tcp::socket& socket) {
  pollfd descriptor{socket.native_handle(), POLLIN, 0};
  return ::poll(&descriptor, 1, 10000) > 0;
}

/// Reads until the peer closes (or an error, or 10 s of silence); the bytes
/// read.
inline std::string ReadUntilClosed(tcp::socket& socket) {
  std::string data;
  char buffer[4096];
  boost::system::error_code error;
  for (;;) {
    if (!WaitReadable(socket)) {
      ADD_FAILURE() << "the peer neither wrote nor closed";
      return data;
    }
    const size_t n = socket.read_some(boost::asio::buffer(buffer), error);
    if (error) {
      return data;
    }
    data.append(buffer, n);
  }
}

/// Fills `size` bytes at `data`; false at the end of the stream, on an error
/// or after 10 s of silence.
inline bool ReadExactly(tcp::socket& socket, char* data, size_t size) {
  boost::system::error_code error;
  while (size > 0) {
    if (!WaitReadable(socket)) {
      ADD_FAILURE() << "the peer wrote nothing for 10 s";
      return false;
    }
    const size_t n = socket.read_some(boost::asio::buffer(data, size), error);
    if (error) {
      return false;
    }
    data += n;
    size -= n;
  }
  return true;
}

// Reads one whole frame from a blocking socket; empty when the peer closed.
inline std::string ReadFrameFrom(tcp::socket& socket) {
  std::string header(8, '\0');
  if (!ReadExactly(socket, header.data(), header.size())) {
    return {};
  }
  const size_t headerLength = (static_cast<unsigned char>(header[2]) << 8) | static_cast<unsigned char>(header[3]);
  const size_t bodyLength = (static_cast<size_t>(static_cast<unsigned char>(header[4])) << 24) |
                            (static_cast<unsigned char>(header[5]) << 16) |
                            (static_cast<unsigned char>(header[6]) << 8) | static_cast<unsigned char>(header[7]);
  std::string rest(headerLength - 8 + bodyLength, '\0');
  return ReadExactly(socket, rest.data(), rest.size()) ? header + rest : std::string();
}

/// The body of the next frame a raw peer reads; empty when the peer closed.
inline std::string ReadBodyFrom(tcp::socket& socket) {
  const std::string frame = ReadFrameFrom(socket);
  if (frame.empty()) {
    return {};
  }
  const size_t headerLength = (static_cast<unsigned char>(frame[2]) << 8) | static_cast<unsigned char>(frame[3]);
  return frame.substr(headerLength);
}

/// A free port on 127.0.0.1 (bound and released again). Another test may
/// take it before the caller binds it: listeners bind port 0 themselves and
/// report what they got, and ClosedPort stands for a port nobody listens on;
/// this is left for the one test of a listener's default port.
inline uint16_t FreePort() {
  boost::asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

inline tcp::endpoint Loopback(uint16_t port) { return tcp::endpoint(boost::asio::ip::address_v4::loopback(), port); }

/// The state of `connection` once it has closed its socket, read from
/// `root` (a capture of the root logger made before the close). The
/// connection logs the close and sets its state before it lets go of its
/// lock, and the information is read under that lock.
inline TcpConnectionState StateOnceClosed(LogCapture& root, const TcpConnectionBase& connection) {
  EXPECT_TRUE(root.WaitFor("Closed socket " + connection.Describe(), 60000ms)) << "the socket was never closed";
  return connection.GetConnectionInfo().state;
}

// -- TLS -----------------------------------------------------------------------

/// TLS settings whose server side presents a certificate issued by the test
/// CA and whose client side trusts `trusted` (the test CA by default).
inline TLSConfiguration TestTlsConfiguration(bool trustOtherCa = false) {
  CryptoTest::TestPki& pki = CryptoTest::TestPki::Instance();
  TLSConfiguration configuration;
  configuration.clientVerification.caCertificates.push_back(trustOtherCa ? CryptoTest::CertificatePem(pki.OtherCa())
                                                                         : pki.CaPem());
  configuration.certificate = pki.LeafPem({"transport.test", "Orvik", "", -1, 30});
  const std::string key = pki.LeafKeyPem();
  configuration.privateKey = SecureString(key.data(), key.size());
  return configuration;
}

inline std::unique_ptr<SecureContextFactory> TestTlsFactory(bool trustOtherCa = false) {
  return std::make_unique<TLSContextFactory>(TestTlsConfiguration(trustOtherCa));
}

// -- Hosts ---------------------------------------------------------------------

/// The proxy-resolver factory of the tests: a resolver pinned to `override`
/// ("DIRECT" or a proxy URI), so no resolver app runs.
inline ProxyResolverFactory PinnedResolverFactory(const std::string& override = "DIRECT") {
  return [override](const std::string& name, const std::string&) { return CreateProxyResolver(name, override); };
}

/// A host configuration on `context` with plain TCP connections.
inline TcpHostConfig MakeHostConfig(boost::asio::io_context& context, const TcpMessageFactory& factory,
                                    const std::string& loggerName = "TcpTest") {
  TcpHostConfig config;
  config.ioContext = &context;
  config.messageFactory = &factory;
  config.defaultPort = 8910;
  config.transportConfig = std::make_shared<TcpTransportConfig>();
  config.proxyResolverFactory = PinnedResolverFactory();
  config.acceptedConnectionFactory = &CreateIncomingConnection<TcpConnection>;
  config.connectionFactory = &CreateOutgoingConnection<TcpConnection>;
  config.loggerName = loggerName;
  return config;
}

}  // namespace tcp_test
