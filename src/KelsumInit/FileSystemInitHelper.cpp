/*
 * Reads a kelsum's settings, proves a key pair by using it on a test object in the store, and
 * turns text parameters into typed settings. The functions keep no state of their own: they work
 * on a parameter map that the flows edit in place, and on the configuration manager, user session
 * and store behind the actor references. A new kelsum, a reconfiguration and a change of the key
 * pair take different routes, but each writes its parameters through ApplyInitParams, which parses
 * all of them before the first write. Order matters: logins and checks come before any parameter
 * is stored.
 */
#include "KelsumInit/FileSystemInitHelper.h"

#include <chrono>
#include <exception>
#include <random>
#include <thread>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "Actors/ActorCall.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/GuardedExecution.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/Client/ClientConfigManagerBase.h"
#include "ConfigManager/ConfigSettingsBuilder.h"
#include "FileSystem/Auth/Interface/CryptoConfigs.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Auth/V6/AuthInitializer.h"
#include "FileSystem/Auth/V6/CommonPrincipalManager.h"
#include "Platform/SecureString.h"
#include "KelsumInit/KelsumSettings.h"
#include "KelsumInit/ServerCrypto.h"

namespace {

constexpr const char* kInit = "KelsumInit";
constexpr const char* kConfig = "KelsumConfig";
constexpr KelsumVersion kVersionWhenUnknown{3};
// In bytes, whereas the stored "blockSize" counts KiB; GetBlockSize returns this as it is and
// multiplies only a stored value.
constexpr uint64_t kBlockSizeWhenUnknown = 256 * 1024;

constexpr const char* kAccessKeyId = "accessKeyId";
constexpr const char* kSecretKey = "secretKey";
constexpr const char* kServerAccessKeyId = "serverAccessKeyId";
constexpr const char* kServerSecretKey = "serverSecretKey";

// Unlike TryGetStoredSetting this has no result for "nothing stored", so the readers built on it
// add no fallback and use whatever value the manager answers with.
Config::Setting TargetSetting(const ActorRef& config, const std::string& target, const std::string& name) {
  return SyncCall(0, config, &ConfigManagerBase::GetTargetSetting, target, name);
}

/// Adds to the kelsum's initialisation settings its configuration, with the
/// credentials in the form of `version`.
void AddKelsumDefinitions(Config::ConfigSettingsBuilder& builder, const KelsumVersion& version) {
  builder.AddDefinitions(Config::GetKelsumConfigSettings());
  // The test is strictly above V6, so version 6 itself still takes the V6 definitions. The choice
  // decides how the credential parameters are parsed and checked, which is why callers must pass
  // the kelsum's real version.
  builder.AddDefinitions(version > KelsumVersion::V6 ? Config::GetObjectStoreCredentialSettings()
                                                     : Config::V6::GetObjectStoreCredentialSettingsV6());
}

/// The definition of a parameter name: "KelsumConfig" first, then
/// "KelsumInit"; null for neither.
const Config::SettingDefinition* FindParameter(const Config::ConfigSettingsBuilder& builder,
                                               const std::string& name) {
  // The order settles a name that both targets define: it is written to "KelsumConfig" and the
  // "KelsumInit" definition is not looked at.
  for (const char* target : {kConfig, kInit}) {
    if (builder.HasDefinition(target, name)) {
      // The pointer refers to a definition held by the builder, so it must not be used after the
      // builder is gone.
      return &builder.GetDefinition(target, name);
    }
  }
  return nullptr;
}

/// Every parameter that "KelsumConfig" or "KelsumInit" defines as a
/// setting, converted, parsed and checked; the first refused value throws.
Config::SettingList MakeInitSettings(const Config::ConfigSettingsBuilder& builder,
                                     const FileSystemInitParams& params) {
  Config::SettingList settings;
  for (const auto& [name, text] : params) {
    const Config::SettingDefinition* definition = FindParameter(builder, name);
    // A name that neither target defines is passed over without an error. The callers rely on
    // this, as their maps may also carry entries that steer the flow and are no settings.
    if (definition == nullptr) {
      continue;
    }
    // A refused value throws out of the loop and the list built so far is lost with it, so a
    // caller that writes only after this function returns has written nothing.
    settings.push_back(definition->CreateSetting(definition->ParseInput(text, "Parsing init parameter")));
  }
  return settings;
}

constexpr const char* kInvalidCredentials = "Invalid object store credentials or insufficient privileges";
// With a pause of one second after each failure but the last, 20 attempts wait 19 seconds in
// total, plus the time of the calls themselves.
constexpr int kPutAttempts = 20;

/// Runs one store operation; an object-store failure becomes
/// ObjectStoreAuthException naming the operation, with the reason logged.
template <typename Operation>
auto ExecuteAndLogOnError(Operation&& operation, const std::string& name) -> decltype(operation()) {
  // The result of the operation is handed through, so the same wrapper serves calls with and
  // without a value. The new exception carries only the name, such as "Operation GetObject
  // failed!"; the store's own text goes to the log alone. Exceptions of other kinds are not caught
  // here.
  try {
    return operation();
  } catch (const ObjectStoreException& e) {
    const std::string failure = "Operation " + name + " failed!";
    ORVIK_LOG_ERROR(LoggingSystem::Instance(), failure << " Reason: " << e.what());
    ORVIK_THROW(ObjectStoreAuthException(failure));
  }
}

/// Runs `operation`, then `cleanup` whether or not it threw; rethrows. The
/// cleanup awaits the store, so it runs outside the exception handler: a call
/// of a resumable actor must not park while it handles an exception.
template <typename Operation, typename Cleanup>
void ExecuteWithAwaitingCleanup(Operation&& operation, Cleanup&& cleanup) {
  // Holding the exception in a pointer keeps it alive after the handler has ended, which lets the
  // cleanup run in between.
  std::exception_ptr failure;
  try {
    operation();
  } catch (...) {
    failure = std::current_exception();
  }
  // A cleanup that throws would leave from here and the stored failure would be lost, so callers
  // have to pass one that deals with its own errors.
  cleanup();
  if (failure != nullptr) {
    std::rethrow_exception(failure);
  }
}

std::string TestObjectKey(const std::string& objectPrefix) {
  std::random_device device("default");
  std::mt19937 engine(device());
  boost::uuids::basic_random_generator<std::mt19937> generator(engine);
  const std::string id = boost::uuids::to_string(generator());
  // An empty prefix must not yield a leading slash: prefix "a" gives "a/" and the id, no prefix
  // gives the id alone. The random id keeps the test object apart from the objects already in the
  // bucket and lets a listing by this key find just one.
  return objectPrefix.empty() ? id : objectPrefix + "/" + id;
}

/// Whether the bucket holds nothing but the marker of the prefix. S3 answers
/// success to creating a bucket its owner already has, so "created" alone
/// does not mean the bucket holds nothing of someone else's.
bool HoldsOnlyMarker(const ActorRef& store, const std::string& bucket, const std::string& objectPrefix) {
  const std::string marker = MakeBucketMarkerKey(objectPrefix);
  // The listing prefix is empty on purpose: objects outside `objectPrefix` count as well, because
  // deleting the bucket would concern them too. An empty bucket also passes, since the loop then
  // finds nothing to object to. A test object that could not be removed counts as foreign and
  // makes the answer false.
  const std::vector<ObjectInfo> objects = SyncCall(0, store, &ObjectStore::ListObjects, bucket, std::string(),
                                                   static_cast<ListObjectsContext*>(nullptr));
  for (const ObjectInfo& object : objects) {
    if (object.key != marker) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string GetParamOrDefault(const FileSystemInitParams& params, const std::string& name,
                              const std::string& fallback) {
  const auto found = params.find(name);
  // Only a missing name gets the fallback; a parameter given as an empty text is returned empty.
  return found != params.end() ? found->second : fallback;
}

void FileSystemInitInfo::AddToParams(FileSystemInitParams& params) const {
  // The list holds pointers to the members, so no text is copied until it is inserted. emplace
  // leaves an entry that is already there alone, so the caller's value wins over this description,
  // and empty members are added as empty texts.
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"provider", &provider},
                                    {"region", &region},
                                    {"endpoint", &endpoint},
                                    {"protocol", &protocol},
                                    {"bucketName", &bucketName},
                                    {"objectPrefix", &objectPrefix}}) {
    params.emplace(name, *value);
  }
  // A flag that is off adds no entry at all instead of "false", so code reading the map has to
  // take a missing name as off.
  if (locationConstraint) {
    params.emplace("locationConstraint", "true");
  }
  if (virtualAddressing) {
    params.emplace("virtualAddressing", "true");
  }
}

