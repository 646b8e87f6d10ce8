// The records the daemon hands out: its view of the active kelsum, its
// system information and its status, and the service host it runs under.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Client/Kelsum/FileSystemClientBase.h"
#include "Common/BasicTypes/ExecutableVersion.h"
#include "FileSystem/Auth/Types/PrincipalTypes.h"
#include "KelsumInit/FileSystemInitInfo.h"
#include "Platform/SecureString.h"

/// Mount point, label, root point and kind of a mount.
struct MountParamsBase {
  enum MountType : int32_t { kFuse = 0, kSmb = 1 };

  std::string mountPoint;
  std::optional<std::string> label;
  std::optional<std::string> rootPoint;
  int32_t mountType = kFuse;
  bool fuseAllowOther = false;
  bool skipAddToFavorites = false;
};

using DiscoverKelsumParams = std::map<std::string, std::string>;

/// What a link does with the cache location.
enum class CacheLocationStrategy : uint8_t { Unspecified = 0, ResetCacheLocation = 1, RequireCacheDirExists = 2 };

/// The parameters of one link: the mount, the view and the kelsum with the
/// credentials of the principal that links (the password travels apart, as
/// the daemon's pending secret).
struct LinkToFileSystemParams : MountParamsBase {
  FileSystemModeParam fileSystemMode;
  std::string fileSystemName;
  Auth::PrincipalKey principal;
  std::string rendezvousAddress;
  std::string rootPath;
  bool noMount = false;
  bool resetLocalFs = false;
  CacheLocationStrategy cacheLocationStrategy = CacheLocationStrategy::Unspecified;
  bool syncStaleMetadata = false;
  std::string proxy;
  SecureString idToken;
  SecureString accessToken;
  SecureString fsKey;
  SecureString unencryptedPrivateKey;
  SecureString unencryptedWorkspaceCommonKey;
  SecureString workspaceAccessToken;
  std::string kelsumId;
  std::optional<std::string> webServiceUrl;
  std::vector<std::string> hubEndpoints;
};

/// The host, the process and the product, as the daemon read them when it
/// was built (configuration directory and log level follow their changes).
struct DaemonSystemInfo {
  std::string osName;
  std::string osVersion;
  std::string architecture;
  std::string nodeName;
  std::string processId;
  std::string currentDir;
  std::string configDir = "(empty)";
  std::string logLevel = "info";
  ExecutableVersion::SemVer version;
  std::string versionFull;
  std::string product;
  std::string company;
  std::string copyright;
};

/// The daemon's status: the client state and, while a kelsum is linked, what
/// its client reports. Numbers 0, flags false and texts empty unless filled.
struct DaemonStatus {
  uint8_t state = 3;
  uint16_t code = 0;
  std::string message;
  /// A ConnectionState, as is serviceState.
  int32_t objectStoreState = 0;
  uint8_t getLatency = 0;
  uint8_t putLatency = 0;
  int32_t serviceState = 0;
  /// The kelsum client's report of its kelsum; its name is the setting
  /// "fileSystemName" when the client names none.
  KelsumInfo kelsum;
  /// Whether the kelsum's object-store type is known (not empty).
  bool objectStoreKnown = false;
  FileSystemModeParam fileSystemMode;
  std::string rootPath;
  std::string clientPath;
  std::string mountPoint;
  std::string mountPointAlias;
  std::string rootPoint;
  std::string user;
  std::string identityProvider;
  bool isAdmin = false;
  std::string daemonMode;
  int32_t syncStatus = 0;
  bool passwordChangeRequired = false;
  ExecutableVersion::SemVer knownVersion;
};

/// How the hosting program runs the daemon. A host that cannot run as an
/// operating-system service answers false.
class OrvikServiceBase {
 public:
  virtual ~OrvikServiceBase() = default;
  /// Whether the daemon runs as an operating-system service: the status
  /// reports "service" and the "exit" route refuses.
  virtual bool IsService() = 0;
  /// Keeps the credentials of a link (`params` and the link password
  /// `secret`, which may be null) in the host's credential store, for the
  /// next start as a service; true when they were stored. A host without a
  /// store answers false. Secrets must never reach storage in the clear.
  virtual bool PersistCredentials(const LinkToFileSystemParams& params, const SecureString* secret) = 0;
};
