// The TLS setup, frames, the WebSocket server and the relay of the connection
// tests; the raw peers are in WssRawClient.cpp and WssRawServer.cpp.
#include "WssTestSupport.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "Crypto/CertificateVerifier.h"
#include "Platform/SecureString.h"
#include "TestCertificates.h"

namespace WssTest {

// -- TLS -----------------------------------------------------------------------

TLSConfiguration TlsConfiguration() {
  TLSConfiguration configuration;
  configuration.clientVerification.caCertificates.push_back(CryptoTest::TestPki::Instance().CaPem());
  // The name given to the handler and the one given to the leaf certificate below are the same
  // string. Change them together, or the name check no longer fits the certificate.
  configuration.clientVerification.verifyHandlers.push_back(std::make_shared<VerifyCommonName>("wss.test"));
  configuration.certificate = CryptoTest::TestPki::Instance().LeafPem({"wss.test", "Orvik", "", -1, 30});
  const std::string key = CryptoTest::TestPki::Instance().LeafKeyPem();
  configuration.privateKey = SecureString(key.data(), key.size());
  return configuration;
}

const TLSContextFactory& Tls() {
  // Built on first use, with the thread-safe initialization of a local static, and deliberately
  // not deleted, so it stays usable while other statics are destroyed at exit.
  static const TLSContextFactory* const factory = new TLSContextFactory(TlsConfiguration());
  return *factory;
}

// -- Frames ----------------------------------------------------------------------

std::unique_ptr<TcpMessage> MakeFrame(uint16_t type, const std::string& sender, const std::string& destination,
                                      const std::string& body) {
  auto message = std::make_unique<WebSocketMessage>(type, sender, destination, 0);
  // Body and length are filled in before WriteHeader runs, so the header is written for a message
  // that is already complete.
  message->body = std::make_unique<MutableBuffer>(body.size());
  std::memcpy(message->body->Data(), body.data(), body.size());
  message->bodyLength = body.size();
  message->WriteHeader();
  return message;
}

std::string FrameBytes(uint16_t type, const std::string& sender, const std::string& destination,
                       const std::string& body) {
  std::unique_ptr<TcpMessage> message = MakeFrame(type, sender, destination, body);
  const MemRange header = message->GetHeaderBuffer();
  // The parts are joined in wire order: header, optional header, body. The optional header's
  // pointer is touched only when its length is not zero.
  std::string bytes(header.Data(), header.Size());
  if (message->optionalHeaderLength != 0) {
    bytes.append(message->optionalHeader->Data(), message->optionalHeaderLength);
  }
  bytes.append(message->body->Data(), message->bodyLength);
  return bytes;
}

// bodyLength decides how much is copied, not the size of the buffer. Zero bytes inside the body
// are kept, and body must not be null.
std::string BodyOf(const TcpMessage& message) { return std::string(message.body->Data(), message.bodyLength); }

// -- The server side: one WebSocket connection per accepted socket -----------

class WssServer::Impl {
 public:
  // The loop is borrowed from the caller and must outlive the server. Each accepted connection
  // gets the same configuration, TLS context and message factory.
  Impl(IoThread& io, std::shared_ptr<TcpTransportConfig> config)
      : io_(io),
        config_(std::move(config)),
        tls_(Tls().CreateServerCtx(nullptr)),
        acceptor_(io.Context(), tcp::endpoint(kLoopback, 0)) {
    Accept();
  }
  ~Impl() {
    std::promise<void> closed;
    // The acceptor is closed on its own loop, and the destructor waits for that. Destroying the
    // server from a handler of the loop would block for good if no other thread runs it.
    asio::post(io_.Context(), [&] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
    std::lock_guard<std::mutex> lock(mutex_);
    for (Peer& peer : accepted_) {
      peer.connection->Disconnect();
    }
  }

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

  Peer At(size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    // At(1) waits until two connections are accepted. On timeout the failure is recorded without
    // ending the test, and the caller gets a Peer whose connection is null.
    if (!changed_.wait_for(lock, kWait, [&] { return accepted_.size() > index; })) {
      ADD_FAILURE() << "no connection accepted";
      return Peer{};
    }
    return accepted_[index];
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
      if (error) {
        return;
      }
      Peer peer;
      peer.connection =
          CreateIncomingConnection<WebSocketConnection>(std::make_unique<tcp::socket>(std::move(socket)), factory_);
      // The recorder is attached before Start, so events of the first moments are recorded too.
      // The peer is also listed before Start, so At may return a connection that is not started
      // yet.
      peer.events->Attach(*peer.connection);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        accepted_.push_back(peer);
      }
      changed_.notify_all();
      peer.connection->Start(config_, tls_);
      // Accepting again is what lets the server take more than one connection. After an error,
      // such as the closed acceptor, the chain ends above.
      Accept();
    });
  }

  IoThread& io_;
  std::shared_ptr<TcpTransportConfig> config_;
  std::shared_ptr<TLSContext> tls_;
  WebSocketMessageFactory factory_;
  tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Peer> accepted_;
};