void PutClientCredentials(const ObjectStoreCredentials& credentials, FileSystemInitParams& params) {
  params[kAccessKeyId] = credentials.accessKeyId;
  params[kSecretKey] = credentials.secretKey;
}

void PutServerCredentials(const ObjectStoreCredentials& credentials, FileSystemInitParams& params) {
  params[kServerAccessKeyId] = credentials.accessKeyId;
  params[kServerSecretKey] = credentials.secretKey;
}

void PutObjectStoreCredentials(const ObjectStoreCredentials& credentials, FileSystemInitParams& params) {
  PutClientCredentials(credentials, params);
  PutServerCredentials(credentials, params);
}

FileSystemInitParams MakeStoreParams(const ObjectStoreCredentials& credentials, const FileSystemInitInfo& info) {
  FileSystemInitParams params;
  // Only the client pair goes in; the server names are left out because this map describes a store
  // to be tried, not settings to be written.
  PutClientCredentials(credentials, params);
  info.AddToParams(params);
  return params;
}

ObjectStoreCredentials ReadClientCredentials(const Config::SettingList& settings) {
  ObjectStoreCredentials credentials;
  for (const Config::Setting& setting : settings) {
    // Only the name is compared, not the target, so the list has to come from a single target. If
    // a name occurred twice, the later value would win.
    if (setting.name == kAccessKeyId) {
      credentials.accessKeyId = setting.GetStringValue();
    } else if (setting.name == kSecretKey) {
      credentials.secretKey = setting.GetStringValue();
    }
  }
  return credentials;
}

