// The remote cache of the tests (remote_cache_peer.py beside this file): a
// caching HTTP proxy on 127.0.0.1 in front of whatever origin a request's
// host names (the S3 server of the tests, an HTTP server), run as a child
// process. The test makes it fail, asks what it did, or stops it.
#pragma once

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <cstdint>
#include <exception>
#include <string>

#include "PythonPeerProcess.h"

/// Started by the constructor, which waits for the port the peer prints;
/// stopped by Stop or the destructor (a PythonPeerProcess).
class RemoteCachePeer {
 public:
  struct Counts {
    int forwarded = 0;
    int hits = 0;
    int failed = 0;
    /// Requests held unanswered right now.
    int waiting = 0;
  };

  /// `script` is the path of remote_cache_peer.py.
  explicit RemoteCachePeer(const std::string& script) : process_(script, {}) {}

  ~RemoteCachePeer() {
    if (process_.Running() && process_.Port() != 0) {
      // Nothing held may keep a store's request open past the peer; a peer
      // that no longer answers holds nothing.
      try {
        Release();
      } catch (const std::exception&) {
      }
    }
    Stop();
  }

  RemoteCachePeer(const RemoteCachePeer&) = delete;
  RemoteCachePeer& operator=(const RemoteCachePeer&) = delete;

  bool Ready() const { return process_.Port() != 0; }
  /// "127.0.0.1:<port>", a remote-cache location.
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(process_.Port()); }

  /// Answers everything with 503 from now on.
  void Fail() { Control("/_peer/fail"); }
  /// Forwards again, ranges as asked.
  void Forward() { Control("/_peer/forward"); }
  /// Forwards every GET without its range: the answer is the whole object,
  /// with 200.
  void IgnoreRange() { Control("/_peer/ignore-range"); }
  /// Holds every request unanswered until Release.
  void Hold() { Control("/_peer/hold"); }
  void Release() { Control("/_peer/release"); }
  Counts Stats() {
    const Poco::JSON::Object::Ptr stats =
        Poco::JSON::Parser().parse(Control("/_peer/stats")).extract<Poco::JSON::Object::Ptr>();
    return {stats->getValue<int>("forwarded"), stats->getValue<int>("hits"), stats->getValue<int>("failed"),
            stats->getValue<int>("waiting")};
  }

  /// Ends the peer and waits for it; its port refuses connections after.
  void Stop() { process_.Stop(true); }

 private:
  std::string Control(const std::string& path) {
    Poco::Net::HTTPClientSession session("127.0.0.1", process_.Port());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::string body;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
    return body;
  }

  PythonPeerProcess process_;
};
