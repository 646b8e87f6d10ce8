#include "Common/Proxy/ProxyResolver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <utility>

#include <Poco/Environment.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HostEntry.h>
#include <Poco/Pipe.h>
#include <Poco/Process.h>
#include <Poco/URI.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/dll/runtime_symbol_info.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Proxy/Utils.h"
#include "Common/Utils/OwnThreads.h"

struct ProxyResolver::LaunchedProcess {
  Poco::ProcessHandle handle;
  Poco::Pipe output;
  Poco::Pipe errors;
};

namespace {

const boost::asio::ip::tcp::endpoint kEmptyEndpoint;

TcpProxyConfig DirectConfig() { return TcpProxyConfig(std::string(), std::string()); }

bool IsIpAddress(const std::string& host) {
  boost::system::error_code error;
  boost::asio::ip::make_address(host, error);
  return !error;
}

}  // namespace

ProxyResolver::ProxyResolver(const std::string& name, const std::string& proxyOverride, const std::string& location,
                             std::chrono::milliseconds timeLimit)
    : name_(name), logger_("ProxyResolver"), timeLimit_(timeLimit) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot create the resolver's stop pipe");
  }
  stopRead_ = ends[0];
  stopWrite_ = ends[1];
  Log(LogLevel::kDebug, "*", "Starting...");
  ParseOverride(proxyOverride);
  if (!location.empty()) {
    resolverLocation_ = location;
  }
}

ProxyResolver::~ProxyResolver() {
  Log(LogLevel::kDebug, "*", "Stopping...");
  // Closing the write end wakes every run: each kills its app and ends. Only
  // then are the futures released (which waits for their threads), so no
  // thread outlives the members it reads.
  ::close(stopWrite_);
  pending_.clear();
  ::close(stopRead_);
  Log(LogLevel::kDebug, "*", "Stopped");
}

void ProxyResolver::Log(LogLevel level, const std::string& context, const std::string& text) const {
  ORVIK_LOG(logger_, level, name_ << " | " << context << " | " << text);
}

void ProxyResolver::ParseOverride(const std::string& proxyOverride) {
  if (proxyOverride.empty()) {
    return;
  }
  if (proxyOverride == "DIRECT") {
    overrideConfig_ = DirectConfig();
    Log(LogLevel::kDebug, "*", "Parsed override: " + overrideConfig_->ToString());
    return;
  }
  std::optional<TcpProxyConfig> config;
  try {
    config.emplace(proxyOverride, std::string());
  } catch (const std::exception& e) {
    Log(LogLevel::kWarning, "*",
        "Could not parse override " + MaskProxyCredentials(proxyOverride) + GetExceptionMessage(e));
    return;
  }
  if (config->host.empty()) {
    Log(LogLevel::kWarning, "*", "Empty proxy host");
    return;
  }
  overrideConfig_ = std::move(config);
  Log(LogLevel::kInfo, "*", "Parsed override: " + overrideConfig_->ToString());
}

std::string ProxyResolver::NormalizeUrl(const std::string& url) {
  return url.find("://") != std::string::npos ? url : "https://" + url;
}

void ProxyResolver::StoreOverride(const std::string& key) { cache_[key] = CacheEntry{{*overrideConfig_}, 0}; }

bool ProxyResolver::HasOverride() const { return overrideConfig_.has_value(); }

std::string ProxyResolver::GetName() const { return name_; }

void ProxyResolver::ResolveProxies(const std::string& url) {
  const std::string key = NormalizeUrl(url);
  if (HasOverride()) {
    StoreOverride(key);
    return;
  }
  try {
    LaunchedProcess process = LaunchProcess(key);
    const ReadyResolver result = WaitForProcess(process, key);
    StoreResult(key, result);
  } catch (const std::exception& e) {
    Log(LogLevel::kWarning, key, GetExceptionMessage(e));
  }
}

void ProxyResolver::ResolveProxiesAsync(const std::string& url, std::shared_ptr<ProxyObserverBase> observer) {
  DoResolveAsync(kEmptyEndpoint, url, std::move(observer));
}

