/*
 * Turns HTTP requests into calls on the daemon and its answers into JSON. A PUT is looked up in a
 * table of handlers, a GET walks a chain of path comparisons; handlers parse the name/value list
 * into the daemon's records, check it and leave the work to `daemon_`. Linking and unlinking come
 * back as futures: a handler either waits for one or parks it in `pendingLinkUnlink_`. While a
 * parked command runs, or once `exiting_` is set, requests are refused except the GETs "status"
 * and "info", so a client can still follow progress.
 */
#include "Daemon/DaemonRest.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <chrono>
#include <limits>
#include <cstdio>
#include <ctime>
#include <thread>

#include <boost/lexical_cast.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/GuardedExecution.h"
#include "Common/Proxy/TcpProxyConfig.h"
#include "Common/Utils/DataSizeParser.h"
#include "Common/Utils/ScopedAction.h"
#include "Common/Utils/TextUtils.h"
#include "Common/Utils/Utf8.h"
#include "FileSystem/Auth/UserSession/Utils/WorkspaceTokenReader.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "Platform/Base64.h"
#include "Platform/SecureString.h"
#include "Session/Interfaces/SessionInterfaces.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Logging/LoggingSystem.h"
#include "Daemon/ClientState.h"
#include "Rendezvous/RendezvousService/RegistrationInfo.h"
#include "Daemon/Daemon.h"
#include "DevSupport/DebugPointManager.h"

namespace {

constexpr int kIndent = 4;

void Write(const JsonObjectPtr& document, std::ostream* out) { document->stringify(*out, kIndent); }

JsonObjectPtr NewObject() { return new Poco::JSON::Object(); }

}  // namespace

// Maps the kelsum's stored version number to the release text shown to users: 8 gives "3.3". A
// number without an entry, such as 5, gives an empty text and not an error, so the status can
// still be written.
std::string KelsumFormatToString(uint16_t version) {
  switch (version) {
    case 3:
      return "1.0";
    case 4:
      return "2.0";
    case 6:
      return "2.2";
    case 7:
      return "3.0";
    case 8:
      return "3.3";
    case 9:
      return "3.5";
    case 10:
      return "3.6";
    case 11:
      return "3.7";
    default:
      return std::string();
  }
}

std::string LatencyLevelToString(uint8_t level) {
  static const std::string kNames[] = {"low", "medium", "high", "critical"};
  // The bound is tested before the array is read: level 2 gives "high", while 4 and above give
  // "unknown".
  return level < std::size(kNames) ? kNames[level] : "unknown";
}

std::string UtcOffsetText() {
  // `localtime_r` need not read the time zone settings itself, so they are loaded explicitly
  // first.
  tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const long offset = local.tm_gmtoff;
  // The sign is split off so that the division and the remainder work on a non-negative number. An
  // offset of -12600 seconds gives 3 hours and 210 % 60 = 30 minutes, written "-0330"; 19800 gives
  // "+0530".
  const long magnitude = offset < 0 ? -offset : offset;
  char text[48];
  std::snprintf(text, sizeof text, "%c%02ld%02ld", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude / 60) % 60);
  return text;
}

JsonObjectPtr NodeInfoToJson(const RegistrationInfo& info) {
  JsonObjectPtr node = NewObject();
  node->set("nodeUuid", boost::uuids::to_string(info.nodeUuid));
  node->set("nodeIndex", static_cast<uint32_t>(info.nodeIndex));
  node->set("hostName", info.hostName);
  // Both lists are written even when there are no endpoints, so a reader finds an empty array and
  // not a missing key.
  Poco::JSON::Array::Ptr data = new Poco::JSON::Array();
  for (const std::string& endpoint : info.dataEndpoints) {
    data->add(endpoint);
  }
  Poco::JSON::Array::Ptr rest = new Poco::JSON::Array();
  for (const std::string& endpoint : info.restEndpoints) {
    rest->add(endpoint);
  }
  node->set("dataEndpoints", data);
  node->set("restEndpoints", rest);
  return node;
}

JsonObjectPtr KelsumInfoToJson(const RegistrationInfo& info) {
  // Pairs each name in `ssoParams` with its key in the document. A parameter that is not listed
  // here does not appear in the answer.
  static const std::pair<const char*, const char*> kKeys[] = {
      {"OpenIdConnectUrl", "ssoOpenIdUrl"},          {"OpenIdClientId", "ssoClientId"},
      {"ClientSecret", "ssoClientSecret"},           {"AppId", "ssoAppId"},
      {"OktaUseAppProfile", "ssoOktaUseAppProfile"}, {"Workflow", "ssoWorkflow"},
  };
  JsonObjectPtr kelsum = NewObject();
  kelsum->set("ssoProvider", info.ssoProvider);
  for (const auto& [setting, key] : kKeys) {
    // An absent parameter is left out of the document, whereas "ssoProvider" above is written even
    // when it is empty.
    if (const auto found = info.ssoParams.find(setting); found != info.ssoParams.end()) {
      kelsum->set(key, found->second);
    }
  }
  return kelsum;
}

