// The file system's REST routes as a local tool meets them: the real REST
// service on 127.0.0.1 (a port of its choice) in front of the handlers, the
// file-system facade, and behind it the file-system actor of one client
// over its whole real chain (the client metadata store on LMDB synchronised
// with the hub for tests, the file store, the data cache and the S3 server
// of the tests). Header-only; the tests of this area share it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include "FileSystem/Facade/FileSystemAspects.h"
#include "FileSystemActorChain.h"
#include "Rest/RestfulService.h"
#include "RestCall.h"

namespace rest_test {

using Parameters = RestCallTest::QueryParameters;
using Reply = RestCallTest::Reply;
using Path = boost::filesystem::path;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline Poco::JSON::Object::Ptr ParseObject(const std::string& body) {
  return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
}
inline Poco::JSON::Array::Ptr ParseArray(const std::string& body) {
  return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Array::Ptr>();
}

/// The member names of an object, in the order the JSON library keeps them.
inline std::vector<std::string> Keys(const Poco::JSON::Object::Ptr& object) {
  std::vector<std::string> keys;
  object->getNames(keys);
  return keys;
}

/// The keys as they appear in the answer's text, in that order.
inline std::vector<std::string> KeysInTextOrder(const std::string& body, const std::vector<std::string>& keys) {
  std::vector<std::pair<size_t, std::string>> found;
  for (const std::string& key : keys) {
    const size_t at = body.find("\"" + key + "\"");
    if (at != std::string::npos) {
      found.emplace_back(at, key);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> ordered;
  for (const auto& [at, key] : found) {
    ordered.push_back(key);
  }
  return ordered;
}

class RestRouteChain : public ::testing::Test {
 protected:
  /// A fixture's own SetUp calls this first and returns when it failed
  /// (HasFatalFailure): without the S3 server there is no client, and its
  /// routes would be built over nothing.
  void SetUp() override {
    ASSERT_TRUE(fs_.Ready()) << "The S3 server did not start: run ./dev deps";
    if (loggedIn_) {
      fs_test::FsClientOptions options;
      options.loggedIn = true;
      client_ = &fs_.AddClient(options);
    } else {
      client_ = &fs_.First();
    }
    facade_ = std::make_unique<FileSystemAspects>(Client().Actor(), ActorRef());
  }

  void TearDown() override {
    if (started_) {
      service_.Stop();
    }
  }

  fs_test::FsClient& Client() { return *client_; }
  FileSystemAspects& Facade() { return *facade_; }

  /// Registers the route's handler; the service starts at the first.
  void Route(const std::string& route, std::shared_ptr<HttpHandlerBase> handler) {
    service_.RegisterHandler(route, std::move(handler));
    if (!started_) {
      service_.Start();
      started_ = true;
    }
  }

  Reply Send(const std::string& method, const std::string& path, const Parameters& parameters = {}) {
    return RestCallTest::Call(service_.GetPort(), method, "/" + path, parameters);
  }

  /// A request with headers and a body, as local tools send them.
  Reply SendFull(const std::string& method, const std::string& path, const Parameters& parameters,
                 const Headers& headers, const std::string& body) {
    Poco::URI uri("/" + path);
    for (const auto& [name, value] : parameters) {
      uri.addQueryParameter(name, value);
    }
    Poco::Net::HTTPClientSession session("127.0.0.1", service_.GetPort());
    Poco::Net::HTTPRequest request(method, uri.getPathAndQuery(), Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& [name, value] : headers) {
      request.set(name, value);
    }
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Reply reply;
    reply.status = static_cast<int>(response.getStatus());
    Poco::StreamCopier::copyToString(in, reply.body);
    return reply;
  }

  /// The body of a request that must succeed.
  std::string Ok(const std::string& method, const std::string& path, const Parameters& parameters = {}) {
    const Reply reply = Send(method, path, parameters);
    EXPECT_EQ(reply.status, 200) << method << " " << path << ": " << reply.body;
    return reply.body;
  }

  /// Set by a test's constructor: the client's member is logged in (what
  /// direct links and the entry-point checks take).
  bool loggedIn_ = false;
  fs_test::FileSystemActorChain fs_;
  fs_test::FsClient* client_ = nullptr;
  std::unique_ptr<FileSystemAspects> facade_;
  RestfulService service_{"127.0.0.1", 0, "FileSystemRestTest"};
  bool started_ = false;
};

}  // namespace rest_test