WssServer::WssServer(IoThread& io, std::shared_ptr<TcpTransportConfig> config)
    : impl_(std::make_unique<Impl>(io, std::move(config))) {}
WssServer::~WssServer() = default;
unsigned short WssServer::Port() const { return impl_->Port(); }
tcp::endpoint WssServer::Endpoint() const { return tcp::endpoint(kLoopback, Port()); }
Peer WssServer::At(size_t index) { return impl_->At(index); }

// -- A byte-counting relay -----------------------------------------------------------

class Relay::Impl {
 public:
  explicit Impl(tcp::endpoint upstream)
      : upstream_(upstream), acceptor_(io_.Context(), tcp::endpoint(kLoopback, 0)) {
    // The relay runs a loop of its own, independent of the one the test gives its connections. The
    // port is the system's choice, as 0 is asked for.
    asio::post(io_.Context(), [this] { Accept(); });
  }
  ~Impl() {
    std::promise<void> closed;
    asio::post(io_.Context(), [&] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      // Both ends of each relayed connection are in the list, since nothing is removed from it
      // earlier. Closing them makes the pending reads and writes finish with an error.
      for (auto& socket : sockets_) {
        socket->close(ignored);
      }
      closed.set_value();
    });
    closed.get_future().wait();
  }

  tcp::endpoint Endpoint() const { return tcp::endpoint(kLoopback, acceptor_.local_endpoint().port()); }
  // Atomic, because a test reads the count from its own thread while the loop adds to it.
  uint64_t Upstream() const { return toUpstream_; }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
      if (error) {
        return;
      }
      auto client = std::make_shared<tcp::socket>(std::move(socket));
      auto server = std::make_shared<tcp::socket>(io_.Context());
      sockets_.push_back(client);
      sockets_.push_back(server);
      server->async_connect(upstream_, [this, client, server](boost::system::error_code e) {
        if (e) {
          // With no upstream the client is closed, so it sees the connection end and does not wait
          // for an answer that cannot come.
          client->close(e);
          return;
        }
        // One pump for each direction, and only the first has a counter. A client that sends 100
        // bytes and receives 300 adds 100.
        Pump(client, server, &toUpstream_);
        Pump(server, client, nullptr);
      });
      Accept();
    });
  }

  // Reads one chunk, writes all of it, then calls itself. No read is started before the write is
  // done, which keeps the bytes in order, and the handlers' copies of the shared pointers keep the
  // chunk and sockets alive.
  void Pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, std::atomic<uint64_t>* counter) {
    auto chunk = std::make_shared<std::array<char, 65536>>();
    from->async_read_some(asio::buffer(*chunk), [=, this](boost::system::error_code e, size_t n) {
      if (e) {
        boost::system::error_code ignored;
        // An ended or failed read closes only the sending half of the other socket, so the
        // opposite direction can still finish.
        to->shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      // Counted before the bytes are passed on, so whatever has reached the upstream is already in
      // the count.
      if (counter != nullptr) {
        *counter += n;
      }
      asio::async_write(*to, asio::buffer(chunk->data(), n), [=, this](boost::system::error_code e2, size_t) {
        if (!e2) {
          Pump(from, to, counter);
        }
      });
    });
  }

  IoThread io_;
  tcp::endpoint upstream_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;  // I/O thread only
  std::atomic<uint64_t> toUpstream_{0};
};

Relay::Relay(tcp::endpoint upstream) : impl_(std::make_unique<Impl>(upstream)) {}
Relay::~Relay() = default;
tcp::endpoint Relay::Endpoint() const { return impl_->Endpoint(); }
uint64_t Relay::Upstream() const { return impl_->Upstream(); }

}  // namespace WssTest
