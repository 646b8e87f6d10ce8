// The stateless operations that the kelsum initialisers, the initialisation
// manager and remote re-keying share: reading the kelsum's stored
// configuration back, the object-store key pair in the parameters and in
// the configuration, writing parameters as kelsum-wide settings, and the
// flows built on them: a new kelsum's root login and first configuration, a
// reconfiguration, the administrator's change of the key pair. Each call of
// another actor is a typed call (SyncCall): awaited inside a resumable actor,
// blocking any other thread; none has a time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Actors/ActorRef.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "ConfigManager/Settings/Setting.h"
#include "KelsumInit/FileSystemInitInfo.h"
#include "KelsumInit/ObjectStoreCredentials.h"

class UserCryptoConfig;

namespace Auth {
struct Principal;
struct UserCredentials;
namespace V6 {
struct CreatedLogin;
}  // namespace V6
}  // namespace Auth

/// Sets "accessKeyId" and "secretKey" to the pair (inserting or overwriting).
void PutClientCredentials(const ObjectStoreCredentials& credentials, FileSystemInitParams& params);
/// Sets "serverAccessKeyId" and "serverSecretKey" to the same pair.
void PutServerCredentials(const ObjectStoreCredentials& credentials, FileSystemInitParams& params);
/// Both of the above: the server pair always equals the client pair.
void PutObjectStoreCredentials(const ObjectStoreCredentials& credentials, FileSystemInitParams& params);
/// The parameters a store is built from to test a new pair: the client pair
/// and the store's description.
FileSystemInitParams MakeStoreParams(const ObjectStoreCredentials& credentials, const FileSystemInitInfo& info);
/// The client pair of a "KelsumConfig" listing: the texts of "accessKeyId"
/// and "secretKey", each empty when the list lacks it.
ObjectStoreCredentials ReadClientCredentials(const Config::SettingList& settings);

class FileSystemInitHelper {
 public:
  FileSystemInitHelper() = delete;

  // ---- The stored configuration ------------------------------------------------------------
  // `config` is the kelsum's (client) configuration manager. Failures of the
  // manager pass through; the readers add none of their own.

  /// The kelsum-wide value actually stored (never the definition's
  /// default); false when there is none.
  static bool TryGetStoredSetting(const ActorRef& config, const std::string& target, const std::string& name,
                                  Config::Setting& out);
  /// "KelsumInit.kelsumVersion"; 3 when nothing is stored.
  static KelsumVersion GetKelsumVersion(const ActorRef& config);
  /// "KelsumConfig.blockSize" (KiB) in bytes; 262144 when nothing is stored.
  static uint64_t GetBlockSize(const ActorRef& config);
  /// "KelsumConfig.objectStore"; empty when nothing is stored.
  static std::string GetObjectStoreKind(const ActorRef& config);
  static uint64_t GetReconfigureSequence(const ActorRef& config);
  static std::string GetServerRsaPublicKey(const ActorRef& config);
  static bool IsListBucketPermissionRequired(const ActorRef& config);
  /// The "KelsumConfig" settings as the manager lists them (a value not
  /// stored as its definition's default) as a description of the store.
  static FileSystemInitInfo ReadObjectStoreInfo(const ActorRef& config);

  // ---- Key pairs ------------------------------------------------------------------------------

  /// The client pair of the parameters (empty when neither name is given);
  /// InvalidArgumentException "Both accessKeyId and secretKey parameters must
  /// be provided!" when only one is.
  static ObjectStoreCredentials GetObjectStoreCredentials(const FileSystemInitParams& params);
  /// The client pair when both names are given, else an empty pair; the
  /// parameters lose the four credential names in every case.
  static ObjectStoreCredentials ExtractObjectStoreCredentials(FileSystemInitParams* params);
  /// Writes the pair as the client and the server pair, with the reconfigure
  /// sequence one higher, in one change of the configuration.
  static void StoreObjectStoreCredentials(const ActorRef& config, const ObjectStoreCredentials& credentials);

  // ---- The bucket and the permission check ---------------------------------------------------
  // `store` answers the ObjectStore interface. Object-store failures reach
  // the caller as ObjectStoreAuthException, whose text names the failed
  // operation; the reason is in the error log. Other failures pass through.

  /// "bucketName" when given, else the store's name built from
  /// "fileSystemName" (std::out_of_range when absent) and the kelsum id.
  static std::string ChooseBucketName(const FileSystemInitParams& params, const ActorRef& store,
                                      const boost::uuids::uuid& kelsumId);
  /// "objectPrefix", empty when absent.
  static std::string GetObjectPrefix(const FileSystemInitParams& params);
  /// Makes sure the bucket of a new kelsum exists and the pair may write,
  /// read, (list) and delete in it; a bucket made here that holds nothing
  /// but its marker is removed again when the check fails. Any failure is
  /// ObjectStoreAuthException "Invalid object store credentials or
  /// insufficient privileges". Returns the bucket name.
  static std::string CreateBucket(const FileSystemInitParams& params, const ActorRef& store,
                                  const boost::uuids::uuid& kelsumId, bool listPermissionRequired);
  /// The permission check in the bucket "bucketName" (std::out_of_range when
  /// absent); returns the bucket name.
  static std::string CheckBucketPermissions(const FileSystemInitParams& params, const ActorRef& store,
                                            bool listPermissionRequired);
  /// True when it created the bucket, false when the bucket was there.
  static bool DoCreateBucket(const ActorRef& store, const std::string& bucket, const std::string& objectPrefix);
  /// Writes, reads, (lists,) heads and deletes a test object under the
  /// prefix, then makes sure it is gone.
  static void CheckObjectStorePermissions(const ActorRef& store, const std::string& bucket,
                                          const std::string& objectPrefix, bool listPermissionRequired);