// ---- The stored configuration --------------------------------------------------------------

bool FileSystemInitHelper::TryGetStoredSetting(const ActorRef& config, const std::string& target,
                                               const std::string& name, Config::Setting& out) {
  // GlobalOnly restricts the lookup to the kelsum-wide value, and the boolean result lets the
  // callers tell "nothing stored" from a stored value and choose their own fallback.
  return SyncCall(0, config, &ConfigManagerBase::GetSetting, target, name,
                  ConfigManagerBase::GetSettingScope::GlobalOnly, &out);
}

KelsumVersion FileSystemInitHelper::GetKelsumVersion(const ActorRef& config) {
  Config::Setting setting;
  if (!TryGetStoredSetting(config, kInit, "kelsumVersion", setting)) {
    return kVersionWhenUnknown;
  }
  return KelsumVersion(static_cast<uint16_t>(setting.GetUInt32()));
}

uint64_t FileSystemInitHelper::GetBlockSize(const ActorRef& config) {
  Config::Setting setting;
  if (!TryGetStoredSetting(config, kConfig, "blockSize", setting)) {
    return kBlockSizeWhenUnknown;
  }
  // The value is widened before the multiplication: 4194304 KiB would wrap to 0 in 32 bits but
  // gives 4294967296 here. A stored 256 gives 262144, the same as the fallback.
  return uint64_t{setting.GetUInt32()} * 1024;
}

std::string FileSystemInitHelper::GetObjectStoreKind(const ActorRef& config) {
  Config::Setting setting;
  if (!TryGetStoredSetting(config, kConfig, "objectStore", setting)) {
    return {};
  }
  return setting.GetStringValue();
}

uint64_t FileSystemInitHelper::GetReconfigureSequence(const ActorRef& config) {
  return TargetSetting(config, kConfig, "reconfigureSequence").GetUInt64();
}

std::string FileSystemInitHelper::GetServerRsaPublicKey(const ActorRef& config) {
  return TargetSetting(config, kInit, "serverRSAPublic").GetStringValue();
}

bool FileSystemInitHelper::IsListBucketPermissionRequired(const ActorRef& config) {
  return TargetSetting(config, kInit, "listBucketPermissionRequired").GetUInt32() != 0;
}

FileSystemInitInfo FileSystemInitHelper::ReadObjectStoreInfo(const ActorRef& config) {
  FileSystemInitInfo info;
  // The version belongs to "KelsumInit" and so is not in the "KelsumConfig" listing below; it
  // needs a call of its own.
  info.kelsumVersion = GetKelsumVersion(config);
  const Config::SettingList settings =
      SyncCall(0, config, &ConfigManagerBase::GetTargetSettings, std::string(kConfig));
  // Each setting is matched by name and the rest are ignored, so a field whose setting is not
  // listed keeps the value it was constructed with. A new field of FileSystemInitInfo needs its
  // own branch here.
  for (const Config::Setting& setting : settings) {
    const std::string& name = setting.name;
    if (name == "objectStore") {
      info.objectStore = setting.GetStringValue();
    } else if (name == "protocol") {
      info.protocol = setting.GetStringValue();
    } else if (name == "provider") {
      info.provider = setting.GetStringValue();
    } else if (name == "region") {
      info.region = setting.GetStringValue();
    } else if (name == "endpoint") {
      info.endpoint = setting.GetStringValue();
    } else if (name == "objectPrefix") {
      info.objectPrefix = setting.GetStringValue();
    } else if (name == "bucketName") {
      info.bucketName = setting.GetStringValue();
    } else if (name == "blockSize") {
      // Converted from KiB to bytes as in GetBlockSize, widening first; the two must stay in step.
      info.blockSize = uint64_t{setting.GetUInt32()} * 1024;
    } else if (name == "locationConstraint") {
      info.locationConstraint = setting.GetUInt32() != 0;
    } else if (name == "virtualAddressing") {
      info.virtualAddressing = setting.GetUInt32() != 0;
    }
  }
  // Derived after the loop because it depends on the text found there: an "objectStore" that is
  // missing or empty means that the kelsum has no object store.
  info.hasObjectStore = !info.objectStore.empty();
  return info;
}

