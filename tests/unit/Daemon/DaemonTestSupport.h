// A daemon started in the test process with its REST service on 127.0.0.1,
// the service host it runs under, and HTTP calls as a local tool makes them.
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/MapConfiguration.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/Proxy/ProxyResolver.h"
#include "Common/ThreadAnnotations.h"
#include "Daemon/Daemon.h"
#include "Platform/SecureString.h"
#include "Rest/RestfulService.h"
#include "TempDir.h"

namespace DaemonTest {

constexpr char kSecret[] = "local-secret-9f8e7d6c5b4a";

/// A host that says whether it runs the daemon as an operating-system
/// service, and whose credential store keeps what it is given in memory, as
/// wiped strings, storing or refusing as the test says.
class ServiceHost : public OrvikServiceBase {
 public:
  /// What one request to keep credentials carried.
  struct Stored {
    std::string kelsumName;
    std::string kelsumId;
    SecureString privateKey;
    SecureString workspaceKey;
    SecureString workspaceToken;
    std::optional<SecureString> password;
  };

  explicit ServiceHost(bool service) : service_(service) {}
  bool IsService() override { return service_.load(); }
  bool PersistCredentials(const LinkToFileSystemParams& params, const SecureString* secret) override {
    ThreadMutexLock lock(mutex_);
    Stored stored{params.fileSystemName,        params.kelsumId,
                  params.unencryptedPrivateKey, params.unencryptedWorkspaceCommonKey,
                  params.workspaceAccessToken,  std::nullopt};
    if (secret != nullptr) {
      stored.password = *secret;
    }
    requests_.push_back(std::move(stored));
    return store_;
  }

  void SetService(bool service) { service_.store(service); }
  /// Whether the store takes what it is given (it does by default).
  void SetStoreAccepts(bool accepts) {
    ThreadMutexLock lock(mutex_);
    store_ = accepts;
  }
  std::vector<Stored> Requests() {
    ThreadMutexLock lock(mutex_);
    return requests_;
  }

 private:
  std::atomic<bool> service_;
  ThreadMutex mutex_;
  bool store_ GUARDED_BY(mutex_) = true;
  std::vector<Stored> requests_ GUARDED_BY(mutex_);
};

struct Reply {
  int status = 0;
  std::string body;
};

/// One request without a body to 127.0.0.1:`port`, carrying the bearer
/// `secret` unless it is empty.
inline Reply Call(uint16_t port, const std::string& method, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& parameters = {},
                  const std::string& secret = kSecret) {
  Poco::URI uri(path);
  for (const auto& [name, value] : parameters) {
    uri.addQueryParameter(name, value);
  }
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  // A request that a busy daemon never answers fails the test instead of
  // hanging it.
  session.setTimeout(Poco::Timespan(60, 0));
  Poco::Net::HTTPRequest request(method, uri.getPathAndQuery(), Poco::Net::HTTPMessage::HTTP_1_1);
  request.setContentLength(0);
  if (!secret.empty()) {
    request.set("Authorization", "Bearer " + secret);
  }
  session.sendRequest(request);
  Poco::Net::HTTPResponse response;
  std::istream& body = session.receiveResponse(response);
  Reply reply;
  reply.status = static_cast<int>(response.getStatus());
  Poco::StreamCopier::copyToString(body, reply.body);
  return reply;
}

inline Daemon::RestServiceFactory RealRestServices() {
  return [](const std::string& address, uint16_t port, const std::string& name) {
    return std::make_unique<RestfulService>(address, port, name);
  };
}

/// The configuration and service host of one daemon; the daemon itself is
/// built by Make so that a test can change the settings first.
class Harness {
 public:
  explicit Harness(bool service = false) : host_(service) {
    configuration_->add(dictionary_, 0, true);
    Set("system.osArchitecture", "x86_64");
    Set("system.nodeName", "test-node");
    Set("system.pid", "4242");
    Set("system.currentDir", "/tmp");
    Set("application.executableBaseName", "orvik-daemon-test");
    Set("configPath", (directory_.Path() / "config").string());
    Set("rootPath", (directory_.Path() / "root").string());
    Set("restEndpoint", "127.0.0.1");
    Set("portFinderEndpoint", "127.0.0.1:0");
    Set(Daemon::kRestSecretSetting, kSecret);
  }

  ~Harness() { daemon_.reset(); }

  void Set(const std::string& key, const std::string& value) { dictionary_->setString(key, value); }

  /// `clientFactory` empty: the daemon's own client.
  Daemon& Make(const Daemon::ClientFactory& clientFactory = {}) {
    // Hosts are reached directly: no resolver app runs in a test.
    auto resolvers = [](const std::string& name, const std::string&) { return CreateProxyResolver(name, "DIRECT"); };
    daemon_ = std::make_unique<Daemon>(configuration_.get(), clientFactory, &host_, settingsBuilder_,
                                       RealRestServices(), resolvers, loggingHook_);
    return *daemon_;
  }

  Daemon& Start() {
    Make().Start();
    return *daemon_;
  }

  /// The settings catalogue of the daemons made from now on (borrowed);
  /// none by default.
  void SetSettingsBuilder(const Config::ConfigSettingsBuilder* builder) { settingsBuilder_ = builder; }

  /// The hook of the daemons made from now on; none by default.
  void SetLoggingHook(Daemon::LoggingHook hook) { loggingHook_ = std::move(hook); }

  Daemon& Get() { return *daemon_; }
  ServiceHost& Host() { return host_; }
  void Reset() { daemon_.reset(); }

  uint16_t RestPort() {
    auto service = std::dynamic_pointer_cast<RestfulService>(daemon_->GetRestService());
    return service ? service->GetPort() : 0;
  }

  Poco::Util::LayeredConfiguration& Configuration() { return *configuration_; }
  const boost::filesystem::path& Directory() const { return directory_.Path(); }

 private:
  TempDir directory_;
  ServiceHost host_;
  Poco::AutoPtr<Poco::Util::LayeredConfiguration> configuration_ = new Poco::Util::LayeredConfiguration();
  Poco::AutoPtr<Poco::Util::MapConfiguration> dictionary_ = new Poco::Util::MapConfiguration();
  Daemon::LoggingHook loggingHook_ = [](Poco::Util::LayeredConfiguration*) {};
  const Config::ConfigSettingsBuilder* settingsBuilder_ = nullptr;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace DaemonTest
