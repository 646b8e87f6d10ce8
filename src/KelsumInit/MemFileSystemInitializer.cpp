/*
 * Completes the caller's parameters and passes them to FileSystemInitHelper, which does the work
 * on the configuration actor. Initialize fills in what the in-memory store lets a caller omit, the
 * bucket and the key pair, and has the completed map checked before it is used. The other methods
 * forward to the same helper or accept their input as it is, so what they set and read lives
 * behind config_, not in this object.
 */
#include "KelsumInit/MemFileSystemInitializer.h"

#include <string>
#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "FileSystem/Auth/Interface/CryptoConfigs.h"
#include "KelsumInit/FileSystemInitHelper.h"
#include "KelsumInit/FileSystemInitParamHelper.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"

const ObjectStoreCredentials& MemFileSystemInitializer::PlaceholderCredentials() {
  static const ObjectStoreCredentials credentials{"UCJ_EWBLUL_IGH_LT", "RAM_FILLER_XYZ"};
  return credentials;
}

MemFileSystemInitializer::MemFileSystemInitializer(ActorRef config, const boost::uuids::uuid& kelsumId)
    : logger_("MemFileSystemInitializer"), config_(std::move(config)), kelsumId_(kelsumId) {}

MemFileSystemInitializer::~MemFileSystemInitializer() = default;

std::shared_ptr<UserCryptoConfig> MemFileSystemInitializer::Initialize(const ActorRef& userSession,
                                                                       const FileSystemInitParams& params) {
  // Built from the caller's own map, before the bucket and the placeholder pair are added. Its
  // version serves both the check and the initialisation below, so the two cannot disagree.
  const FileSystemInitParamHelper paramHelper(params, KelsumVersion(), InitializerMode::Initialize);
  std::string bucket;
  if (const auto given = params.find("bucketName"); given != params.end()) {
    bucket = given->second;
  } else {
    bucket = BucketNameHelper::ConstructBucketName(GetParamOrDefault(params, "fileSystemName", ""),
                                                   boost::uuids::to_string(kelsumId_));
  }
  // The additions go into a copy; the caller's map stays as it was.
  FileSystemInitParams completed = params;
  PutClientCredentials(PlaceholderCredentials(), completed);
  completed["bucketName"] = bucket;
  // Must follow the two additions above, since the check is given the completed map.
  FileSystemInitHelper::CheckInitParams(completed, paramHelper.kelsumVersion);
  std::shared_ptr<UserCryptoConfig> crypto =
      FileSystemInitHelper::Initialize(config_, userSession, paramHelper.kelsumVersion, completed);
  ORVIK_LOG_INFO(logger_, "Initializing kelsum with in-memory object store");
  return crypto;
}

void MemFileSystemInitializer::ChangeParams(const FileSystemInitParams& params, const ActorRef& userSession,
                                            const KelsumVersion& /*version*/) {
  FileSystemInitParams copy = params;
  FileSystemInitHelper::ChangeParams(config_, userSession, copy, [](const ObjectStoreCredentials&) {});
}

// Returning without an exception is what accepts a pair, so the empty body is the whole check.
void MemFileSystemInitializer::ValidateObjectStoreCredentials(const ObjectStoreCredentials& /*credentials*/) {}

void MemFileSystemInitializer::StoreObjectStoreCredentials(const ObjectStoreCredentials& credentials) {
  FileSystemInitHelper::StoreObjectStoreCredentials(config_, credentials);
}

FileSystemInitInfo MemFileSystemInitializer::GetObjectStoreInfo() const {
  FileSystemInitInfo info;
  info.objectStore = "in-memory";
  // The store type above is fixed text, so this flag alone tells whether a store was set up: with
  // an empty kind the result is "in-memory" and false.
  info.hasObjectStore = !FileSystemInitHelper::GetObjectStoreKind(config_).empty();
  info.blockSize = FileSystemInitHelper::GetBlockSize(config_);
  info.kelsumVersion = FileSystemInitHelper::GetKelsumVersion(config_);
  return info;
}