// ---- Key pairs ------------------------------------------------------------------------------

ObjectStoreCredentials FileSystemInitHelper::GetObjectStoreCredentials(const FileSystemInitParams& params) {
  const auto access = params.find(kAccessKeyId);
  const auto secret = params.find(kSecretKey);
  const bool hasAccess = access != params.end();
  const bool hasSecret = secret != params.end();
  // True when exactly one of the two names is present. Presence is what counts, so a name given
  // with an empty text is taken as provided.
  if (hasAccess != hasSecret) {
    ORVIK_THROW(InvalidArgumentException("Both accessKeyId and secretKey parameters must be provided!"));
  }
  if (!hasAccess) {
    return {};
  }
  return {access->second, secret->second};
}

ObjectStoreCredentials FileSystemInitHelper::ExtractObjectStoreCredentials(FileSystemInitParams* params) {
  // A server pair given by the caller is never stored as given: it goes
  // with the client pair, whatever happens here.
  const ScopedAction erase([params] {
    // This runs when the function is left, by either return, so the names are still in the map for
    // the lookups below.
    for (const char* name : {kAccessKeyId, kSecretKey, kServerAccessKeyId, kServerSecretKey}) {
      params->erase(name);
    }
  });
  const auto access = params->find(kAccessKeyId);
  const auto secret = params->find(kSecretKey);
  // Half a pair is treated like none, without an error, and the half that was given is erased too.
  // GetObjectStoreCredentials is the one that refuses half a pair.
  if (access == params->end() || secret == params->end()) {
    return {};
  }
  // The result is built before the destructor of `erase` runs, so the entries behind these
  // iterators still exist while they are read.
  return {access->second, secret->second};
}

void FileSystemInitHelper::StoreObjectStoreCredentials(const ActorRef& config,
                                                       const ObjectStoreCredentials& credentials) {
  FileSystemInitParams params;
  PutObjectStoreCredentials(credentials, params);
  // The step is always one from what is stored: a stored 7 becomes "8". The number goes in the
  // same map as the pairs, so that they are written together.
  params["reconfigureSequence"] = std::to_string(GetReconfigureSequence(config) + 1);
  // Goes straight to ApplyInitParams with no deletions. StoreInitParams would find no region,
  // endpoint or addressing flag in this small map and would delete the stored ones.
  ApplyInitParams(config, params, GetKelsumVersion(config), {});
}

// ---- The bucket and the permission check ---------------------------------------------------

std::string FileSystemInitHelper::ChooseBucketName(const FileSystemInitParams& params, const ActorRef& store,
                                                   const boost::uuids::uuid& kelsumId) {
  // A given name is used unchanged, and neither the store nor "fileSystemName" is then consulted.
  if (const auto given = params.find("bucketName"); given != params.end()) {
    return given->second;
  }
  const std::string name = params.at("fileSystemName");
  return SyncCall(0, store, &ObjectStore::ConstructBucketName, name, boost::uuids::to_string(kelsumId));
}

std::string FileSystemInitHelper::GetObjectPrefix(const FileSystemInitParams& params) {
  return GetParamOrDefault(params, "objectPrefix", "");
}

std::string FileSystemInitHelper::CreateBucket(const FileSystemInitParams& params, const ActorRef& store,
                                               const boost::uuids::uuid& kelsumId, bool listPermissionRequired) {
  // The name is settled once and used for creation, check, removal and result, so all of them
  // concern the same bucket.
  const std::string bucket = ChooseBucketName(params, store, kelsumId);
  const std::string prefix = GetObjectPrefix(params);
  bool created = false;
  try {
    created = DoCreateBucket(store, bucket, prefix);
  } catch (const ObjectStoreAuthException&) {
    // The caller gets one general text for each store failure; which operation failed has already
    // been logged by ExecuteAndLogOnError.
    ORVIK_THROW(ObjectStoreAuthException(kInvalidCredentials));
  }
  try {
    CheckObjectStorePermissions(store, bucket, prefix, listPermissionRequired);
  } catch (const ObjectStoreAuthException&) {
    // Only a bucket reported as created by this call may be removed; one that existed before is
    // left alone when the check fails.
    if (created) {
      ExecuteSafe([&] {
        if (!HoldsOnlyMarker(store, bucket, prefix)) {
          ORVIK_LOG_WARNING(LoggingSystem::Instance(),
                            "Keeping bucket with name: " << bucket << ", it holds objects");
          return;
        }
        SyncCall(0, store, &ObjectStore::DeleteBucket, bucket, prefix);
        ORVIK_LOG_NOTICE(LoggingSystem::Instance(), "Deleted bucket with name: " << bucket);
      });
    }
    ORVIK_THROW(ObjectStoreAuthException(kInvalidCredentials));
  }
  return bucket;
}

