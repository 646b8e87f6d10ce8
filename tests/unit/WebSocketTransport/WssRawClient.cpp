// The raw WebSocket client of the connection tests. Each peer's Beast code
// has a unit of its own, so the peers compile side by side.
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "WssTestSupport.h"

namespace WssTest {

namespace ssl = boost::asio::ssl;

// Holds a WebSocket stream over TLS over TCP and turns each asynchronous operation on it into a
// blocking call. Every public method except Reason goes through Stepper, so the loop advances only
// inside such a call and nothing is read or sent between them.
class RawClient::Impl {
  // Runs one asynchronous step on a private loop, bounded in time.
  class Stepper {
   public:
    asio::io_context& Io() { return io_; }

    // `start` receives a completion to call with the step's error code.
    boost::system::error_code Step(
        const std::function<void(std::function<void(boost::system::error_code)>)>& start) {
      // Empty means not completed yet. A success also arrives as an error code, one with value 0,
      // so the code alone could not tell the two apart.
      std::optional<boost::system::error_code> result;
      // A loop that ran out of work in an earlier step stays stopped, and run_for would then
      // return at once without running a handler.
      io_.restart();
      start([&result](boost::system::error_code error) { result = error; });
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      // One step may need several handlers, so the loop runs in slices of 50 ms until the
      // completion has stored its result. The deadline is looked at only between slices, so a step
      // can overrun kWait by about one slice.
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

 public:
  Impl() : context_(ssl::context::tlsv12_client), ws_(stepper_.Io(), context_) {
    context_.set_verify_mode(ssl::verify_none);
  }

  // TCP connect first, then the TLS handshake as client. If the first fails, its error is returned
  // and no handshake is started.
  boost::system::error_code Connect(unsigned short port) {
    boost::system::error_code error = stepper_.Step(
        [&](auto done) { beast::get_lowest_layer(ws_).async_connect(tcp::endpoint(kLoopback, port), done); });
    if (error) {
      return error;
    }
    return stepper_.Step([&](auto done) { ws_.next_layer().async_handshake(ssl::stream_base::client, done); });
  }

  boost::system::error_code Handshake(websocket::response_type& response, bool deflate) {
    // Compression is negotiated in the upgrade itself, so the option has to be set before
    // async_handshake. Without it the stream keeps Beast's default, which offers none.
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
      // The write also reports a byte count, which the small lambda drops to fit the completion
      // Stepper expects.
      ws_.async_write(asio::buffer(bytes), [done](boost::system::error_code error, size_t) { done(error); });
    });
  }

  boost::system::error_code Receive(std::string& message) {
    beast::flat_buffer buffer;
    boost::system::error_code error = stepper_.Step([&](auto done) {
      ws_.async_read(buffer, [done](boost::system::error_code error, size_t) { done(error); });
    });
    // Replaces the caller's text even after an error, with whatever the fresh buffer then holds.
    // When the peer has closed, the error says so and Reason gives the close frame's details.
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
      // The read may take in more than one response. The surplus stays in rawBuffer_ for the next
      // ReadResponse, so the buffer must be a member and not a local.
      http::async_read(ws_.next_layer(), rawBuffer_, response,
                       [done](boost::system::error_code error, size_t) { done(error); });
    });
  }

  boost::system::error_code ReadToEnd(std::string& bytes) {
    std::vector<char> chunk(4096);
    boost::system::error_code error;
    // Runs until a read fails, so the returned code is never success: an orderly end shows as an
    // end-of-stream error, silence as timed_out. Text is appended to what the caller passed in;
    // 5000 bytes take at least two rounds of the 4096-byte chunk.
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
  // Order matters: ws_ is built from the loop and the context above it and, as members die in
  // reverse order, is gone before either.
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

}  // namespace WssTest
