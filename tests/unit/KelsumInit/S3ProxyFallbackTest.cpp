// The S3 initialiser's way around a store it cannot reach directly: when the
// bucket steps fail and no proxy was given, it asks proxy discovery (the
// resolver app beside the program, here a script of the test) for the
// store's endpoint and tries each proxy in turn; a forwarding proxy on
// 127.0.0.1 passes the store's requests on to the S3 server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/dll/runtime_symbol_info.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "KelsumInit/S3FileSystemInitializer.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/S3Store/S3Store.h"
#include "ScopedEnvironment.h"
#include "ThrownBy.h"
#include "unit/KelsumInit/KelsumConfigFixture.h"
#include "unit/KelsumInit/S3PeerSupport.h"
#include "TestDeadline.h"

namespace config_test {
namespace {

using test_support::ScopedEnvironment;

int BoundSocket(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

/// A port nothing listens on while it lives: bound, never listening, so a
/// connection is refused at once.
class DeadPort {
 public:
  DeadPort() : fd_(BoundSocket(port_)) {}
  ~DeadPort() { ::close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
};

/// An HTTP proxy for plain requests: each connection's request goes to the
/// target port with its URI in origin form and "Connection: close", and the
/// answer comes back until the target closes. One connection at a time.
class ForwardProxy {
 public:
  explicit ForwardProxy(uint16_t target) : target_(target), listen_(BoundSocket(port_)) {
    ::listen(listen_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ForwardProxy() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  uint16_t Port() const { return port_; }
  size_t Requests() const { return requests_.load(); }

 private:
  void Serve() {
    for (;;) {
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        return;
      }
      Handle(client);
      ::close(client);
    }
  }

  void Handle(int client) {
    std::string head;
    char chunk[16384];
    size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(client, chunk, sizeof(chunk), 0);
      if (got <= 0) {
        return;
      }
      head.append(chunk, static_cast<size_t>(got));
    }
    const std::string rest = head.substr(end + 4);
    head.resize(end + 2);
    std::string forwarded;
    size_t lineStart = 0;
    bool first = true;
    while (lineStart < head.size()) {
      const size_t lineEnd = head.find("\r\n", lineStart);
      std::string line = head.substr(lineStart, lineEnd - lineStart);
      lineStart = lineEnd + 2;
      if (first) {
        first = false;
        const size_t scheme = line.find(" http://");
        if (scheme != std::string::npos) {
          const size_t path = line.find('/', scheme + 8);
          line.erase(scheme + 1, path - scheme - 1);
        }
      } else {
        std::string lower = line;
        for (char& c : lower) {
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (lower.starts_with("connection:") || lower.starts_with("proxy-connection:")) {
          continue;
        }
      }
      forwarded += line + "\r\n";
    }
    forwarded += "Connection: close\r\n\r\n" + rest;
    ++requests_;

    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(target_);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        !SendAll(upstream, forwarded)) {
      ::close(upstream);
      return;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        break;
      }
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t got = ::recv(upstream, chunk, sizeof(chunk), 0);
        if (got <= 0 || !SendAll(client, std::string(chunk, static_cast<size_t>(got)))) {
          break;
        }
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t got = ::recv(client, chunk, sizeof(chunk), 0);
        if (got <= 0 || !SendAll(upstream, std::string(chunk, static_cast<size_t>(got)))) {
          break;
        }
      }
    }
    ::close(upstream);
  }

  static bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t put = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) {
        return false;
      }
      sent += static_cast<size_t>(put);
    }
    return true;
  }

  uint16_t target_;
  uint16_t port_ = 0;
  int listen_;
  std::atomic<size_t> requests_{0};
  std::thread thread_;
};

constexpr const char* kProxiesVariable = "ORVIK_TEST_INITIALIZER_PROXIES";

