// The remote cache of the tests (remote_cache_peer.py beside this file): a
// caching HTTP proxy on 127.0.0.1 in front of whatever origin a request's
// host names (the S3 server of the tests, an HTTP server), run as a child
// process. The test makes it fail, asks what it did, or stops it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

extern char** environ;

/// Started by the constructor, which waits for the port the peer prints;
/// stopped by Stop or the destructor (the peer ends when its standard input
/// closes, so it also ends with a test process that dies).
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
  explicit RemoteCachePeer(const std::string& script) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const char* argv[] = {"/usr/bin/python3", script.c_str(), nullptr};
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input_ = toChild[1];
    if (spawned != 0) {
      pid_ = -1;
      ::close(fromChild[0]);
      return;
    }
    FILE* output = ::fdopen(fromChild[0], "r");
    unsigned port = 0;
    if (output != nullptr && std::fscanf(output, "PORT %u", &port) == 1) {
      port_ = static_cast<uint16_t>(port);
    }
    if (output != nullptr) {
      std::fclose(output);
    }
  }

  ~RemoteCachePeer() {
    if (port_ != 0 && pid_ > 0) {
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

  bool Ready() const { return port_ != 0; }
  /// "127.0.0.1:<port>", a remote-cache location.
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  /// Answers everything with 503 from now on.
  void Fail() { Control("/_peer/fail"); }
  void Forward() { Control("/_peer/forward"); }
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
  void Stop() {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  std::string Control(const std::string& path) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port_);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::string body;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
    return body;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  uint16_t port_ = 0;
};
