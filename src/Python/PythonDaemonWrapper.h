// The native object behind the Python class Daemon: the daemon built from
// built-in defaults under the caller's settings, its start and stop, the
// login of a service account through the module's web-service client, the
// kelsums of a workspace, the link of one kelsum chosen by id or by name
// (the daemon's link runs on its own thread while the caller waits) and the
// FileSystem object of the linked kelsum.
//
// Life: the wrapper owns the daemon, the web client and, while linked, the
// file system and the Connect object handed to Python. Python shares those
// objects, not the facade behind them: whatever road takes the client away
// (unlink, stop, the destructor, and an unlink or link asked for over the
// daemon's REST API) detaches them first, so that a Python caller that kept
// one gets RuntimeError instead of a freed facade.
//
// Threads: every operation runs on the calling Python thread with the
// interpreter lock held, so calls never overlap. The daemon's own threads
// call back into it only to detach the objects of the link, which the link
// objects' mutex guards; it is taken after the daemon mutex, never before.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/ThreadAnnotations.h"
#include "Platform/SecureString.h"
#include "Python/PythonWebServiceClient.h"

namespace Poco::Util {
class LayeredConfiguration;
}  // namespace Poco::Util
namespace Config {
class ClientSettingsBuilder;
}  // namespace Config

namespace PythonModule {

class OrvikServicePython;
class PythonDaemon;
class PythonConnectWrapper;
class PythonDataStoresManager;
class PythonFileSystemWrapper;

/// The last successful login of a service account.
struct ServiceAccountAuth {
  std::string workspaceId;
  std::string workspaceName;
  /// "service-account" when the account's own record could not be read.
  std::string serviceAccountName;
  /// 8-4-4-4-12 lower-case hexadecimal digits.
  std::string memberId;
  /// The bearer token of every later request.
  SecureString accessKey;
  ServiceAccountCredentials credentials;
  MemberKeys memberKeys;
};

struct KelsumSummary {
  std::string id;
  std::string name;
  std::string createdAt;
  uint64_t totalBytes = 0;
};

using SettingsMap = std::map<std::string, std::string>;

class PythonDaemonWrapper {
 public:
  /// What the settings given call for a warning of: a key that nothing
  /// reads (a misspelt key would otherwise be a default that seems ignored),
  /// two sizes of the data cache that differ.
  const std::vector<std::string>& GetSettingWarnings() const { return settingWarnings_; }
  /// Where the web service is when neither the caller's "webservice.url" nor
  /// ORVIK_WEBSERVICE_URL says otherwise.
  static constexpr char kDefaultWebServiceUrl[] = "https://api.orvik.io/api";

  /// The built-in settings under the caller's `settings`: the defaults layer
  /// (with "rootPath" and "configPath" normalised as directories) below the
  /// caller's writeable layer, which holds neither of the two. Every value
  /// is checked first (Internal::CheckDaemonSettings). Failures: "Failed
  /// to initialize daemon: " and the text, of the failure's own type (a
  /// refused value: std::invalid_argument).
  explicit PythonDaemonWrapper(const SettingsMap& settings);
  /// Stops a running daemon (errors swallowed), then frees everything.
  ~PythonDaemonWrapper();
  PythonDaemonWrapper(const PythonDaemonWrapper&) = delete;
  PythonDaemonWrapper& operator=(const PythonDaemonWrapper&) = delete;

  /// The defaults layer's entries: the caller's settings are only looked up.
  static SettingsMap BuildDefaultConfig(const SettingsMap& settings);

  void Start();
  /// Unlinks first when linked. Keeps the login and the web client.
  void Stop();
  ServiceAccountAuth Authenticate(const std::string& token);
  std::vector<KelsumSummary> ListKelsums(const std::string& workspaceId);
  /// Exactly one of `kelsumName` and `kelsumId`; `rootPath` empty, "/" or
  /// "\" for none. The file system stays the wrapper's until the next
  /// unlink or stop, which detach it.
  std::shared_ptr<PythonFileSystemWrapper> LinkKelsum(const std::string& workspaceId, const std::string& kelsumName,
                                                      const std::string& kelsumId, const std::string& rootPath);
  void UnlinkKelsum();
  /// "running", "linked", "authenticated"; with a login "workspace_id",
  /// "workspace_name", "service_account"; while linked "kelsum_id",
  /// "kelsum_identifier" and what the daemon reports ("user",
  /// "mount_point", "is_admin"). Never a secret.
  SettingsMap GetStatus();
  bool IsRunning() const { return running_; }
  bool IsLinked();
  /// The Connect object of the link, made at the first call after it and
  /// kept until the next unlink or stop, which detach it. Guards: running,
  /// linked; then std::runtime_error "Connect is not available: user is not
  /// an admin" without the administrators' key; the daemon's and the
  /// object's own errors as they are. A failure keeps nothing.
  std::shared_ptr<PythonConnectWrapper> GetConnect();

  Poco::Util::LayeredConfiguration& GetConfiguration() { return *configuration_; }
  PythonDaemon& GetDaemon() { return *daemon_; }

 private:
  void EnsureRunning() const;
  void EnsureNotRunning() const;
  void EnsureAuthenticated() const;
  void EnsureLinked();
  void EnsureNotLinked();
  const PythonWebServiceClient& RequireWebClient() const;
  /// Gives the linked kelsum's data cache the size of "fs.cache.size" (MB),
  /// unless "DataCache.Size" is given, which the link itself wrote as this
  /// node's setting; when it cannot, unlinks and throws the error.
  void ApplyCacheSize();
  /// Detaches and drops the objects of the link: the Connect object handed
  /// to Python, the data-stores manager it works through, then the file
  /// system handed to Python; the link is no longer the wrapper's. Any
  /// thread: the daemon calls it before the client goes, under the daemon
  /// mutex. The detach runs under the link objects' mutex, so that a client
  /// never goes while another thread still detaches them.
  void ReleaseLinkObjects() EXCLUDES(linkObjectsMutex_);
  /// Whether the client of the wrapper's own link is still there.
  bool HoldsLink() EXCLUDES(linkObjectsMutex_);

  /// Gives back the configuration's reference (it is reference-counted).
  struct ConfigurationRelease {
    void operator()(Poco::Util::LayeredConfiguration* configuration) const;
  };

  std::unique_ptr<Poco::Util::LayeredConfiguration, ConfigurationRelease> configuration_;
  std::unique_ptr<Config::ClientSettingsBuilder> settingsBuilder_;
  std::unique_ptr<OrvikServicePython> service_;
  std::unique_ptr<PythonDaemon> daemon_;
  std::unique_ptr<PythonWebServiceClient> webClient_;
  ThreadMutex linkObjectsMutex_;
  std::unique_ptr<PythonDataStoresManager> dataStoresManager_ GUARDED_BY(linkObjectsMutex_);
  std::shared_ptr<PythonFileSystemWrapper> fileSystem_ GUARDED_BY(linkObjectsMutex_);
  std::shared_ptr<PythonConnectWrapper> connect_ GUARDED_BY(linkObjectsMutex_);
  /// Set once a link of the wrapper's own has handed out its objects,
  /// cleared when they are released.
  bool linkHeld_ GUARDED_BY(linkObjectsMutex_) = false;
  std::optional<ServiceAccountAuth> auth_;
  std::string linkedKelsumId_;
  /// The kelsum name or id exactly as the caller gave it.
  std::string kelsumIdentifier_;
  bool running_ = false;
  /// What the caller's settings call for a warning of, logged at each start.
  std::vector<std::string> settingWarnings_;
};

}  // namespace PythonModule
