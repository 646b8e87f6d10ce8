// Decides which proxies an outgoing connection to a URL or TCP endpoint tries,
// and in which order, by asking the outside resolver app and caching its
// answer per URL.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "Common/Logging/Logger.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Proxy/ProxyObserver.h"
#include "Common/Proxy/TcpProxyConfig.h"

namespace Poco::Net {
class HTTPClientSession;
}

/// The proxy resolver as its owners see it. An owner calls it from one thread
/// at a time.
class ProxyResolverBase {
 public:
  virtual ~ProxyResolverBase() = default;
  /// Resolves the proxies of `url` on the caller's thread; failures are
  /// logged, never thrown.
  virtual void ResolveProxies(const std::string& url) = 0;
  /// Resolves the proxies of `url` on a thread of its own and tells
  /// `observer` (may be null) when done.
  virtual void ResolveProxiesAsync(const std::string& url, std::shared_ptr<ProxyObserverBase> observer) = 0;
  /// The same for a TCP endpoint, keyed like "https://address:port".
  virtual void ResolveProxiesAsync(const boost::asio::ip::tcp::endpoint& endpoint,
                                   std::shared_ptr<ProxyObserverBase> observer) = 0;
  /// The next proxy to try for `url`; DIRECT when nothing is known of it.
  virtual TcpProxyConfig NextProxy(const std::string& url) = 0;
  /// Whether the current cycle over the proxies of `url` still has one.
  virtual bool HasMoreProxies(const std::string& url) = 0;
  /// Whether a proxy override pins the answer.
  virtual bool HasOverride() const = 0;
  /// The owner's name for this resolver.
  virtual std::string GetName() const = 0;
};

/// Runs the resolver app, an executable at ProxyResolver/ProxyResolver beside
/// the running program, with the normalised URL as its only argument (no
/// shell), and reads its PAC-style answer ("PROXY host:port; DIRECT") from
/// its standard output. Each entry becomes one TcpProxyConfig, or one per
/// address of a proxy named by host name. Lists are cached per normalised URL
/// (a text without "://" gets "https://" in front) and handed out in turn by
/// NextProxy. A failed resolution keeps the previous list.
///
/// A proxy override given at construction ("DIRECT" or an http proxy URI with
/// an IP address) replaces the app altogether.
///
/// Each run of the app has a time limit: an app that has not exited and
/// closed its output by then is killed and the run counts as failed, so a
/// hung app never holds a transport thread. Its answer is read as it comes,
/// whatever the app's children do with the pipes.
///
/// No lock: the owner calls from one thread at a time. Asynchronous
/// resolutions run on threads of their own and touch only the log and the
/// observer; their results reach the cache on the owner's thread. Destruction
/// kills the apps still running (their observers are not told) and returns
/// once their threads have seen it, without waiting for any app to finish.
class ProxyResolver : public ProxyResolverBase {
 public:
  /// The time limit of one run when none is given.
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{30000};

  /// `name` prefixes every log line; `proxy_override` may be empty (no
  /// override); a non-empty `location` stands for the running program's path
  /// when the app's path is worked out; `time_limit` bounds each run. Throws
  /// std::system_error when the stop signal cannot be made.
  ProxyResolver(const std::string& name, const std::string& proxyOverride, const std::string& location,
                std::chrono::milliseconds timeLimit = kDefaultTimeLimit);
  ~ProxyResolver() override;

  ProxyResolver(const ProxyResolver&) = delete;
  ProxyResolver& operator=(const ProxyResolver&) = delete;

  /// Blocks until the resolver app has exited or its time limit has passed.
  void ResolveProxies(const std::string& url) override;
  /// Starts nothing while a resolution of the same key still runs (and then
  /// does not register `observer`). With an override, notifies at once on
  /// the caller's thread. Rethrows the exception of a collected resolution.
  void ResolveProxiesAsync(const std::string& url, std::shared_ptr<ProxyObserverBase> observer) override;
  void ResolveProxiesAsync(const boost::asio::ip::tcp::endpoint& endpoint,
                           std::shared_ptr<ProxyObserverBase> observer) override;
  /// Hands the cached proxies out in order, starting over after the last
  /// one. Collects a finished asynchronous resolution first (and rethrows
  /// its exception).
  TcpProxyConfig NextProxy(const std::string& url) override;
  bool HasMoreProxies(const std::string& url) override;
  bool HasOverride() const override;
  std::string GetName() const override;

 private:
  struct CacheEntry {
    std::vector<TcpProxyConfig> configs;
    int16_t nextIndex = 0;
  };
  // One running resolver app; defined with the process library.
  struct LaunchedProcess;
  // The outcome of one run of the resolver app.
  struct ReadyResolver {
    int exitCode = 0;
    std::string output;
    std::string errors;
    // False when the app was killed (time limit, or the resolver going away).
    bool finished = true;
  };
  enum class RunEnd { Exited, TimedOut, Stopped };

  void DoResolveAsync(const boost::asio::ip::tcp::endpoint& endpoint, const std::string& url,
                      std::shared_ptr<ProxyObserverBase> observer);
  LaunchedProcess LaunchProcess(const std::string& key) const;
  std::string GetResolvedProxyResolverPath() const;
  std::optional<CacheEntry> ParseResolverOutput(const std::string& key, std::string output) const;

  void ParseOverride(const std::string& proxyOverride);
  static std::string NormalizeUrl(const std::string& url);
  void StoreOverride(const std::string& key);
  CacheEntry* FindEntry(const std::string& key);
  bool CollectPending(const std::string& key);
  ReadyResolver WaitForProcess(LaunchedProcess& process, const std::string& key) const;
  RunEnd ReadUntilExit(LaunchedProcess& process, ReadyResolver& result,
                       std::chrono::steady_clock::time_point deadline) const;
  bool CheckResolverResult(const std::string& key, int exitCode, const std::string& errors) const;
  void StoreResult(const std::string& key, const ReadyResolver& result);
  void LogResolvedConfigs(const std::string& key, const CacheEntry& entry) const;
  static std::vector<std::string> SplitResolverOutput(std::string output);
  std::vector<TcpProxyConfig> CreateProxyConfigs(const std::string& key, const std::string& item) const;
  void Log(LogLevel level, const std::string& context, const std::string& text) const;

  const std::string name_;
  const Logger logger_;
  std::optional<TcpProxyConfig> overrideConfig_;
  std::optional<std::string> resolverLocation_;
  std::unordered_map<std::string, CacheEntry> cache_;
  std::unordered_map<std::string, std::future<ReadyResolver>> pending_;
  // Set in the constructor, then read-only.
  const std::chrono::milliseconds timeLimit_;
  // A pipe whose write end the destructor closes: every run watching the
  // read end then kills its app. Both ends are made in the constructor; the
  // read end is closed last, after every run has ended.
  int stopRead_ = -1;
  int stopWrite_ = -1;
};

/// The factory of the daemon's proxy-resolver hook: a ProxyResolver with
/// `name`, `proxy_override` and no location.
std::unique_ptr<ProxyResolverBase> CreateProxyResolver(const std::string& name, const std::string& proxyOverride);

/// Puts `config` onto `session` as its proxy (host, port, user, password,
/// default authentication); returns false and changes nothing for DIRECT.
bool ApplyProxyConfig(const TcpProxyConfig& config, Poco::Net::HTTPClientSession& session);