void ProxyResolver::ResolveProxiesAsync(const boost::asio::ip::tcp::endpoint& endpoint,
                                        std::shared_ptr<ProxyObserverBase> observer) {
  DoResolveAsync(endpoint, std::string(), std::move(observer));
}

void ProxyResolver::DoResolveAsync(const boost::asio::ip::tcp::endpoint& endpoint, const std::string& url,
                                   std::shared_ptr<ProxyObserverBase> observer) {
  // The endpoint's text brackets an IPv6 address, so it keys the same entry
  // as a lookup by "address:port" text.
  std::ostringstream keyText;
  if (endpoint == kEmptyEndpoint) {
    keyText << url;
  } else {
    keyText << endpoint;
  }
  const std::string key = NormalizeUrl(keyText.str());
  if (HasOverride()) {
    StoreOverride(key);
    if (observer) {
      observer->NotifyResolved(endpoint);
    }
    return;
  }
  if (pending_.contains(key) && !CollectPending(key)) {
    // Still running: its own observer will hear of it.
    return;
  }
  try {
    auto process = std::make_shared<LaunchedProcess>(LaunchProcess(key));
    const ProgramSignalsBlocked blocked;
    pending_.emplace(key, std::async(std::launch::async, [this, process, endpoint, key, observer] {
                       ReadyResolver result = WaitForProcess(*process, key);
                       if (observer && result.finished) {
                         observer->NotifyResolved(endpoint);
                       }
                       return result;
                     }));
  } catch (const std::exception& e) {
    Log(LogLevel::kWarning, key, GetExceptionMessage(e));
  }
}

bool ProxyResolver::CollectPending(const std::string& key) {
  const auto found = pending_.find(key);
  if (found->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return false;
  }
  ReadyResolver result;
  try {
    result = found->second.get();
  } catch (...) {
    pending_.erase(found);
    throw;
  }
  StoreResult(key, result);
  pending_.erase(found);
  return true;
}

ProxyResolver::CacheEntry* ProxyResolver::FindEntry(const std::string& key) {
  if (pending_.contains(key)) {
    CollectPending(key);
  }
  const auto found = cache_.find(key);
  return found == cache_.end() ? nullptr : &found->second;
}

TcpProxyConfig ProxyResolver::NextProxy(const std::string& url) {
  CacheEntry* entry = FindEntry(NormalizeUrl(url));
  if (entry == nullptr) {
    return DirectConfig();
  }
  const size_t index = static_cast<size_t>(entry->nextIndex);
  if (index < entry->configs.size()) {
    entry->nextIndex = static_cast<int16_t>(index + 1);
    return entry->configs[index];
  }
  // A new cycle, whose first configuration is handed out now.
  entry->nextIndex = 1;
  return entry->configs.front();
}

bool ProxyResolver::HasMoreProxies(const std::string& url) {
  const CacheEntry* entry = FindEntry(NormalizeUrl(url));
  return entry != nullptr && static_cast<size_t>(entry->nextIndex) < entry->configs.size();
}

std::string ProxyResolver::GetResolvedProxyResolverPath() const {
  std::string location;
  if (resolverLocation_) {
    location = *resolverLocation_;
  } else {
    location = ExecuteSafe([] { return boost::dll::program_location().string(); });
  }
  return (std::filesystem::path(location).parent_path() / "ProxyResolver" / "ProxyResolver").string();
}

ProxyResolver::LaunchedProcess ProxyResolver::LaunchProcess(const std::string& key) const {
  const std::string path = GetResolvedProxyResolverPath();
  Log(LogLevel::kDebug, key, "ProxyResolver location: " + path);
  if (!std::filesystem::exists(path)) {
    ORVIK_THROW(InvalidStateException("Failed to detect ProxyResolver location."));
  }
  if (!Poco::Environment::has("DISPLAY")) {
    ORVIK_THROW(InvalidStateException("ProxyResolver app requires DISPLAY environment variable."));
  }
  Log(LogLevel::kDebug, key, "Trying to resolve proxy");
  Poco::Pipe output;
  Poco::Pipe errors;
  // Started directly with its argument vector: the URL never meets a shell.
  Poco::ProcessHandle handle = Poco::Process::launch(path, {key}, nullptr, &output, &errors);
  return LaunchedProcess{handle, output, errors};
}