JsonObjectPtr RegistrationInfoToJson(const RegistrationInfo& info) {
  JsonObjectPtr document = NewObject();
  document->set("nodeInfo", NodeInfoToJson(info));
  document->set("kelsumInfo", KelsumInfoToJson(info));
  return document;
}

DaemonRest::DaemonRest(Daemon* daemon) : daemon_(daemon) {
  // The key is the whole path and is matched exactly, so "sync" and "sync/suspend" are separate
  // entries. A PUT operation can be reached only through an entry here, and its handler must take
  // the parameters and the output stream.
  routes_ = {
      {"link", &DaemonRest::LinkToFileSystem},
      {"unlink", &DaemonRest::UnlinkFromFileSystem},
      {"mount", &DaemonRest::Mount},
      {"unmount", &DaemonRest::Unmount},
      {"setLogLevel", &DaemonRest::SetLogLevel},
      {"logConfig", &DaemonRest::SetLogConfig},
      {"sync", &DaemonRest::Sync},
      {"sync/suspend", &DaemonRest::SuspendSync},
      {"sync/resume", &DaemonRest::ResumeSync},
      {"reconfigure", &DaemonRest::Reconfigure},
      {"exit", &DaemonRest::Exit},
  };
}

// The flag is atomic, so it can be set from another thread while requests are being served. Later
// requests meet it in `EnsureIsNotExiting`.
void DaemonRest::OnExiting() { exiting_.store(true); }

void DaemonRest::EnsureNoPendingLinkUnlink() const {
  // The future is invalid until a first asynchronous command is parked. It stays valid after that
  // command ends, so validity alone does not mean that something is running.
  if (!pendingLinkUnlink_.valid()) {
    return;
  }
  // A wait of zero seconds only asks for the state and never blocks the request.
  const auto status = pendingLinkUnlink_.wait_for(std::chrono::seconds(0));
  // A deferred task runs only when somebody waits for it. Counting it as pending would refuse
  // requests for good, as it would never become ready by itself.
  if (status == std::future_status::ready || status == std::future_status::deferred) {
    return;
  }
  ORVIK_THROW(InvalidArgumentException("There's a pending link/unlink command!"));
}

void DaemonRest::EnsureIsNotExiting() const {
  if (exiting_.load()) {
    ORVIK_THROW(InvalidStateException("The file system has been stoped!"));
  }
}

void DaemonRest::HttpPut(const std::string& path, const HttpHeaders& /*headers*/, const HttpParameters& parameters,
                         std::istream* /*in*/, std::ostream* out) {
  // Both refusals precede the lookup, so during a pending link even an unknown path is answered
  // with the pending message and not with "not implemented".
  EnsureNoPendingLinkUnlink();
  EnsureIsNotExiting();
  const auto route = routes_.find(path);
  if (route == routes_.end()) {
    ORVIK_THROW(NotImplementedException("This operation is not implemented."));
  }
  (this->*(route->second))(parameters, out);
}

void DaemonRest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                         std::istream* /*in*/, std::ostream* out) {
  JsonObjectPtr document;
  // These two paths come before the checks on purpose of their use: a client polls "status" to
  // learn how its asynchronous link is going, and both keep answering while the daemon exits.
  if (path == "status") {
    document = GetStatus();
  } else if (path == "info") {
    // The headers decide how much is told: a request that does not carry the REST secret gets just
    // the version part.
    document = GetInfo(daemon_->CarriesRestSecret(headers));
  } else {
    EnsureNoPendingLinkUnlink();
    EnsureIsNotExiting();
    if (path == "logConfig") {
      document = GetLogConfig(parameters);
    } else if (path == "fsSize") {
      document = GetFsSize();
    } else if (path == "discovery/kelsum") {
      document = DiscoverKelsum(parameters);
    } else {
      ORVIK_THROW(NotImplementedException("This operation is not implemented."));
    }
  }
  // Each branch above either sets the document or throws, so it is never null here.
  Write(document, out);
}

