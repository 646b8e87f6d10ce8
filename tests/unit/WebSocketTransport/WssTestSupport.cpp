#include "WssTestSupport.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "Crypto/CertificateVerifier.h"
#include "Platform/SecureString.h"
#include "TestCertificates.h"

namespace WssTest {

namespace ssl = boost::asio::ssl;

// -- TLS -----------------------------------------------------------------------

TLSConfiguration TlsConfiguration() {
  TLSConfiguration configuration;
  configuration.clientVerification.caCertificates.push_back(CryptoTest::TestPki::Instance().CaPem());
  configuration.clientVerification.verifyHandlers.push_back(std::make_shared<VerifyCommonName>("wss.test"));
  configuration.certificate = CryptoTest::TestPki::Instance().LeafPem({"wss.test", "Orvik", "", -1, 30});
  const std::string key = CryptoTest::TestPki::Instance().LeafKeyPem();
  configuration.privateKey = SecureString(key.data(), key.size());
  return configuration;
}

const TLSContextFactory& Tls() {
  static const TLSContextFactory* const factory = new TLSContextFactory(TlsConfiguration());
  return *factory;
}

// -- Frames ----------------------------------------------------------------------

std::unique_ptr<TcpMessage> MakeFrame(uint16_t type, const std::string& sender, const std::string& destination,
                                      const std::string& body) {
  auto message = std::make_unique<WebSocketMessage>(type, sender, destination, 0);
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
  std::string bytes(header.Data(), header.Size());
  if (message->optionalHeaderLength != 0) {
    bytes.append(message->optionalHeader->Data(), message->optionalHeaderLength);
  }
  bytes.append(message->body->Data(), message->bodyLength);
  return bytes;
}

std::string BodyOf(const TcpMessage& message) {
  return std::string(message.body->Data(), message.bodyLength);
}

// -- The server side: one WebSocket connection per accepted socket -----------

class WssServer::Impl {
 public:
  Impl(IoThread& io, std::shared_ptr<TcpTransportConfig> config)
      : io_(io),
        config_(std::move(config)),
        tls_(Tls().CreateServerCtx(nullptr)),
        acceptor_(io.Context(), tcp::endpoint(kLoopback, 0)) {
    Accept();
  }
  ~Impl() {
    std::promise<void> closed;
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
      peer.events->Attach(*peer.connection);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        accepted_.push_back(peer);
      }
      changed_.notify_all();
      peer.connection->Start(config_, tls_);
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

// -- Raw peers ---------------------------------------------------------------------

namespace {

// Runs one asynchronous step on a private loop, bounded in time.
class Stepper {
 public:
  asio::io_context& Io() { return io_; }

  // `start` receives a completion to call with the step's error code.
  boost::system::error_code Step(const std::function<void(std::function<void(boost::system::error_code)>)>& start) {
    std::optional<boost::system::error_code> result;
    io_.restart();
    start([&result](boost::system::error_code error) { result = error; });
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!result && std::chrono::steady_clock::now() < deadline) {
      io_.run_for(50ms);
      if (io_.stopped()) {
        io_.restart();
      }
    }
    return result ? *result : asio::error::timed_out;
  }

 private:
  asio::io_context io_;
};

}  // namespace

class RawClient::Impl {
 public:
  Impl() : context_(ssl::context::tlsv12_client), ws_(stepper_.Io(), context_) {
    context_.set_verify_mode(ssl::verify_none);
  }

  boost::system::error_code Connect(unsigned short port) {
    boost::system::error_code error = stepper_.Step(
        [&](auto done) { beast::get_lowest_layer(ws_).async_connect(tcp::endpoint(kLoopback, port), done); });
    if (error) {
      return error;
    }
    return stepper_.Step([&](auto done) { ws_.next_layer().async_handshake(ssl::stream_base::client, done); });
  }

  boost::system::error_code Handshake(websocket::response_type& response, bool deflate) {
    if (deflate) {
      websocket::permessage_deflate option;
      option.client_enable = true;
      ws_.set_option(option);
    }
    ws_.binary(true);
    return stepper_.Step([&](auto done) { ws_.async_handshake(response, "wss.test", "/", done); });
  }

  boost::system::error_code Send(const std::string& bytes) {
    return stepper_.Step([&](auto done) {
      ws_.async_write(asio::buffer(bytes), [done](boost::system::error_code error, size_t) { done(error); });
    });
  }

  boost::system::error_code Receive(std::string& message) {
    beast::flat_buffer buffer;
    boost::system::error_code error = stepper_.Step([&](auto done) {
      ws_.async_read(buffer, [done](boost::system::error_code error, size_t) { done(error); });
    });
    message = beast::buffers_to_string(buffer.data());
    return error;
  }

  boost::system::error_code Close() {
    return stepper_.Step([&](auto done) { ws_.async_close(websocket::close_code::normal, done); });
  }

  boost::system::error_code WriteRaw(const std::string& bytes) {
    return stepper_.Step([&](auto done) {
      asio::async_write(ws_.next_layer(), asio::buffer(bytes),
                        [done](boost::system::error_code error, size_t) { done(error); });
    });
  }

  boost::system::error_code ReadResponse(http::response<http::string_body>& response) {
    return stepper_.Step([&](auto done) {
      http::async_read(ws_.next_layer(), rawBuffer_, response,
                       [done](boost::system::error_code error, size_t) { done(error); });
    });
  }

  boost::system::error_code ReadToEnd(std::string& bytes) {
    std::vector<char> chunk(4096);
    boost::system::error_code error;
    do {
      size_t got = 0;
      error = stepper_.Step([&](auto done) {
        ws_.next_layer().async_read_some(asio::buffer(chunk), [&got, done](boost::system::error_code e, size_t n) {
          got = n;
          done(e);
        });
      });
      bytes.append(chunk.data(), got);
    } while (!error);
    return error;
  }

