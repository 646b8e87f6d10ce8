// The raw WebSocket server of the connection tests, in a unit of its own (see
// WssRawClient.cpp).
#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "WssTestSupport.h"

namespace WssTest {

namespace ssl = boost::asio::ssl;

// The constructor starts a chain of handlers on io_'s loop: accept, TLS handshake, request read,
// upgrade. The test's thread learns of progress through requestRead_ and accepted_, both guarded
// by mutex_ and announced on changed_.
class RawServer::Impl {
 public:
  // Port 0 lets the system pick a free port, which Port reads back. The acceptor is listening once
  // constructed, so a client may connect before the posted Start has run.
  explicit Impl(bool deflate)
      : tls_(Tls().CreateServerCtx(nullptr)), acceptor_(io_.Context(), tcp::endpoint(kLoopback, 0)) {
    asio::post(io_.Context(), [this, deflate] { Start(deflate); });
  }
  ~Impl() {
    std::promise<void> closed;
    // The sockets are used by handlers on the loop, so they are closed there too. The wait keeps
    // `closed`, captured by reference, alive until the posted work is done.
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
    // A failed read leaves the flag false, so the caller waits the full kWait and then gets
    // nothing, as if no client had come.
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

  // Call only after Accepted has reported success, because ws_ is used without a check. A read
  // error comes back as its message in angle brackets, so a test can compare it like ordinary
  // text.
  std::optional<std::string> Receive() {
    std::promise<std::string> got;
    asio::post(io_.Context(), [&] {
      ws_->async_read(buffer_, [&](boost::system::error_code error, size_t) {
        got.set_value(error ? "<" + error.message() + ">" : beast::buffers_to_string(buffer_.data()));
        // Empties the buffer so that the next message does not start with the bytes of this one.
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
    // One accept and no second, so a later client is not served. An error at a stage before the
    // upgrade ends the chain there.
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
        // The request is read here, and not by the stream's own accept, so that Request can return
        // it. The overload of async_accept used below takes a request already read.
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
              // Set on failure as well: a value means the upgrade ended, and the code inside says
              // how.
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

}  // namespace WssTest