// Names it does not know are skipped, because the link request passes its whole parameter list
// through here. When a name comes twice, the later value wins.
MountParamsBase DaemonRest::ParseMountParameters(const HttpParameters& parameters) {
  MountParamsBase params;
  for (const auto& [name, value] : parameters) {
    if (name == "mountPoint") {
      params.mountPoint = value;
    } else if (name == "label") {
      params.label = value;
    } else if (name == "rootPoint") {
      params.rootPoint = value;
    } else if (name == "mountType") {
      // Any other text leaves the type as it was, which is `kFuse` unless an earlier parameter
      // changed it.
      if (value == "fuse") {
        params.mountType = MountParamsBase::kFuse;
      } else if (value == "smb") {
        params.mountType = MountParamsBase::kSmb;
      }
    } else if (name == "fuseAllowOther") {
      // The presence of the name switches the flag on and its value is not looked at, so
      // "fuseAllowOther=false" sets it as well. The other flags of a link request work the same
      // way.
      params.fuseAllowOther = true;
    } else if (name == "skipAddToFavorites") {
      params.skipAddToFavorites = true;
    }
  }
  return params;
}

// ---- Link and unlink ------------------------------------------------------------

bool DaemonRest::IsTokenPassword(std::string_view password) {
  // Accepts exactly three non-empty parts between two colons. For "a:b:c" the colons are at 1 and
  // 3, and the text goes on after the second, so it passes. "a::c" fails because the second colon
  // directly follows the first, and "a:b:c:d" fails on its third colon.
  const std::size_t first = password.find(':');
  if (first == std::string_view::npos) {
    return false;
  }
  const std::size_t second = password.find(':', first + 1);
  return first > 0 && second != std::string_view::npos && second > first + 1 && second + 1 < password.size() &&
         password.find(':', second + 1) == std::string_view::npos;
}

// There are three outcomes. No value means that no workspace token came and the caller reads the
// user and provider itself; an empty key means that the password is a token of its own; otherwise
// the name is the email of the verified workspace token.
std::optional<Auth::PrincipalKey> DaemonRest::ParsePrincipalFromToken(const HttpParameters& parameters,
                                                                      const std::string& tokenKeyPem) {
  const SecureString token(GetParameterValue(parameters, "workspaceAccessToken", false));
  if (token.empty()) {
    return std::nullopt;
  }
  // With a workspace token the identity comes from the token, so a provider given beside it is
  // refused and not silently dropped.
  if (!GetParameterValue(parameters, "provider", false).empty()) {
    ORVIK_THROW(
        InvalidArgumentException("Parameter 'provider' is not expected when providing 'workspaceAccessToken'."));
  }
  const std::string user = GetParameterValue(parameters, "user", false);
  const SecureString password(GetParameterValue(parameters, "password", false));
  // The workspace token is not read on this path, so no key needs to be configured for it. The
  // name stays empty, which `CheckRequiredLinkParams` accepts only for a password of this form.
  if (user.empty() && IsTokenPassword(std::string_view(password.data(), password.size()))) {
    return Auth::PrincipalKey{};
  }
  // Checked before the reader is built, so that a missing setting is reported as such and not as a
  // bad token.
  if (tokenKeyPem.empty()) {
    ORVIK_THROW(InvalidArgumentException(
        "The workspace token cannot be verified: no web-service token key is configured (\"workspaceTokenKey\")."));
  }
  const Auth::WorkspaceTokenReader reader(tokenKeyPem);
  std::optional<Auth::WorkspaceTokenClaims> claims;
  try {
    claims = reader.Read(token, Logger("DaemonRest"));
  } catch (const Poco::Exception&) {
    ORVIK_THROW(InvalidArgumentException("The workspace token does not contain the user email."));
  }
  // An empty result and an unverified one are refused alike, so the email below is taken only from
  // claims marked as verified.
  if (!claims || !claims->verified) {
    ORVIK_THROW(InvalidArgumentException("Not a valid JWT"));
  }
  Auth::PrincipalKey principal;
  // A "user" parameter sent along with the token has no effect on the name; it only kept the
  // request off the token-password path above.
  principal.name = claims->email;
  return principal;
}