std::string FileSystemInitHelper::CheckBucketPermissions(const FileSystemInitParams& params, const ActorRef& store,
                                                         bool listPermissionRequired) {
  const std::string bucket = params.at("bucketName");
  // Nothing is created or removed here apart from the test object, and a failure keeps the text
  // naming its operation, whereas CreateBucket replaces it with a general one.
  CheckObjectStorePermissions(store, bucket, GetObjectPrefix(params), listPermissionRequired);
  return bucket;
}

bool FileSystemInitHelper::DoCreateBucket(const ActorRef& store, const std::string& bucket,
                                          const std::string& objectPrefix) {
  // Asking first decides the return value, and CreateBucket needs that value to know whether the
  // bucket may be taken away again. A failure of the question itself ends the flow before anything
  // is created.
  const bool exists = ExecuteAndLogOnError(
      [&] { return SyncCall(0, store, &ObjectStore::BucketExists, bucket, objectPrefix); }, "BucketExists");
  if (exists) {
    ORVIK_LOG_INFO(LoggingSystem::Instance(), "Using bucket with name: " << bucket);
    return false;
  }
  ExecuteAndLogOnError([&] { SyncCall(0, store, &ObjectStore::CreateBucket, bucket, objectPrefix); },
                       "CreateBucket");
  ORVIK_LOG_NOTICE(LoggingSystem::Instance(), "Created bucket with name: " << bucket);
  return true;
}