ProxyResolver::ReadyResolver ProxyResolver::WaitForProcess(LaunchedProcess& process, const std::string& key) const {
  ReadyResolver result;
  const RunEnd end = ReadUntilExit(process, result, std::chrono::steady_clock::now() + timeLimit_);
  if (end != RunEnd::Exited) {
    // Not yet reaped, so the id is still the app's own.
    ::kill(static_cast<pid_t>(process.handle.id()), SIGKILL);
    result.finished = false;
    if (end == RunEnd::TimedOut) {
      Log(LogLevel::kWarning, key,
          "Proxy resolver did not finish within " + std::to_string(timeLimit_.count()) + " ms; it was stopped");
    }
  }
  // Prompt: the app has exited or was just killed.
  result.exitCode = process.handle.wait();
  return result;
}

ProxyResolver::RunEnd ProxyResolver::ReadUntilExit(LaunchedProcess& process, ReadyResolver& result,
                                                   std::chrono::steady_clock::time_point deadline) const {
  // Both streams are drained together (an app that fills the error pipe first
  // would otherwise stall while its output is read), and the app's exit is
  // watched through a process descriptor where the kernel offers one. The
  // run ends when the app has exited and both pipes are closed.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process.handle.id(), 0));
  struct pollfd fds[4] = {{process.output.readHandle(), POLLIN, 0},
                          {process.errors.readHandle(), POLLIN, 0},
                          {pidfd, POLLIN, 0},
                          {stopRead_, POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &result.errors};
  RunEnd end = RunEnd::Exited;
  while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end = RunEnd::TimedOut;
      break;
    }
    const int ready = ::poll(fds, 4, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    if (ready < 0 && errno != EINTR) {
      Log(LogLevel::kError, "*", std::string("Cannot watch the proxy resolver: ") + std::strerror(errno));
      end = RunEnd::Stopped;
      break;
    }
    if (ready <= 0) {
      continue;
    }
    if (fds[3].revents != 0) {
      end = RunEnd::Stopped;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char chunk[8192];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof(chunk));
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      fds[2].fd = -1;  // exited
    }
  }
  if (pidfd >= 0) {
    ::close(pidfd);
  }
  return end;
}

bool ProxyResolver::CheckResolverResult(const std::string& key, int exitCode, const std::string& errors) const {
  if (exitCode == 0 && errors.empty()) {
    return false;
  }
  Log(LogLevel::kWarning, key,
      "Proxy resolver finished with error(s): " + std::to_string(exitCode) + " -> " + errors);
  return exitCode != 0;
}

void ProxyResolver::StoreResult(const std::string& key, const ReadyResolver& result) {
  if (!result.finished) {
    return;
  }
  if (CheckResolverResult(key, result.exitCode, result.errors)) {
    return;
  }
  std::optional<CacheEntry> entry = ParseResolverOutput(key, result.output);
  if (!entry) {
    return;
  }
  LogResolvedConfigs(key, *entry);
  cache_[key] = std::move(*entry);
}

void ProxyResolver::LogResolvedConfigs(const std::string& key, const CacheEntry& entry) const {
  Log(LogLevel::kInfo, key, "Proxy config resolved");
  for (const TcpProxyConfig& config : entry.configs) {
    Log(LogLevel::kInfo, key, "    " + config.ToString());
  }
}