LinkToFileSystemParams DaemonRest::ParseFileSystemParams(const HttpParameters& parameters,
                                                         const std::string& tokenKeyPem) {
  LinkToFileSystemParams params;
  // Assigns just the mount part of the record through its base class; the link's own fields keep
  // their defaults until the loop below.
  static_cast<MountParamsBase&>(params) = ParseMountParameters(parameters);
  if (auto principal = ParsePrincipalFromToken(parameters, tokenKeyPem)) {
    params.principal = std::move(*principal);
  } else {
    for (const auto& [name, value] : parameters) {
      if (name == "user") {
        params.principal.name = value;
      } else if (name == "provider") {
        params.principal.provider = value;
      }
    }
    // The default "root" applies only when no workspace token came. A name left empty by the token
    // branch must stay empty, since the later check treats it as a token password.
    if (params.principal.name.empty()) {
      params.principal.name = "root";
    }
  }
  // Naming the same strategy twice is harmless, but "resetCacheLocation" together with
  // "requireCacheDirExists" throws, in whichever order they come.
  const auto setStrategy = [&params](CacheLocationStrategy wanted) {
    if (params.cacheLocationStrategy == CacheLocationStrategy::Unspecified) {
      params.cacheLocationStrategy = wanted;
    } else if (params.cacheLocationStrategy != wanted) {
      ORVIK_THROW(InvalidArgumentException());
    }
  };
  for (const auto& [name, value] : parameters) {
    if (name == "readonly") {
      params.fileSystemMode.readonly = true;
    } else if (name == "suspended") {
      params.fileSystemMode.suspended = true;
    } else if (name == "snapshot") {
      // The conversion throws on text that is not a number, before the mode is touched. If
      // "snapshot" and "allSnapshots" both appear, the later one decides the mode, while the id
      // that was read stays in the record.
      const uint32_t id = boost::lexical_cast<uint32_t>(value);
      params.fileSystemMode.mode = FileSystemModeParam::kSingleSnapshot;
      params.fileSystemMode.snapshotId = id;
    } else if (name == "allSnapshots") {
      params.fileSystemMode.mode = FileSystemModeParam::kAllSnapshots;
    } else if (name == "fileSystemName") {
      params.fileSystemName = value;
    } else if (name == "rendezvousAddress") {
      params.rendezvousAddress = value;
    } else if (name == "rootPath") {
      params.rootPath = value;
    } else if (name == "noMount") {
      params.noMount = true;
    } else if (name == "resetLocalFs") {
      params.resetLocalFs = true;
    } else if (name == "resetCacheLocation") {
      setStrategy(CacheLocationStrategy::ResetCacheLocation);
    } else if (name == "requireCacheDirExists") {
      setStrategy(CacheLocationStrategy::RequireCacheDirExists);
    } else if (name == "syncStaleMetadata") {
      params.syncStaleMetadata = true;
    } else if (name == "proxy") {
      params.proxy = value;
    } else if (name == "idToken") {
      params.idToken = SecureString(value);
    } else if (name == "accessToken") {
      params.accessToken = SecureString(value);
    } else if (name == "fsKey") {
      params.fsKey = SecureString(value);
    } else if (name == "unencryptedPrivateKey") {
      // This key and the workspace common key arrive as Base64 and are kept decoded. The tokens
      // and "fsKey" are kept as the text that was sent.
      params.unencryptedPrivateKey = SecureString(Base64Decode(value));
    } else if (name == "unencryptedWorkspaceCommonKey") {
      params.unencryptedWorkspaceCommonKey = SecureString(Base64Decode(value));
    } else if (name == "workspaceAccessToken") {
      params.workspaceAccessToken = SecureString(value);
    } else if (name == "kelsumId") {
      params.kelsumId = value;
    } else if (name == "webServiceUrl") {
      params.webServiceUrl = value;
    } else if (name == "hubEndpoints") {
      params.hubEndpoints = SplitByDelimiter(value, ',');
      // An empty value must still count as given, so one empty endpoint is put in. Without it the
      // required-parameter check would report "hubEndpoints" as missing.
      if (params.hubEndpoints.empty()) {
        params.hubEndpoints.emplace_back();
      }
    }
  }
  return params;
}

// The conditions are tested in order and the first that fails is reported, so a request lacking
// several parameters learns of them one at a time.
void DaemonRest::CheckRequiredLinkParams(const LinkToFileSystemParams& params, bool passwordGiven,
                                         const HttpParameters& parameters) {
  const auto require = [](bool condition, const char* message) {
    if (!condition) {
      ORVIK_THROW(InvalidArgumentException(message));
    }
  };
  require(!params.fileSystemName.empty(), "Kelsum name cannot be empty.");
  // Only the presence of a password is tested, so an empty one passes. The provider is compared in
  // lower case, so "SSO" may link without a password too.
  require(passwordGiven || Utf8ToLower(params.principal.provider) == "sso", "Missing argument \"password\"!");
  require(!params.kelsumId.empty(), "Missing argument \"kelsumId\"!");
  require(!params.unencryptedWorkspaceCommonKey.empty(), "Missing argument \"unencryptedWorkspaceCommonKey\"!");
  require(!params.unencryptedPrivateKey.empty(), "Missing argument \"unencryptedPrivateKey\"!");
  require(!params.workspaceAccessToken.empty(), "Missing argument \"workspaceAccessToken\"!");
  // A nameless principal is accepted only with a password of three colon-separated parts, the same
  // test that left the name empty while parsing.
  require(!params.principal.name.empty() || IsTokenPassword(GetParameterValue(parameters, "password", false)),
          "Missing token content!");
  require(!params.hubEndpoints.empty(), "Missing argument \"hubEndpoints\"!");
}