  websocket::close_reason Reason() const { return ws_.reason(); }

 private:
  Stepper stepper_;
  ssl::context context_;
  websocket::stream<ssl::stream<tcp::socket>> ws_;
  beast::flat_buffer rawBuffer_;
};

RawClient::RawClient() : impl_(std::make_unique<Impl>()) {}
RawClient::~RawClient() = default;
boost::system::error_code RawClient::Connect(unsigned short port) { return impl_->Connect(port); }
boost::system::error_code RawClient::Handshake(websocket::response_type& response, bool deflate) {
  return impl_->Handshake(response, deflate);
}
boost::system::error_code RawClient::Send(const std::string& bytes) { return impl_->Send(bytes); }
boost::system::error_code RawClient::Receive(std::string& message) { return impl_->Receive(message); }
boost::system::error_code RawClient::Close() { return impl_->Close(); }
boost::system::error_code RawClient::WriteRaw(const std::string& bytes) { return impl_->WriteRaw(bytes); }
boost::system::error_code RawClient::ReadResponse(http::response<http::string_body>& response) {
  return impl_->ReadResponse(response);
}
boost::system::error_code RawClient::ReadToEnd(std::string& bytes) { return impl_->ReadToEnd(bytes); }
websocket::close_reason RawClient::Reason() const { return impl_->Reason(); }

class RawServer::Impl {
 public:
  explicit Impl(bool deflate)
      : tls_(Tls().CreateServerCtx(nullptr)), acceptor_(io_.Context(), tcp::endpoint(kLoopback, 0)) {
    asio::post(io_.Context(), [this, deflate] { Start(deflate); });
  }
  ~Impl() {
    std::promise<void> closed;
    asio::post(io_.Context(), [&] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      if (ws_) {
        beast::get_lowest_layer(*ws_).close(ignored);
      }
      closed.set_value();
    });
    closed.get_future().wait();
  }

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

  std::optional<http::request<http::string_body>> Request() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kWait, [this] { return requestRead_; });
    if (!requestRead_) {
      return std::nullopt;
    }
    return request_;
  }

  std::optional<boost::system::error_code> Accepted() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kWait, [this] { return accepted_.has_value(); });
    return accepted_;
  }

  std::optional<std::string> Receive() {
    std::promise<std::string> got;
    asio::post(io_.Context(), [&] {
      ws_->async_read(buffer_, [&](boost::system::error_code error, size_t) {
        got.set_value(error ? "<" + error.message() + ">" : beast::buffers_to_string(buffer_.data()));
        buffer_.consume(buffer_.size());
      });
    });
    auto future = got.get_future();
    if (future.wait_for(kWait) != std::future_status::ready) {
      return std::nullopt;
    }
    return future.get();
  }

 private:
  void Start(bool deflate) {
    acceptor_.async_accept([this, deflate](boost::system::error_code error, tcp::socket socket) {
      if (error) {
        return;
      }
      ws_ = std::make_unique<websocket::stream<ssl::stream<tcp::socket>>>(std::move(socket), tls_->Context());
      if (deflate) {
        websocket::permessage_deflate option;
        option.server_enable = true;
        ws_->set_option(option);
      }
      ws_->next_layer().async_handshake(ssl::stream_base::server, [this](boost::system::error_code e) {
        if (e) {
          return;
        }
        http::async_read(ws_->next_layer(), buffer_, request_, [this](boost::system::error_code e, size_t) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            requestRead_ = !e;
          }
          changed_.notify_all();
          if (e) {
            return;
          }
          ws_->async_accept(request_, [this](boost::system::error_code e) {
            {
              std::lock_guard<std::mutex> lock(mutex_);
              accepted_ = e;
            }
            changed_.notify_all();
          });
        });
      });
    });
  }

  IoThread io_;
  std::shared_ptr<TLSContext> tls_;
  tcp::acceptor acceptor_;
  std::unique_ptr<websocket::stream<ssl::stream<tcp::socket>>> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requestRead_ = false;
  std::optional<boost::system::error_code> accepted_;
};

RawServer::RawServer(bool deflate) : impl_(std::make_unique<Impl>(deflate)) {}
RawServer::~RawServer() = default;
unsigned short RawServer::Port() const { return impl_->Port(); }
std::optional<http::request<http::string_body>> RawServer::Request() { return impl_->Request(); }
std::optional<boost::system::error_code> RawServer::Accepted() { return impl_->Accepted(); }
std::optional<std::string> RawServer::Receive() { return impl_->Receive(); }

// -- A byte-counting relay -----------------------------------------------------------

class Relay::Impl {
 public:
  explicit Impl(tcp::endpoint upstream) : upstream_(upstream), acceptor_(io_.Context(), tcp::endpoint(kLoopback, 0)) {
    asio::post(io_.Context(), [this] { Accept(); });
  }
  ~Impl() {
    std::promise<void> closed;
    asio::post(io_.Context(), [&] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& socket : sockets_) {
        socket->close(ignored);
      }
      closed.set_value();
    });
    closed.get_future().wait();
  }

  tcp::endpoint Endpoint() const { return tcp::endpoint(kLoopback, acceptor_.local_endpoint().port()); }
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
          client->close(e);
          return;
        }
        Pump(client, server, &toUpstream_);
        Pump(server, client, nullptr);
      });
      Accept();
    });
  }

  void Pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, std::atomic<uint64_t>* counter) {
    auto chunk = std::make_shared<std::array<char, 65536>>();
    from->async_read_some(asio::buffer(*chunk), [=, this](boost::system::error_code e, size_t n) {
      if (e) {
        boost::system::error_code ignored;
        to->shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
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
