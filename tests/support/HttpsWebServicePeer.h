// A small web service on 127.0.0.1 over HTTPS with a certificate of the test
// CA for "localhost" (the port chosen by the system): it records every
// request with all its headers and answers each as the test scripts it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/StreamCopier.h>

#include "Common/ThreadAnnotations.h"

#include "TempDir.h"
#include "TestCertificates.h"

class HttpsWebServicePeer {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Request {
    std::string method;
    std::string uri;
    Headers headers;  // in arrival order
    std::string body;

    std::vector<std::string> Values(const std::string& name) const {
      std::vector<std::string> values;
      for (const auto& [key, value] : headers) {
        if (key == name) {
          values.push_back(value);
        }
      }
      return values;
    }
  };

  struct Answer {
    int status = 200;
    Headers headers;
    std::string body = "{}";
  };

  using Script = std::function<Answer(const Request&)>;

  HttpsWebServicePeer() {
    Poco::Net::initializeSSL();
    CryptoTest::CertSpec spec;
    spec.commonName = "localhost";
    spec.dnsName = "localhost";
    const auto& pki = CryptoTest::TestPki::Instance();
    const std::string cert = directory_.WriteFile("server.pem", pki.LeafPem(spec));
    const std::string key = directory_.WriteFile("server.key", pki.LeafKeyPem());
    caFile_ = directory_.WriteFile("ca.pem", pki.CaPem());
    otherCaFile_ = directory_.WriteFile("other-ca.pem", CryptoTest::CertificatePem(pki.OtherCa()));
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, key, cert, "", Poco::Net::Context::VERIFY_NONE);
    socket_ = std::make_unique<Poco::Net::SecureServerSocket>(Poco::Net::SocketAddress("127.0.0.1", 0), 64, context);
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(4);
    server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), *socket_, params);
    server_->start();
  }

  ~HttpsWebServicePeer() {
    server_->stopAll(true);
    Poco::Net::uninitializeSSL();
  }

  HttpsWebServicePeer(const HttpsWebServicePeer&) = delete;
  HttpsWebServicePeer& operator=(const HttpsWebServicePeer&) = delete;

  uint16_t Port() const { return socket_->address().port(); }
  /// "https://localhost:<port>" followed by `path`.
  std::string Url(const std::string& path = "") const {
    return "https://localhost:" + std::to_string(Port()) + path;
  }
  /// The CA that issued the peer's certificate, and one that did not.
  const std::string& CaFile() const { return caFile_; }
  const std::string& OtherCaFile() const { return otherCaFile_; }

  /// A client context that trusts only `caFile` and checks the host name.
  static Poco::Net::Context::Ptr ClientContext(const std::string& caFile) {
    return new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", caFile,
                                  Poco::Net::Context::VERIFY_STRICT, 9, false);
  }

  void SetScript(Script script) {
    ThreadMutexLock lock(mutex_);
    script_ = std::move(script);
  }

  std::vector<Request> Requests() {
    ThreadMutexLock lock(mutex_);
    return requests_;
  }

 private:
  class Handler : public Poco::Net::HTTPRequestHandler {
   public:
    explicit Handler(HttpsWebServicePeer& peer) : peer_(peer) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
      Request recorded;
      recorded.method = request.getMethod();
      recorded.uri = request.getURI();
      for (const auto& [name, value] : request) {
        recorded.headers.emplace_back(name, value);
      }
      // A request without a length and not chunked has no body, whatever
      // its method.
      if (request.hasContentLength() || request.getChunkedTransferEncoding()) {
        Poco::StreamCopier::copyToString(request.stream(), recorded.body);
      }
      Script script;
      {
        ThreadMutexLock lock(peer_.mutex_);
        peer_.requests_.push_back(recorded);
        script = peer_.script_;
      }
      const Answer answer = script ? script(recorded) : Answer{};
      response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status),
                                  answer.status == 299
                                      ? "Fine"
                                      : Poco::Net::HTTPResponse::getReasonForStatus(
                                            static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status)));
      for (const auto& [name, value] : answer.headers) {
        response.add(name, value);
      }
      if (answer.status == 204) {
        response.send();
        return;
      }
      response.setContentLength64(static_cast<Poco::Int64>(answer.body.size()));
      response.send() << answer.body;
    }

   private:
    HttpsWebServicePeer& peer_;
  };

  class Factory : public Poco::Net::HTTPRequestHandlerFactory {
   public:
    explicit Factory(HttpsWebServicePeer& peer) : peer_(peer) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
      return new Handler(peer_);
    }

   private:
    HttpsWebServicePeer& peer_;
  };

  TempDir directory_;
  std::string caFile_;
  std::string otherCaFile_;
  std::unique_ptr<Poco::Net::SecureServerSocket> socket_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
  ThreadMutex mutex_;
  Script script_ GUARDED_BY(mutex_);
  std::vector<Request> requests_ GUARDED_BY(mutex_);
};