void DaemonRest::LinkToFileSystem(const HttpParameters& parameters, std::ostream* /*out*/) {
  bool async = false;
  // Points into `parameters` and so is valid only during this call. Null means that no password
  // was sent, which an empty text could not express.
  const std::string* password = nullptr;
  for (const auto& [name, value] : parameters) {
    if (name == "async") {
      async = true;
    } else if (name == "password") {
      password = &value;
    }
  }
  // Parsing and checking throw before the daemon is changed in any way.
  const LinkToFileSystemParams params = ParseFileSystemParams(parameters, daemon_->GetWorkspaceTokenKey());
  CheckRequiredLinkParams(params, password != nullptr, parameters);
  // Only a request that passed every check replaces the link password: a
  // refused one must not change what the next link uses.
  if (password != nullptr) {
    // Has to precede `LinkToFS`: the link parameters do not contain the password, so the daemon
    // must already hold it as its pending secret.
    daemon_->SetPendingSecret(std::make_unique<SecureString>(*password));
  }
  std::future<void> procedure = daemon_->LinkToFS(params);
  if (async) {
    // The request is answered before the link is done, and a failure that ends up in the future
    // does not reach this caller. `HttpPut` found no running command beforehand, so the future
    // replaced here is an empty, finished or deferred one.
    pendingLinkUnlink_ = std::move(procedure);
    return;
  }
  Await(procedure);
}

void DaemonRest::UnlinkFromFileSystem(const HttpParameters& parameters, std::ostream* /*out*/) {
  bool async = false;
  for (const auto& [name, value] : parameters) {
    // The name alone selects the asynchronous form; its value does not matter.
    async = async || name == "async";
  }
  std::future<void> procedure = daemon_->UnlinkFromFS();
  if (async) {
    pendingLinkUnlink_ = std::move(procedure);
    return;
  }
  Await(procedure);
}

void DaemonRest::Await(std::future<void>& procedure) {
  // Blocks until the command ends and passes its exception on to the request. `get` empties the
  // future, so each one can be awaited only once.
  ExecuteGuardedAndRethrow([&procedure] { procedure.get(); }, true);
}

// ---- Operations bound to no route -----------------------------------------------

void DaemonRest::ChangePassword(const HttpParameters& parameters, std::ostream* /*out*/) {
  SecureString oldPassword;
  SecureString newPassword;
  for (const auto& [name, value] : parameters) {
    if (name == "oldPassword") {
      oldPassword = SecureString(value);
    } else if (name == "newPassword") {
      newPassword = SecureString(value);
    }
  }
  // Also catches a request with neither parameter, since both passwords are then empty and equal.
  // If just one is missing, it goes to the daemon as an empty password.
  if (oldPassword == newPassword) {
    ORVIK_THROW(InvalidArgumentException("The new password cannot be the same as the old one."));
  }
  daemon_->ChangeFSPassword(oldPassword, newPassword);
}

void DaemonRest::UpdateSsoTokens(const HttpParameters& parameters, std::ostream* /*out*/) {
  // A token that is not sent stays empty in the record and is passed on like that.
  UserTokens tokens;
  for (const auto& [name, value] : parameters) {
    if (name == "idToken") {
      tokens.idToken = SecureString(value);
    } else if (name == "accessToken") {
      tokens.accessToken = SecureString(value);
    }
  }
  daemon_->UpdateSsoTokens(tokens);
}

void DaemonRest::ValidateProxyParameter(const FileSystemInitParams& params) {
  // A proxy is optional: a missing or an empty one passes unchecked.
  const auto proxy = params.find("proxy");
  if (proxy == params.end() || proxy->second.empty()) {
    return;
  }
  try {
    // The object is built only to let its constructor judge the address and is dropped at once.
    // Just the invalid-argument failure is reworded; other exceptions go through unchanged.
    const TcpProxyConfig config(proxy->second, std::string());
  } catch (const InvalidArgumentException&) {
    ORVIK_THROW(InvalidArgumentException("Proxy host must be an IP address during kelsum initialization. "));
  }
}

