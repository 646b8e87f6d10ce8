// The daemon's own control routes under "app": mount, unmount,
// synchronisation, log levels and formats, object-store reconfiguration,
// exit, and the status, information, size and discovery documents.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Common/Utils/PocoJsonFwd.h"
#include "Daemon/DaemonRecords.h"
#include "Rest/HttpHandler.h"

class Daemon;
struct RegistrationInfo;

/// Every route but "status" and "info" is refused while a link or unlink
/// started here still runs, and once the daemon has begun to stop. The
/// handler serves one request at a time (HttpHandler).
class DaemonRest : public HttpHandler {
 public:
  explicit DaemonRest(Daemon* daemon);

  void OnExiting() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  void HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

  /// "connected", "not connected", "deactivated"; any other value throws
  /// AssertionFailedException "Assertion failed.".
  static std::string GetState(int32_t state);
  static JsonObjectPtr GetFileSystemMode(const DaemonStatus& status);
  /// Mount parameters by an exact scan, the later occurrence winning.
  static MountParamsBase ParseMountParameters(const HttpParameters& parameters);

  /// The link parameters of a request. The principal comes from a
  /// workspace access token when one is given, else from "user" (default
  /// "root") and "provider".
  static LinkToFileSystemParams ParseFileSystemParams(const HttpParameters& parameters,
                                                      const std::string& tokenKeyPem);

  /// The principal a workspace access token names: none without a token;
  /// the empty principal for an empty "user" with a token-form password;
  /// else the "email" claim, read only once the token's signature has been
  /// checked with `tokenKeyPem` (the web service's public key). Without a
  /// key the token is refused: an unverified claim must not name whoever
  /// links.
  static std::optional<Auth::PrincipalKey> ParsePrincipalFromToken(const HttpParameters& parameters,
                                                                   const std::string& tokenKeyPem);

  /// The checks of a link request, in order; the first that fails throws
  /// InvalidArgumentException with its text.
  static void CheckRequiredLinkParams(const LinkToFileSystemParams& params, bool passwordGiven,
                                      const HttpParameters& parameters);

  /// A non-empty "proxy" must be a proxy URI with an IP-address host: a
  /// kelsum's initialisation stores it for every node, where no name
  /// resolver of this machine applies.
  static void ValidateProxyParameter(const FileSystemInitParams& params);

  /// Request operations that no route reaches. They write nothing; each
  /// refusal is InvalidArgumentException.
  /// "oldPassword" and "newPassword" by exact scan (the later one wins);
  /// equal ones (two absent included) are refused.
  void ChangePassword(const HttpParameters& parameters, std::ostream* out);
  /// "idToken" and "accessToken" by exact scan; absent ones stay empty.
  void UpdateSsoTokens(const HttpParameters& parameters, std::ostream* out);
  /// Initialises a new kelsum (Daemon::InitializeFS) with ParseInitParams.
  void InitFileSystem(const HttpParameters& parameters, std::ostream* out);
  /// The parameters (the first of a repeated name kept) as a new kelsum's
  /// initialisation parameters: "bucketName" "b/p" splits into the bucket
  /// and "objectPrefix"; "blockSize" becomes KiB; "password" is required and
  /// not empty; "encryptionMode" defaults to "encrypted"; "storageClass"
  /// and "proxy" are checked.
  static FileSystemInitParams ParseInitParams(const HttpParameters& parameters);

  /// Three non-empty parts separated by ":", none holding ":".
  static bool IsTokenPassword(std::string_view password);

  JsonObjectPtr GetStatus();
  /// The information document; `full` (a request that carries the REST
  /// secret): with the process's id, folders and log level and the
  /// system's description; otherwise only {"process": {"version": ...}},
  /// what a port finder reads of a daemon that any local process may ask.
  JsonObjectPtr GetInfo(bool full);
  JsonObjectPtr GetFsSize();
  /// {} without "fileSystemName" (the daemon is not asked); else the
  /// registration the daemon discovers (the first of a repeated name kept).
  JsonObjectPtr DiscoverKelsum(const HttpParameters& parameters);

 private:
  using Route = void (DaemonRest::*)(const HttpParameters&, std::ostream*);

  void EnsureNoPendingLinkUnlink() const;
  void EnsureIsNotExiting() const;

  void LinkToFileSystem(const HttpParameters& parameters, std::ostream* out);
  void UnlinkFromFileSystem(const HttpParameters& parameters, std::ostream* out);
  // Waits for a link or unlink; its failure is logged and passes on.
  void Await(std::future<void>& procedure);
  void Mount(const HttpParameters& parameters, std::ostream* out);
  void Unmount(const HttpParameters& parameters, std::ostream* out);
  void SetLogLevel(const HttpParameters& parameters, std::ostream* out);
  void SetLogConfig(const HttpParameters& parameters, std::ostream* out);
  void Sync(const HttpParameters& parameters, std::ostream* out);
  void SuspendSync(const HttpParameters& parameters, std::ostream* out);
  void ResumeSync(const HttpParameters& parameters, std::ostream* out);
  void Reconfigure(const HttpParameters& parameters, std::ostream* out);
  void Exit(const HttpParameters& parameters, std::ostream* out);
  JsonObjectPtr GetLogConfig(const HttpParameters& parameters);

  // Set in the constructor, then read-only.
  std::unordered_map<std::string, Route> routes_;
  Daemon* const daemon_;

  std::atomic<bool> exiting_{false};
  // The most recent asynchronous link or unlink started here; read and
  // replaced only by requests, which the base serialises.
  std::future<void> pendingLinkUnlink_;
};

/// "1.0" ... "3.7" for the kelsum format versions 3 to 11; "" for others.
std::string KelsumFormatToString(uint16_t version);
/// "low", "medium", "high", "critical"; "unknown" above 3.
std::string LatencyLevelToString(uint8_t level);
/// {"nodeInfo": ..., "kelsumInfo": ...}.
JsonObjectPtr RegistrationInfoToJson(const RegistrationInfo& info);
JsonObjectPtr NodeInfoToJson(const RegistrationInfo& info);
/// "ssoProvider" and the six single-sign-on settings a local client needs to
/// sign in, the identity provider's client secret among them; any other
/// setting is left out. The route that serves the document answers only
/// requests that carry the local REST secret of the daemon's configuration.
JsonObjectPtr KelsumInfoToJson(const RegistrationInfo& info);

/// The local time's offset from UTC as "+HHMM" or "-HHMM".
std::string UtcOffsetText();