/// The resolver app beside the test program: it answers the proxies this
/// process names, and DIRECT to every other process that runs it.
class ResolverScript {
 public:
  ResolverScript() : directory_(boost::dll::program_location().parent_path().string() + "/ProxyResolver") {
    std::filesystem::create_directories(directory_);
    const std::filesystem::path script = directory_ / "ProxyResolver";
    std::ofstream(script) << "#!/bin/sh\nif [ -n \"$" << kProxiesVariable << "\" ]; then echo \"$"
                          << kProxiesVariable << "\"; else echo DIRECT; fi\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  ~ResolverScript() { std::filesystem::remove_all(directory_); }

 private:
  std::filesystem::path directory_;
};

class S3ProxyFallbackTest : public KelsumConfigFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(S3Peer().Ready());
    MakeClient(KelsumVersion::V10);
  }

  FileSystemInitParams Params(const std::string& bucket) const {
    return {{"protocol", "http"},
            {"region", "us-east-1"},
            {"endpoint", "127.0.0.1:" + std::to_string(dead_.Port())},
            {"accessKeyId", S3rverPeer::kAccessKeyId},
            {"secretKey", S3rverPeer::kSecretKey},
            {"bucketName", bucket}};
  }

  bool Exists(const std::string& bucket) {
    const ObjectStoreProviderConfig config = S3PeerStoreConfig();
    const ActorRef observer = system_.CreateActorOf(system_.GetDispatcher(), "Observer" + bucket, [config] {
      return new S3Store(config, ObjectStoreConcurrency{1, 1}, StorageClass::Standard, std::nullopt);
    });
    const bool exists = CallExternal(0, observer, &ObjectStore::BucketExists, bucket, std::string());
    system_.StopActor(observer, test_support::kDeadline);
    return exists;
  }

  DeadPort dead_;
  DeadPort deadProxy_;
  ResolverScript script_;
  // The resolver runs no app without a display.
  ScopedEnvironment display_{"DISPLAY", ":99"};
};

// One test: the resolver script beside the program is this process's alone
// while it runs.
TEST_F(S3ProxyFallbackTest, DiscoveredProxiesAreTriedOnlyWhenNoneWasGiven) {
  ForwardProxy proxy(S3Peer().Port());
  const std::string bucket = "proxied-" + std::to_string(::getpid());
  const ScopedEnvironment proxies(kProxiesVariable, "PROXY 127.0.0.1:" + std::to_string(deadProxy_.Port()) +
                                                        "; PROXY 127.0.0.1:" + std::to_string(proxy.Port()));
  S3FileSystemInitializer initializer(&system_, manager_, TestKelsumUuid());
  EXPECT_EQ(initializer.PrepareS3Environment(Params(bucket), FileSystemInitializer::InitializerMode::Initialize),
            bucket);
  EXPECT_GT(proxy.Requests(), 0u);
  EXPECT_TRUE(Exists(bucket));

  const size_t used = proxy.Requests();
  // A proxy that works is on offer, but the caller named one: no discovery.
  {
    const ScopedEnvironment offered(kProxiesVariable, "PROXY 127.0.0.1:" + std::to_string(proxy.Port()));
    FileSystemInitParams params = Params("given-proxy-" + std::to_string(::getpid()));
    params["proxy"] = "http://127.0.0.1:" + std::to_string(deadProxy_.Port());
    EXPECT_EQ(ThrownBy<ObjectStoreAuthException>([&] {
                initializer.PrepareS3Environment(params, FileSystemInitializer::InitializerMode::Initialize);
              }).message,
              "Invalid object store credentials or insufficient privileges");
    EXPECT_EQ(proxy.Requests(), used);
  }
  // Nothing discovered but the direct way.
  {
    const ScopedEnvironment direct(kProxiesVariable, "DIRECT");
    EXPECT_EQ(ThrownBy<ObjectStoreAuthException>([&] {
                initializer.PrepareS3Environment(Params("no-proxy-" + std::to_string(::getpid())),
                                                 FileSystemInitializer::InitializerMode::Reconfigure);
              }).message,
              "Operation PutObject failed!");
  }
  EXPECT_EQ(proxy.Requests(), used);
}

}  // namespace
}  // namespace config_test