  // ---- Parameters as settings ------------------------------------------------------------------

  /// Each parameter that "KelsumConfig" (first) or "KelsumInit" defines,
  /// credentials included in the form of `version`, is converted, parsed and
  /// checked by its definition, and all go in one SetGlobalConfig; then the
  /// defined names of `deletions` go in one DeleteGlobalConfig. Other
  /// parameters are left out; a refused value fails before anything is
  /// written.
  static void ApplyInitParams(const ActorRef& config, const FileSystemInitParams& params,
                              const KelsumVersion& version, const std::vector<std::string>& deletions);
  /// The conversions, parsing and checks of ApplyInitParams alone, of the
  /// parameters as StoreParamsWithCredentials would write them, writing
  /// nothing: lets an initialiser refuse parameters before it touches a
  /// store.
  static void CheckInitParams(const FileSystemInitParams& params, const KelsumVersion& version);

  // ---- The initialisation of a new kelsum -------------------------------------------------------
  // `userSession` answers Auth::UserSession, Auth::SessionInfoProvider and
  // Auth::V6::AuthInitializer.

  /// Creates the root login (CreateRootLogin), hands its crypto
  /// configuration to the configuration manager and writes the first
  /// configuration (LogInAndStoreParams); returns the root login's crypto
  /// configuration. `params` is left as offered to the configuration: no
  /// "password", "workspaceAccessToken" or "proxy". A missing server key
  /// stops the flow after the root login, before any setting.
  static std::shared_ptr<UserCryptoConfig> Initialize(const ActorRef& config, const ActorRef& userSession,
                                                      const KelsumVersion& version, FileSystemInitParams& params);
  /// Takes "password" out of the parameters (its text wiped there) and has
  /// the user session create the root login with it, the password held in
  /// wiped-on-free memory all the way; empty when absent.
  static Auth::V6::CreatedLogin CreateRootLogin(const ActorRef& userSession, FileSystemInitParams& params);

  /// Hands the login's crypto configuration and the server's, built from
  /// the stored "serverRSAPublic", to the client configuration manager and
  /// has it create the kelsum's common configuration key.
  /// InvalidStateException "The kelsum is not initialized in a secure way."
  /// when no server key is stored; then nothing is handed over.
  static void LogInAndInitializeConfigManager(const ActorRef& config,
                                              const std::shared_ptr<UserCryptoConfig>& userCrypto,
                                              const KelsumVersion& version);
  /// LogInAndInitializeConfigManager, then StoreParamsWithCredentials with
  /// the RSA placeholders of a new kelsum.
  static void LogInAndStoreParams(const ActorRef& config, FileSystemInitParams& params,
                                  const std::shared_ptr<UserCryptoConfig>& userCrypto, const KelsumVersion& version);

  // ---- The administrator's change of the store's key pair ------------------------------------

  /// The signed-in principal with the caller's secret of the parameters:
  /// "workspaceAccessToken" above version 6, "password" up to it (empty when
  /// absent).
  static Auth::UserCredentials MakeUserCredentials(const Auth::Principal& principal,
                                                   const FileSystemInitParams& params, const KelsumVersion& version);
  /// Fails with the user session's exception unless the signed-in
  /// principal, proven by the secret of the parameters, is an administrator.
  static void CheckAdminPrivileges(const FileSystemInitParams& params, const KelsumVersion& version,
                                   const ActorRef& userSession);
  /// After the administrator check, `checkCredentials` (which must be set)
  /// tests the parameters' client pair; only then are both pairs written
  /// with the next reconfigure sequence.
  static void ChangeParams(const ActorRef& config, const ActorRef& userSession, FileSystemInitParams& params,
                           const std::function<void(const ObjectStoreCredentials&)>& checkCredentials);

  // ---- The reconfigure flow --------------------------------------------------------------------

  /// Writes changed parameters of an initialised kelsum: the reconfigure
  /// sequence one above the stored one (whatever the caller gave), the
  /// credentials as StoreParamsWithCredentials does. The stored key pair of
  /// the kelsum (RSAPublic, RSAPrivate) is kept unless the parameters name
  /// it. `params` is left as offered to the configuration.
  static void Reconfigure(const ActorRef& config, const KelsumVersion& version, FileSystemInitParams& params);
  /// Takes the client pair out of the parameters and, when its access key id
  /// is set, puts it back as client and server pair (a server pair given by
  /// the caller is never stored); then StoreInitParams.
  static void StoreParamsWithCredentials(const ActorRef& config, FileSystemInitParams& params,
                                         const KelsumVersion& version);
  /// Sets "kelsumVersion", drops the secrets the configuration never holds
  /// ("password", "workspaceAccessToken", "proxy"), and applies the rest,
  /// deleting the stored store options the parameters leave out.
  static void StoreInitParams(const ActorRef& config, FileSystemInitParams& params, const KelsumVersion& version);
  /// A new kelsum's "RSAPublic" and "RSAPrivate" when the parameters have
  /// none: 128 zero bytes each. Only for the first configuration; an
  /// initialised kelsum's pair must never be replaced by it.
  static void AddRsaKeyPlaceholders(FileSystemInitParams& params);
  /// Of "virtualAddressing", "locationConstraint", "region" and "endpoint"
  /// (in this order), those the parameters do not hold.
  static std::vector<std::string> GetMissingStoreOptions(const FileSystemInitParams& params);
};