FileSystemInitParams DaemonRest::ParseInitParams(const HttpParameters& parameters) {
  FileSystemInitParams params;
  for (const auto& [name, value] : parameters) {
    // `emplace` keeps the first value of a repeated name, unlike the mount and link parsing, where
    // the last one wins.
    params.emplace(name, value);
  }
  if (const auto bucket = params.find("bucketName"); bucket != params.end()) {
    // A bucket may carry its prefix: "data/team/a" becomes the bucket "data" with the prefix
    // "team/a", split at the first slash only. The prefix replaces an "objectPrefix" sent
    // separately, and it has to be copied before the resize cuts it off.
    if (const std::size_t slash = bucket->second.find('/'); slash != std::string::npos) {
      params["objectPrefix"] = bucket->second.substr(slash + 1);
      bucket->second.resize(slash);
    }
  }
  if (const auto blockSize = params.find("blockSize"); blockSize != params.end()) {
    // The size is read as bytes and handed on in KiB: 65536 bytes become "64", while 1500 leaves a
    // remainder of 476 and is refused, as it could not be expressed in whole KiB.
    const uint64_t bytes = DataSizeParser::ParseInternal(blockSize->second, DataSizeParser::Mode::Binary);
    if (bytes % 1024 != 0) {
      ORVIK_THROW(InvalidArgumentException("Block size must be multiple of KiB"));
    }
    blockSize->second = std::to_string(bytes / 1024);
  }
  const auto password = params.find("password");
  if (password == params.end()) {
    ORVIK_THROW(InvalidArgumentException("Missing argument \"password\"!"));
  }
  if (password->second.empty()) {
    ORVIK_THROW(InvalidArgumentException("Argument \"password\" should not be empty!"));
  }
  // Only a default: a mode that the request names itself is kept.
  params.emplace("encryptionMode", "encrypted");
  if (const auto storageClass = params.find("storageClass"); storageClass != params.end()) {
    // The result is dropped, and the map keeps the storage class as the text that was sent.
    StorageClassFromString(storageClass->second);
  }
  ValidateProxyParameter(params);
  return params;
}

void DaemonRest::InitFileSystem(const HttpParameters& parameters, std::ostream* /*out*/) {
  FileSystemInitParams params = ParseInitParams(parameters);
  // The copy in the map is a plain text; it goes once the daemon is done.
  const ScopedAction wipe([&params] {
    // The guard looks the password up when it runs, at the end of the scope, and therefore also
    // when `InitializeFS` throws. It is declared after `params`, so it is destroyed first and the
    // map still exists when the bytes are overwritten in place.
    if (const auto secret = params.find("password"); secret != params.end()) {
      PlatformInternal::CleanseMemory(secret->second.data(), secret->second.size());
    }
  });
  daemon_->InitializeFS(params);
}

void DaemonRest::Mount(const HttpParameters& parameters, std::ostream* /*out*/) {
  // No check happens here: whether a kelsum is linked, already mounted or given a bad label is
  // decided by the daemon, whose exception reaches the client.
  daemon_->MountFS(ParseMountParameters(parameters));
}

void DaemonRest::Unmount(const HttpParameters& /*parameters*/, std::ostream* /*out*/) { daemon_->UnmountFS(); }

void DaemonRest::Sync(const HttpParameters& /*parameters*/, std::ostream* /*out*/) { daemon_->SyncFS(); }

void DaemonRest::SuspendSync(const HttpParameters& /*parameters*/, std::ostream* /*out*/) {
  daemon_->SuspendFSSync();
}

void DaemonRest::ResumeSync(const HttpParameters& /*parameters*/, std::ostream* /*out*/) { daemon_->ResumeFSSync(); }

void DaemonRest::Reconfigure(const HttpParameters& parameters, std::ostream* /*out*/) {
  FileSystemInitParams params;
  for (const auto& [name, value] : parameters) {
    // Passed on as received. The bucket is not split and the block size not converted as they are
    // for an initialisation, and the first of repeated names counts.
    params.emplace(name, value);
  }
  daemon_->ReconfigureObjectStore(params);
}

void DaemonRest::SetLogLevel(const HttpParameters& parameters, std::ostream* out) {
  // The parameters are taken by position: "logLevel" must come first and "logger" second, so the
  // reverse order is refused. Anything after the second is ignored.
  if (parameters.empty() || parameters[0].first != "logLevel") {
    ORVIK_THROW(InvalidArgumentException("logLevel should be provided"));
  }
  // Stays empty when the request names no logger, and the daemon receives it like that.
  std::string logger;
  if (parameters.size() >= 2) {
    if (parameters[1].first != "logger") {
      ORVIK_THROW(InvalidArgumentException("logger should be provided"));
    }
    logger = parameters[1].second;
  }
  const bool preExisting = daemon_->SetLogLevel(parameters[0].second, logger, true);
  JsonObjectPtr document = NewObject();
  document->set("preExisting", preExisting);
  Write(document, out);
}

void DaemonRest::SetLogConfig(const HttpParameters& parameters, std::ostream* /*out*/) {
  // Only the first parameter counts, and it must be "format"; further ones are ignored.
  if (parameters.empty() || parameters[0].first != "format") {
    ORVIK_THROW(InvalidArgumentException("Invalid argument"));
  }
  daemon_->SetLogFormat(parameters[0].second);
}

