// The file system's REST routes as a local tool meets them: the real REST
// service on 127.0.0.1 (a port of its choice) in front of the handlers, the
// file-system facade, and behind it the file-system actor of one client
// over its whole real chain (the client metadata store on LMDB synchronised
// with the hub for tests, the file store, the data cache and the S3 server
// of the tests). Header-only; the tests of this area share it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include "Common/Kelsum/KelsumCapabilities.h"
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

/// The JSON string that starts at `at` (its opening quote) with its escapes
/// undone, as Python's os.fsencode gives what its json reads there: a lone
/// surrogate from \udc80 to \udcff is the byte it stands for. `at` ends past
/// the closing quote.
inline std::string FsDecodedJsonString(const std::string& text, size_t& at) {
  std::string value;
  const auto appendUtf8 = [&value](uint32_t code) {
    if (code < 0x80) {
      value += static_cast<char>(code);
    } else if (code < 0x800) {
      value += static_cast<char>(0xC0 | (code >> 6));
      value += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      value += static_cast<char>(0xE0 | (code >> 12));
      value += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      value += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      value += static_cast<char>(0xF0 | (code >> 18));
      value += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      value += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      value += static_cast<char>(0x80 | (code & 0x3F));
    }
  };
  const auto hex4 = [&text](size_t from) {
    return static_cast<uint32_t>(std::stoul(text.substr(from, 4), nullptr, 16));
  };
  for (++at; at < text.size() && text[at] != '"'; ++at) {
    if (text[at] != '\\') {
      value += text[at];
      continue;
    }
    const char escaped = text[++at];
    switch (escaped) {
      case 'b':
        value += '\b';
        break;
      case 'f':
        value += '\f';
        break;
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      case 'u': {
        uint32_t code = hex4(at + 1);
        at += 4;
        if (code >= 0xDC80 && code <= 0xDCFF) {
          value += static_cast<char>(code - 0xDC00);
        } else if (code >= 0xD800 && code <= 0xDBFF && text.compare(at + 1, 2, "\\u") == 0) {
          code = 0x10000 + ((code - 0xD800) << 10) + (hex4(at + 3) - 0xDC00);
          at += 6;
          appendUtf8(code);
        } else {
          appendUtf8(code);
        }
        break;
      }
      default:
        value += escaped;
    }
  }
  ++at;
  return value;
}

/// The string values of every member `key` in an answer's text, in order,
/// each decoded by FsDecodedJsonString: what a Python client reads there.
inline std::vector<std::string> FsDecodedStrings(const std::string& body, const std::string& key) {
  std::vector<std::string> values;
  const std::string member = "\"" + key + "\"";
  for (size_t at = body.find(member); at != std::string::npos; at = body.find(member, at)) {
    at = body.find('"', body.find(':', at + member.size()));
    values.push_back(FsDecodedJsonString(body, at));
  }
  return values;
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
      options.nfdNames = nfd_;
      client_ = &fs_.AddClient(options);
    } else if (nfd_.has_value()) {
      fs_test::FsClientOptions options;
      options.node = 1;
      options.nfdNames = nfd_;
      client_ = &fs_.AddClient(options);
    } else {
      client_ = &fs_.First();
    }
    FileSystemAspectsParams facade;
    facade.fileSystem = Client().Actor();
    facade.forceNfdPaths = nfd_.value_or(GetKelsumContext().GetKelsumVersion() >= KelsumVersion::V7);
    facade_ = std::make_unique<FileSystemAspects>(facade);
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
  /// Set by a test's constructor: whether the kelsum keeps the names this
  /// client makes in NFD; absent: as a hub's kelsum of the chain's format.
  std::optional<bool> nfd_;
  fs_test::FileSystemActorChain fs_;
  fs_test::FsClient* client_ = nullptr;
  std::unique_ptr<FileSystemAspects> facade_;
  RestfulService service_{"127.0.0.1", 0, "FileSystemRestTest"};
  bool started_ = false;
};

}  // namespace rest_test
