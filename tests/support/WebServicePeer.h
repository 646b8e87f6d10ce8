// A small web service on 127.0.0.1 (port chosen by the system) that records
// every request and answers each as the test scripts it: a status, or no
// answer at all until the peer goes away (so the caller's time-out fires).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/StreamCopier.h>

class WebServicePeer {
 public:
  struct Request {
    std::string method;
    std::string uri;
    std::string authorization;
    std::string certificate;  // "X-Certificate", empty when absent
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  };
  static constexpr int kNoAnswer = 0;
  /// The status for request `number` (from 1) and its body; kNoAnswer holds
  /// the request until the peer stops.
  using Script = std::function<int(int number, const std::string& body)>;

  WebServicePeer() : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(8);
    params->setKeepAlive(false);
    server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), socket_, params);
    server_->start();
  }
  ~WebServicePeer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_->stopAll(true);
  }
  WebServicePeer(const WebServicePeer&) = delete;
  WebServicePeer& operator=(const WebServicePeer&) = delete;

  std::string Address() const { return "http://127.0.0.1:" + std::to_string(socket_.address().port()); }

  void SetScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
  }

  /// The body of the answer to request `number` (from 1); none by default.
  using Bodies = std::function<std::string(int number)>;
  void SetBodies(Bodies bodies) {
    std::lock_guard<std::mutex> lock(mutex_);
    bodies_ = std::move(bodies);
  }

  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  /// Waits (up to 20 s, a hang guard only) until `count` requests arrived.
  bool WaitForRequests(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= count; });
  }

 private:
  class Handler : public Poco::Net::HTTPRequestHandler {
   public:
    explicit Handler(WebServicePeer& peer) : peer_(peer) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
      Request recorded;
      recorded.method = request.getMethod();
      recorded.uri = request.getURI();
      recorded.authorization = request.get("Authorization", "");
      recorded.certificate = request.get("X-Certificate", "");
      recorded.contentType = request.getContentType();
      for (const auto& [name, value] : request) {
        recorded.headers.emplace_back(name, value);
      }
      Poco::StreamCopier::copyToString(request.stream(), recorded.body);
      int status = 200;
      std::string answer;
      {
        std::unique_lock<std::mutex> lock(peer_.mutex_);
        peer_.requests_.push_back(recorded);
        const int number = static_cast<int>(peer_.requests_.size());
        if (peer_.script_) {
          status = peer_.script_(number, recorded.body);
        }
        if (peer_.bodies_) {
          answer = peer_.bodies_(number);
        }
        peer_.changed_.notify_all();
        if (status == kNoAnswer) {
          peer_.changed_.wait(lock, [&] { return peer_.stopping_; });
          return;
        }
      }
      response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
      response.setContentLength(static_cast<std::streamsize>(answer.size()));
      response.send() << answer;
    }

   private:
    WebServicePeer& peer_;
  };

  class Factory : public Poco::Net::HTTPRequestHandlerFactory {
   public:
    explicit Factory(WebServicePeer& peer) : peer_(peer) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
      return new Handler(peer_);
    }

   private:
    WebServicePeer& peer_;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request> requests_;  // guarded by mutex_
  Script script_;                  // guarded by mutex_
  Bodies bodies_;                  // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  Poco::Net::ServerSocket socket_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
};