JsonObjectPtr DaemonRest::GetLogConfig(const HttpParameters& parameters) {
  JsonObjectPtr document = NewObject();
  // Without parameters the answer lists the known loggers with their levels; with "logger" first
  // it holds that single one.
  if (parameters.empty()) {
    for (const auto& [name, level] : LoggingSystem::Instance().GetLoggers()) {
      document->set(name, LogLevelName(level));
    }
    return document;
  }
  if (parameters[0].first != "logger") {
    ORVIK_THROW(InvalidArgumentException("Invalid argument"));
  }
  const std::string& name = parameters[0].second;
  // An empty name stands for the root logger. The `true` makes the pointer take a reference of its
  // own, so releasing it does not use up the one that the root logger lives on. `has` returns null
  // for an unknown name, where `get` would create the logger.
  const Poco::Logger::Ptr logger =
      name.empty() ? Poco::Logger::Ptr(&Poco::Logger::root(), true) : Poco::Logger::has(name);
  if (logger.isNull()) {
    ORVIK_THROW(InvalidArgumentException("Unknown logger name"));
  }
  document->set(name, LogLevelName(logger->getLevel()));
  return document;
}

void DaemonRest::Exit(const HttpParameters& /*parameters*/, std::ostream* /*out*/) {
  // A service has to be stopped through the service command, so the request is refused before
  // termination is asked for.
  if (daemon_->IsService()) {
    ORVIK_THROW(ServiceException(
        "Exit failed. Orvik is currently running as a service. Please use orvik service --stop to exit Orvik."));
  }
  daemon_->RequestProcessTermination();
}

// ---- Documents -------------------------------------------------------------------

std::string DaemonRest::GetState(int32_t state) {
  // An unknown number throws and so fails the whole status request, unlike an unknown latency
  // level, which is written as "unknown".
  switch (state) {
    case kConnected:
      return "connected";
    case kNotConnected:
      return "not connected";
    case kDeactivated:
      return "deactivated";
    default:
      ORVIK_THROW(AssertionFailedException());
  }
}

JsonObjectPtr DaemonRest::GetFileSystemMode(const DaemonStatus& status) {
  JsonObjectPtr mode = NewObject();
  // The id is written only for a single snapshot. A mode outside the three known ones gives an
  // empty object.
  switch (status.fileSystemMode.mode) {
    case FileSystemModeParam::kLive:
      mode->set("mode", "live");
      break;
    case FileSystemModeParam::kSingleSnapshot:
      mode->set("mode", "singleSnapshot");
      mode->set("snapshotId", status.fileSystemMode.snapshotId);
      break;
    case FileSystemModeParam::kAllSnapshots:
      mode->set("mode", "allSnapshots");
      break;
    default:
      break;
  }
  return mode;
}

JsonObjectPtr DaemonRest::GetStatus() {
  // Fetched once, so the whole document is built from a single answer of the daemon and not from
  // several calls between which the state could change.
  const DaemonStatus status = daemon_->GetStatus();
  const ClientState state(status.code, static_cast<ClientState::State>(status.state), status.message);
  JsonObjectPtr document = NewObject();
  JsonObjectPtr clientState = NewObject();
  clientState->set("state", ClientState::StateToString(state.GetState()));
  clientState->set("details", state.GetDetails());
  document->set("clientState", clientState);
  // In any other state the document ends here with "clientState" alone, because the remaining
  // fields describe a linked kelsum. Readers must not expect the other keys before the state is
  // linked.
  if (state.GetState() != ClientState::State::Linked) {
    return document;
  }
  document->set("objectStoreState", GetState(status.objectStoreState));
  document->set("serviceState", GetState(status.serviceState));
  document->set("getLatency", LatencyLevelToString(status.getLatency));
  document->set("putLatency", LatencyLevelToString(status.putLatency));
  document->set("fileSystemMode", GetFileSystemMode(status));

  const KelsumInfo& kelsum = status.kelsum;
  JsonObjectPtr fileSystem = NewObject();
  fileSystem->set("name", kelsum.name);
  fileSystem->set("id", kelsum.id);
  fileSystem->set("bucketName", kelsum.bucketName);
  fileSystem->set("fileSizeLimit", kelsum.fileSizeLimit);
  // A fixed text; it does not depend on what the client reports.
  fileSystem->set("encryptionMode", "full encryption");
  // The switches of the kelsum are written as words, "yes" or "no" here and "on" or "off" further
  // down, while "isAdmin" and "passwordChangeRequired" are real JSON booleans. Clients rely on
  // that difference.
  fileSystem->set("compressionEnabled", kelsum.compressionEnabled ? "yes" : "no");
  fileSystem->set("compressor", kelsum.compressor);
  fileSystem->set("protocol", kelsum.protocol);
  fileSystem->set("blockSize", kelsum.blockSize);
  fileSystem->set("objectStoreType", kelsum.objectStoreType);
  fileSystem->set("objectStoreProvider", kelsum.objectStoreProvider);
  fileSystem->set("objectStoreRegion", kelsum.objectStoreRegion);
  fileSystem->set("objectStoreEndpoint", kelsum.objectStoreEndpoint);
  fileSystem->set("virtualAddressing", kelsum.virtualAddressing ? "on" : "off");
  fileSystem->set("locationConstraint", kelsum.locationConstraint ? "on" : "off");
  // The same number is given twice, raw and as release text: 10 appears as "kelsumVersion" 10 and
  // "kelsumFormat" "3.6". For a number without a release text the raw value is all a reader has.
  fileSystem->set("kelsumVersion", kelsum.kelsumVersion);
  fileSystem->set("kelsumFormat", KelsumFormatToString(kelsum.kelsumVersion));
  fileSystem->set("webServiceUrl", kelsum.webServiceUrl);
  fileSystem->set("workspaceId", kelsum.workspaceId);
  document->set("fileSystem", fileSystem);

  document->set("rootPath", status.rootPath);
  document->set("clientPath", status.clientPath);
  document->set("mountPoint", status.mountPoint);
  document->set("mountPointAlias", status.mountPointAlias);
  document->set("rootPoint", status.rootPoint);
  JsonObjectPtr knownVersion = NewObject();
  knownVersion->set("major", status.knownVersion.Major());
  knownVersion->set("minor", status.knownVersion.Minor());
  knownVersion->set("build", status.knownVersion.Build());
  JsonObjectPtr server = NewObject();
  server->set("knownVersion", knownVersion);
  document->set("server", server);
  document->set("user", status.user);
  document->set("identityProvider", status.identityProvider);
  document->set("isAdmin", status.isAdmin);
  document->set("daemonMode", status.daemonMode);
  document->set("syncStatus", status.syncStatus);
  document->set("passwordChangeRequired", status.passwordChangeRequired);
  return document;
}