void FileSystemInitHelper::CheckObjectStorePermissions(const ActorRef& store, const std::string& bucket,
                                                       const std::string& objectPrefix,
                                                       bool listPermissionRequired) {
  // One key serves all steps below, from the write to the final proof that the object is gone.
  const std::string key = TestObjectKey(objectPrefix);
  const uint64_t size = bucket.size();
  // The bucket's own name is the test content, so the expected data is known without keeping
  // another copy. The range only points into `bucket`, which must stay unchanged until the write
  // is done.
  const MemRange content(bucket.data(), size);

  ExecuteAndLogOnError(
      [&] {
        // A bucket just made may take a while to take writes.
        for (int attempt = 1;; ++attempt) {
          try {
            // NoRetry leaves the repeating to this loop, so the attempts are not multiplied by
            // retries of the store. Only a missing bucket is tried again; a refused key, for
            // example, leaves the loop at once.
            SyncCall(0, store, &ObjectStore::PutObject, bucket, key, content, ObjectStoreRetryStrategy::NoRetry);
            return;
          } catch (const BucketNotFoundException&) {
            if (attempt == kPutAttempts) {
              // The last attempt passes the exception on to ExecuteAndLogOnError, which reports it
              // under "PutObject". No pause follows it.
              throw;
            }
          }
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
      },
      "PutObject");

  // Records whether the cleanup really removed the object, since a failed removal does not surface
  // from there. It is set only after DeleteObject has returned.
  bool deleted = false;
  const auto cleanup = [&] {
    ExecuteSafe([&] {
      SyncCall(0, store, &ObjectStore::DeleteObject, bucket, key);
      deleted = true;
    });
  };
  // The object exists from here on, so the reading checks run under a cleanup that deletes it even
  // when one of them fails. If one does, its exception is rethrown and nothing after this call is
  // executed.
  ExecuteWithAwaitingCleanup(
      [&] {
        ExecuteAndLogOnError(
            [&] {
              // Exactly as many bytes as were written. The storage is local to this step, so the
              // data is copied into `got` for the comparison and for the error text.
              MutableBuffer storage(size);
              BasicMutableBuffer buffer(storage.Data(), storage.Size());
              const MemRange read =
                  SyncCall(0, store, &ObjectStore::GetObject, bucket, key, &buffer, uint64_t{0},
                           GetObjectOptions{ObjectStoreRetryStrategy::RetryWithTimeout, false, nullptr, nullptr});
              const std::string got(read.Data(), read.Size());
              if (got != bucket) {
                // Thrown as ObjectStoreException inside the wrapper, so wrong data is handled like
                // a failed call: the detail is logged and the caller sees "Operation GetObject
                // failed!". The checks of the listing and the head below work the same way.
                ORVIK_THROW(ObjectStoreException("Received wrong data: '" + got + "'; expected: '" + bucket + "'"));
              }
            },
            "GetObject");
        if (listPermissionRequired) {
          ExecuteAndLogOnError(
              [&] {
                // The whole key serves as the listing prefix, and as it ends in a random id, one
                // object is expected. None, several, another key or another size each count as a
                // failure with its own logged reason.
                const std::vector<ObjectInfo> objects = SyncCall(0, store, &ObjectStore::ListObjects, bucket, key,
                                                                 static_cast<ListObjectsContext*>(nullptr));
                if (objects.empty()) {
                  ORVIK_THROW(ObjectStoreException("Failed to list object: '" + key + "'"));
                }
                if (objects.size() > 1) {
                  ORVIK_THROW(
                      ObjectStoreException("Received wrong number of objects: " + std::to_string(objects.size())));
                }
                if (objects.front().key != key) {
                  ORVIK_THROW(ObjectStoreException("Received wrong object: '" + objects.front().key +
                                                   "'; expected: '" + key + "'"));
                }
                if (objects.front().size != size) {
                  ORVIK_THROW(
                      ObjectStoreException("Received wrong object size: " + std::to_string(objects.front().size) +
                                           "; expected: " + std::to_string(size)));
                }
              },
              "ListObjects");
        }
        ExecuteAndLogOnError(
            [&] {
              // Asks for the object's description without its content; the size has to be the
              // length of the bucket name, for instance 9 for "my-bucket".
              const ObjectInfo info = SyncCall(0, store, &ObjectStore::HeadObject, bucket, key);
              if (info.size != size) {
                ORVIK_THROW(ObjectStoreException("Received wrong object size: " + std::to_string(info.size) +
                                                 "; expected: " + std::to_string(size)));
              }
            },
            "HeadObject");
      },
      cleanup);

  // Reached only when the checks passed. The cleanup's own attempt hides its error, so the
  // deletion is tried once more under the wrapper, where a lacking permission to delete becomes a
  // reported failure.
  if (!deleted) {
    ExecuteAndLogOnError([&] { SyncCall(0, store, &ObjectStore::DeleteObject, bucket, key); }, "DeleteObject");
  }
  // The usual wrapper does not fit here, because success is the failure: the object must not be
  // found any more.
  const std::string name = "HeadObjectForDeletedObject";
  std::string failure;
  try {
    SyncCall(0, store, &ObjectStore::HeadObject, bucket, key);
    failure = "Operation " + name + " expected to fail, but was successful!";
  } catch (const ObjectNotFoundException&) {
    // The only good way out of this block. If the object is still there, or the store fails in
    // another manner, `failure` is set and the function throws below.
    return;
  } catch (const ObjectStoreException& e) {
    failure = "Operation " + name + " failed unexpected: " + e.what();
  }
  ORVIK_LOG_ERROR(LoggingSystem::Instance(), failure);
  ORVIK_THROW(ObjectStoreAuthException(failure));
}

// ---- Parameters as settings ------------------------------------------------------------------

void FileSystemInitHelper::ApplyInitParams(const ActorRef& config, const FileSystemInitParams& params,
                                           const KelsumVersion& version, const std::vector<std::string>& deletions) {
  Config::ConfigSettingsBuilder builder(Config::GetKelsumInitSettings());
  // Both sets of definitions have to be in the builder before any lookup, as FindParameter knows
  // only what was added to it.
  AddKelsumDefinitions(builder, version);
  const Config::SettingList settings = MakeInitSettings(builder, params);
  std::vector<std::string> deleted;
  for (const std::string& name : deletions) {
    if (const Config::SettingDefinition* definition = FindParameter(builder, name)) {
      // Deletions are named by the definition's full name, not by the bare parameter name. Names
      // without a definition are dropped, as with the parameters.
      deleted.push_back(definition->GetFullName());
    }
  }
  // Settings are written before deletions, in two separate calls, and an empty list makes no call.
  // A name in both lists would be set and then deleted; GetMissingStoreOptions avoids this by
  // returning only names that the parameters lack.
  if (!settings.empty()) {
    SyncCall(0, config, &ConfigManagerBase::SetGlobalConfig, settings);
  }
  if (!deleted.empty()) {
    SyncCall(0, config, &ConfigManagerBase::DeleteGlobalConfig, deleted);
  }
}

void FileSystemInitHelper::CheckInitParams(const FileSystemInitParams& params, const KelsumVersion& version) {
  Config::ConfigSettingsBuilder builder(Config::GetKelsumInitSettings());
  AddKelsumDefinitions(builder, version);
  // As StoreParamsWithCredentials will write them: the pairs settled, the
  // settled version in place of the caller's text, the secrets gone.
  FileSystemInitParams written = params;
  const ObjectStoreCredentials credentials = ExtractObjectStoreCredentials(&written);
  if (!credentials.accessKeyId.empty()) {
    PutObjectStoreCredentials(credentials, written);
  }
  written["kelsumVersion"] = std::to_string(version.Value());
  // The same three names as in StoreInitParams; the lists must stay equal, or this check would
  // judge other parameters than those written later.
  for (const char* name : {"password", "workspaceAccessToken", "proxy"}) {
    written.erase(name);
  }
  // Only the exceptions matter here, so the list of settings is discarded.
  static_cast<void>(MakeInitSettings(builder, written));
}

// ---- The initialisation of a new kelsum -------------------------------------------------------

std::shared_ptr<UserCryptoConfig> FileSystemInitHelper::Initialize(const ActorRef& config,
                                                                   const ActorRef& userSession,
                                                                   const KelsumVersion& version,
                                                                   FileSystemInitParams& params) {
  ORVIK_LOG_INFO(LoggingSystem::Instance(),
                 "Initializing kelsum with access control support (version " << version.Value() << ")");
  // The root login has to come first: its crypto configuration is what the configuration manager
  // is initialised with. It also takes the password out of `params` before they go any further.
  Auth::V6::CreatedLogin login = CreateRootLogin(userSession, params);
  // Shared ownership, because the configuration manager is given this configuration and the caller
  // gets it back as well.
  const std::shared_ptr<UserCryptoConfig> userCrypto(std::move(login.crypto));
  LogInAndStoreParams(config, params, userCrypto, version);
  ORVIK_LOG_INFO(LoggingSystem::Instance(), "Initialization completed!");
  return userCrypto;
}

Auth::V6::CreatedLogin FileSystemInitHelper::CreateRootLogin(const ActorRef& userSession,
                                                             FileSystemInitParams& params) {
  SecureString password;
  if (const auto given = params.find("password"); given != params.end()) {
    // Copied before the wipe below, which destroys the text in the map.
    password.assign(given->second.data(), given->second.size());
    // The map's text is plain memory: wiped before its node goes.
    PlatformInternal::CleanseMemory(given->second.data(), given->second.size());
    params.erase(given);
  }
  return SyncCall(0, userSession, &Auth::V6::AuthInitializer::CreateRootUser, password);
}

// ---- The login of a new kelsum ---------------------------------------------------------------

void FileSystemInitHelper::LogInAndInitializeConfigManager(const ActorRef& config,
                                                           const std::shared_ptr<UserCryptoConfig>& userCrypto,
                                                           const KelsumVersion& version) {
  const std::string serverKey = GetServerRsaPublicKey(config);
  // Checked before the manager is given anything, as the server's crypto configuration cannot be
  // built without this key.
  if (serverKey.empty()) {
    ORVIK_THROW(InvalidStateException("The kelsum is not initialized in a secure way."));
  }
  const std::shared_ptr<ServerCryptoConfig> serverCrypto = MakeServerCryptoConfig(serverKey, version);
  // The crypto configurations are handed over before the common key is requested, and both calls
  // are finished before LogInAndStoreParams writes a setting.
  SyncCall(0, config, &ClientConfigManagerBase::Initialize, ActorRef(), userCrypto, serverCrypto);
  SyncCall(0, config, &ClientConfigManagerBase::CreateCommonConfigKey);
}

void FileSystemInitHelper::LogInAndStoreParams(const ActorRef& config, FileSystemInitParams& params,
                                               const std::shared_ptr<UserCryptoConfig>& userCrypto,
                                               const KelsumVersion& version) {
  // Comes before the placeholders are added, so when the login fails `params` has not been given
  // them.
  LogInAndInitializeConfigManager(config, userCrypto, version);
  // Only a new kelsum gets the placeholders: a reconfiguration keeps the
  // stored pair.
  AddRsaKeyPlaceholders(params);
  StoreParamsWithCredentials(config, params, version);
}

// ---- The administrator's change of the store's key pair ------------------------------------

Auth::UserCredentials FileSystemInitHelper::MakeUserCredentials(const Auth::Principal& principal,
                                                                const FileSystemInitParams& params,
                                                                const KelsumVersion& version) {
  Auth::UserCredentials credentials;
  // Sets only the PrincipalKey part of the credentials; the secret is filled in below and the one
  // not used stays empty.
  static_cast<Auth::PrincipalKey&>(credentials) = principal;
  // Version 6 reads "password", version 7 "workspaceAccessToken". The same test picks the target
  // field below, so the two must change together.
  const char* secret = version > KelsumVersion::V6 ? "workspaceAccessToken" : "password";
  if (const auto given = params.find(secret); given != params.end()) {
    SecureString& target = version > KelsumVersion::V6 ? credentials.workspaceAccessToken : credentials.password;
    target.assign(given->second.data(), given->second.size());
  }
  return credentials;
}

void FileSystemInitHelper::CheckAdminPrivileges(const FileSystemInitParams& params, const KelsumVersion& version,
                                                const ActorRef& userSession) {
  // The identity comes from the session and not from the parameters, so a caller can supply a
  // secret but cannot name another principal.
  const Auth::Principal principal = SyncCall(0, userSession, &Auth::SessionInfoProvider::GetCurrentPrincipal);
  const Auth::UserCredentials credentials = MakeUserCredentials(principal, params, version);
  SyncCall(0, userSession, &Auth::UserSession::CheckAdminPrivileges, credentials);
}

void FileSystemInitHelper::ChangeParams(const ActorRef& config, const ActorRef& userSession,
                                        FileSystemInitParams& params,
                                        const std::function<void(const ObjectStoreCredentials&)>& checkCredentials) {
  // Tested before anything else, so that a missing callback is reported at once and not after the
  // administrator check.
  if (!checkCredentials) {
    ORVIK_THROW(InvalidArgumentException("Missing object store credentials check"));
  }
  ORVIK_LOG_INFO(LoggingSystem::Instance(), "Changing object store parameters...");
  const KelsumVersion version = GetKelsumVersion(config);
  // Needs the version read just above, since it determines which secret is used. Running first, it
  // keeps anyone who is not an administrator from having a key pair tried out.
  CheckAdminPrivileges(params, version, userSession);
  const ObjectStoreCredentials credentials = GetObjectStoreCredentials(params);
  // The callback returns nothing, so only an exception from it stops the write that follows. When
  // the parameters name no pair, it is called with an empty one.
  checkCredentials(credentials);
  StoreObjectStoreCredentials(config, credentials);
  ORVIK_LOG_INFO(LoggingSystem::Instance(), "Change parameters completed!");
}

// ---- The reconfigure flow --------------------------------------------------------------------

void FileSystemInitHelper::Reconfigure(const ActorRef& config, const KelsumVersion& version,
                                       FileSystemInitParams& params) {
  ORVIK_LOG_INFO(LoggingSystem::Instance(),
                 "Reconfiguring kelsum with access control support (version " << version.Value() << ")");
  // Assignment replaces a number given by the caller, so the sequence follows the stored value
  // alone. A stored 4 is written as "5".
  params["reconfigureSequence"] = std::to_string(GetReconfigureSequence(config) + 1);
  StoreParamsWithCredentials(config, params, version);
  ORVIK_LOG_INFO(LoggingSystem::Instance(), "Reconfiguring completed!");
}

void FileSystemInitHelper::StoreParamsWithCredentials(const ActorRef& config, FileSystemInitParams& params,
                                                      const KelsumVersion& version) {
  const ObjectStoreCredentials credentials = ExtractObjectStoreCredentials(&params);
  // Without an access key id no credential name is left in the map, and since the deletions do not
  // include them either, the stored pairs stay as they are.
  if (!credentials.accessKeyId.empty()) {
    PutObjectStoreCredentials(credentials, params);
  }
  StoreInitParams(config, params, version);
}

void FileSystemInitHelper::StoreInitParams(const ActorRef& config, FileSystemInitParams& params,
                                           const KelsumVersion& version) {
  // Overwrites a version given as text, so the stored version is the one whose credential form is
  // used for this write.
  params["kelsumVersion"] = std::to_string(version.Value());
  for (const char* name : {"password", "workspaceAccessToken", "proxy"}) {
    params.erase(name);
  }
  // The missing options are worked out from the same map that is written. With only "endpoint" and
  // "region" given, both flags are deleted, so a reconfiguration has to repeat each option it
  // wants to keep.
  ApplyInitParams(config, params, version, GetMissingStoreOptions(params));
}

void FileSystemInitHelper::AddRsaKeyPlaceholders(FileSystemInitParams& params) {
  constexpr size_t kPlaceholderBytes = 128;
  for (const char* name : {"RSAPublic", "RSAPrivate"}) {
    // Builds the zero text in place only when the name is absent, so a key that the parameters
    // already carry is kept.
    params.try_emplace(name, kPlaceholderBytes, '\0');
  }
}

std::vector<std::string> FileSystemInitHelper::GetMissingStoreOptions(const FileSystemInitParams& params) {
  std::vector<std::string> missing;
  for (const char* name : {"virtualAddressing", "locationConstraint", "region", "endpoint"}) {
    // Presence alone counts: an empty "region" is not reported as missing, so it is written as an
    // empty value instead of being deleted.
    if (params.count(name) == 0) {
      missing.emplace_back(name);
    }
  }
  return missing;
}