std::optional<ProxyResolver::CacheEntry> ProxyResolver::ParseResolverOutput(const std::string& key,
                                                                            std::string output) const {
  const std::vector<std::string> items = SplitResolverOutput(std::move(output));
  if (items.empty()) {
    return std::nullopt;
  }
  CacheEntry entry;
  for (const std::string& item : items) {
    if (item == "DIRECT") {
      entry.configs.push_back(DirectConfig());
      continue;
    }
    ExecuteGuarded(
        [&] {
          for (TcpProxyConfig& config : CreateProxyConfigs(key, item)) {
            Log(LogLevel::kDebug, key, "Cached config: " + config.ToString());
            entry.configs.push_back(std::move(config));
          }
        },
        [&](const std::string& failure) {
          Log(LogLevel::kWarning, key,
              "Skipping proxy configuration: " + MaskProxyCredentials(item) + ". Reason: " + failure);
        },
        ExceptionDetails::Level::Original);
  }
  if (entry.configs.empty()) {
    Log(LogLevel::kWarning, key, "No proxy configs resolved from PAC output");
    return std::nullopt;
  }
  return entry;
}

std::vector<std::string> ProxyResolver::SplitResolverOutput(std::string output) {
  // Line feeds never separate entries (an answer may wrap anywhere); ";" does.
  std::erase(output, '\n');
  boost::algorithm::trim(output);
  std::vector<std::string> items;
  if (output.empty()) {
    return items;
  }
  size_t start = 0;
  while (true) {
    const size_t end = output.find(';', start);
    std::string piece = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    boost::algorithm::trim(piece);
    if (piece == "DIRECT") {
      items.push_back(std::move(piece));
    } else if (piece.starts_with("PROXY ")) {
      items.push_back(piece.substr(6));
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return items;
}

std::vector<TcpProxyConfig> ProxyResolver::CreateProxyConfigs(const std::string& key,
                                                              const std::string& item) const {
  std::vector<TcpProxyConfig> configs;
  std::string text = item;
  if (text.find("://") == std::string::npos) {
    text.insert(0, "http://");
  }
  Poco::URI uri;
  try {
    uri = text;
  } catch (const std::exception&) {
    Log(LogLevel::kDebug, key, "Invalid proxy URI");
    return configs;
  }
  const std::string host = uri.getHost();
  if (host.empty()) {
    Log(LogLevel::kDebug, key, "Empty proxy host");
    return configs;
  }
  if (!boost::algorithm::iequals(uri.getScheme(), "http")) {
    Log(LogLevel::kDebug, key, "Unsupported tcp proxy scheme: " + uri.getScheme());
    return configs;
  }
  if (IsIpAddress(host)) {
    Log(LogLevel::kDebug, key, "Proxy host is already an IP: " + host);
    configs.emplace_back(text, std::string());
    return configs;
  }
  Log(LogLevel::kDebug, key, "Resolving name: " + host);
  Poco::Net::HostEntry answer;
  try {
    answer = Poco::Net::DNS::resolve(host);
  } catch (const std::exception& e) {
    Log(LogLevel::kWarning, key, "Failed to resolve FQDN '" + host + "': " + GetExceptionMessage(e));
    return configs;
  }
  for (const Poco::Net::IPAddress& address : answer.addresses()) {
    const std::string addressText = address.toString();
    Log(LogLevel::kDebug, key, "Name '" + host + "' resolved to " + addressText);
    uri.setHost(addressText);
    try {
      configs.emplace_back(uri.toString(), host);
    } catch (const std::exception& e) {
      Log(LogLevel::kWarning, key,
          "Failed to create TCP proxy config from " + MaskProxyCredentials(uri.toString()) + ": " +
              GetExceptionMessage(e));
    }
  }
  if (configs.empty()) {
    Log(LogLevel::kWarning, key, "DNS resolution returned no addresses for: " + host);
  }
  return configs;
}

std::unique_ptr<ProxyResolverBase> CreateProxyResolver(const std::string& name, const std::string& proxyOverride) {
  return std::make_unique<ProxyResolver>(name, proxyOverride, std::string());
}

bool ApplyProxyConfig(const TcpProxyConfig& config, Poco::Net::HTTPClientSession& session) {
  if (config.host.empty()) {
    return false;
  }
  Poco::Net::HTTPClientSession::ProxyConfig proxy;
  proxy.host = config.host;
  proxy.port = config.port;
  proxy.username = config.user;
  proxy.password = config.password;
  session.setProxyConfig(proxy);
  return true;
}