JsonObjectPtr DaemonRest::GetInfo(bool full) {
  // A debug point for tests: while its condition holds, the answer is held back by five seconds.
  if (ORVIK_DEBUG_CONDITION("PortFinder.DelayGetInfo")) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  const DaemonSystemInfo info = daemon_->GetSystemInfo();
  JsonObjectPtr version = NewObject();
  version->set("versionMajor", info.version.Major());
  version->set("versionMinor", info.version.Minor());
  version->set("versionBuild", info.version.Build());
  version->set("versionFull", info.versionFull);
  version->set("company", info.company);
  version->set("product", info.product);
  version->set("copyright", info.copyright);
  JsonObjectPtr process = NewObject();
  JsonObjectPtr document = NewObject();
  // The document shares the object and does not copy it, so what is added to `process` further
  // down still appears in the output.
  document->set("process", process);
  // The details of the process and the host are added only for a full answer; otherwise the
  // document holds the version under "process" and has no "system" key.
  if (full) {
    process->set("processId", info.processId);
    process->set("currentDir", info.currentDir);
    process->set("configDir", info.configDir);
    process->set("logLevel", info.logLevel);
    JsonObjectPtr system = NewObject();
    system->set("osName", info.osName);
    system->set("osVersion", info.osVersion);
    system->set("architecture", info.architecture);
    system->set("nodeName", info.nodeName);
    system->set("UTCOffset", UtcOffsetText());
    document->set("system", system);
  }
  process->set("version", version);
  return document;
}

JsonObjectPtr DaemonRest::DiscoverKelsum(const HttpParameters& parameters) {
  DiscoverKelsumParams params;
  for (const auto& [name, value] : parameters) {
    params.emplace(name, value);
  }
  // Without a name there is nothing to look up, so the answer is an empty object and the daemon is
  // not asked. An empty name counts as given and is passed on.
  if (params.count("fileSystemName") == 0) {
    return NewObject();
  }
  return RegistrationInfoToJson(daemon_->DiscoverKelsum(params));
}

JsonObjectPtr DaemonRest::GetFsSize() {
  // Size and limits come from two separate questions, so they need not describe the same moment.
  // Without a file-system actor both are default values, and the document still has all its keys.
  const FsSize size = daemon_->GetFsSize();
  const FsLimits limits = daemon_->GetFsLimits();
  JsonObjectPtr document = NewObject();
  // Numbers are written as signed 64-bit values, so an unsigned one above 2^63 - 1 would appear as
  // negative.
  document->set("entries", static_cast<int64_t>(size.entries));
  document->set("data", static_cast<int64_t>(size.data));
  document->set("storage", static_cast<int64_t>(size.storage));
  document->set("MaxFsEntries", static_cast<int64_t>(limits.maxEntries));
  document->set("MaxFsSize", static_cast<int64_t>(limits.maxSize));
  document->set("MaxStorageSize", static_cast<int64_t>(limits.maxStorage));
  document->set("MaxExternalFilesSize", static_cast<int64_t>(limits.maxExternalFilesSize));
  document->set("MaxExternalFilesCount", static_cast<int64_t>(limits.maxExternalFilesCount));
  return document;
}
