/*
 * Builds one initialiser per store type at construction, then answers a call by reading the
 * configured store type, looking it up in the map and forwarding to the initialiser found. Init
 * works the other way round: it needs the stored type to be empty and takes the map key from the
 * parameters. The map and the version are set by the constructor and only read afterwards. The
 * initialisers write the configuration, so a successful Init is what lets the reconfiguring calls
 * find a type later.
 */
#include "KelsumInit/FileSystemInitManager.h"

#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Auth/Interface/CryptoConfigs.h"
#include "KelsumInit/AzureFileSystemInitializer.h"
#include "KelsumInit/FileSystemInitHelper.h"
#include "KelsumInit/MemFileSystemInitializer.h"
#include "KelsumInit/S3FileSystemInitializer.h"

namespace {

// The type is both the map key and the text expected in "objectStore". One signature serves the
// whole table so that the constructor can loop over it, which is why "ram" accepts an actor system
// it ignores.
struct InitializerEntry {
  const char* type;
  std::function<std::unique_ptr<FileSystemInitializer>(ActorSystem*, const ActorRef&, const boost::uuids::uuid&)>
      make;
};

/// The store types and their initialisers, each made with its own copy of
/// the configuration manager's reference.
const std::vector<InitializerEntry>& InitializerTable() {
  static const std::vector<InitializerEntry> table = {
      {"ram", [](ActorSystem*, const ActorRef& config,
                 const boost::uuids::uuid& id) { return std::make_unique<MemFileSystemInitializer>(config, id); }},
      {"s3",
       [](ActorSystem* system, const ActorRef& config, const boost::uuids::uuid& id) {
         return std::make_unique<S3FileSystemInitializer>(system, config, id);
       }},
  };
  return table;
}

constexpr const char* kNotInitialized = "Kelsum must be initialized in order to change parameters";
constexpr const char* kAlreadyInitialized = "Cannot initialize the kelsum: it's already initialized";
// Ends in a space because the type is appended: "tape" gives "Cannot find initializer for object
// store tape".
constexpr const char* kNoInitializer = "Cannot find initializer for object store ";

}  // namespace

FileSystemInitManager::FileSystemInitManager(ActorSystem* actorSystem, ActorRef configManager,
                                             const boost::uuids::uuid& kelsumId, KelsumVersion kelsumVersion,
                                             std::string azureDevelopmentStorage)
    : logger_("FileSystemInitManager"), configManager_(std::move(configManager)), kelsumVersion_(kelsumVersion) {
  // The loop must use the member: the parameter was moved from in the initialiser list and may no
  // longer hold a reference.
  for (const InitializerEntry& entry : InitializerTable()) {
    initializers_.emplace(entry.type, entry.make(actorSystem, configManager_, kelsumId));
  }
  // Azure's takes the address of the storage emulator as well.
  initializers_.emplace("azure", std::make_unique<AzureFileSystemInitializer>(actorSystem, configManager_, kelsumId,
                                                                              std::move(azureDevelopmentStorage)));
}

FileSystemInitManager::~FileSystemInitManager() = default;

// A kelsum without a store type is a normal answer here, a default description, whereas
// GetInitializerForReconfigure fails on it.
FileSystemInitInfo FileSystemInitManager::GetInfo() const {
  const std::string kind = FileSystemInitHelper::GetObjectStoreKind(configManager_);
  if (kind.empty()) {
    return {};
  }
  const auto found = initializers_.find(kind);
  if (found == initializers_.end()) {
    ORVIK_THROW(InternalErrorException("Unknown type of object store"));
  }
  return found->second->GetObjectStoreInfo();
}

// The map keeps ownership, so the pointer is valid only as long as the manager lives.
FileSystemInitializer* FileSystemInitManager::GetInitializerForReconfigure() {
  const std::string kind = FileSystemInitHelper::GetObjectStoreKind(configManager_);
  if (kind.empty()) {
    ORVIK_LOG_ERROR(logger_, kNotInitialized);
    ORVIK_THROW(InitException(kNotInitialized));
  }
  const auto found = initializers_.find(kind);
  if (found == initializers_.end()) {
    ORVIK_THROW(InternalErrorException(kNoInitializer + kind));
  }
  return found->second.get();
}

std::shared_ptr<UserCryptoConfig> FileSystemInitManager::Init(const ActorRef& userSession,
                                                              const FileSystemInitParams& params) {
  ORVIK_LOG_INFO(logger_, "Initializing the kelsum...");
  // Comes before any look at the parameters, so a second Init fails the same way whatever it is
  // given.
  if (!FileSystemInitHelper::GetObjectStoreKind(configManager_).empty()) {
    ORVIK_LOG_ERROR(logger_, kAlreadyInitialized);
    ORVIK_THROW(InitException(kAlreadyInitialized));
  }
  const auto type = params.find("objectStore");
  if (type == params.end()) {
    ORVIK_THROW(InternalErrorException("Missing type of object store (in init params)"));
  }
  // The match is exact, including case: "s3" is found, "S3" is not.
  const auto found = initializers_.find(type->second);
  if (found == initializers_.end()) {
    ORVIK_THROW(InternalErrorException(kNoInitializer + type->second));
  }
  if (GetParamOrDefault(params, "password", "").empty()) {
    ORVIK_LOG_WARNING(logger_, "No password provided, initializing without encryption!");
  }
  // Tests the version given to the constructor, not a "kelsumVersion" parameter: 0 and 6 go on, 7
  // and above stop before the initialiser is called.
  if (kelsumVersion_ >= KelsumVersion::V7) {
    ORVIK_THROW(InitException("Cannot initialize V7 kelsums with the daemon."));
  }
  try {
    return found->second->Initialize(userSession, params);
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(logger_, "Cannot initialize the kelsum: " << GetOriginalExceptionMessage(e));
    // A bare throw passes on the same exception object with its full type; throwing e would cut it
    // down to std::exception.
    throw;
  }
}

void FileSystemInitManager::ChangeParams(const FileSystemInitParams& params, const ActorRef& userSession) {
  FileSystemInitParams completed = params;
  // Works on a copy, as the caller's map is const. With a stored region "a" and bucket "b", a
  // caller giving only region "c" ends with "c" and "b". An empty text given by the caller counts
  // as given and is not replaced.
  GetInfo().AddToParams(completed);
  ORVIK_LOG_INFO(logger_, "Changing kelsum parameters...");
  // On a kelsum that is not initialised GetInfo returns defaults without failing, so it is this
  // call that raises the InitException, before any initialiser is reached.
  FileSystemInitializer* initializer = GetInitializerForReconfigure();
  try {
    initializer->ChangeParams(completed, userSession, kelsumVersion_);
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(logger_, "Change kelsum parameters failed: " << GetOriginalExceptionMessage(e));
    throw;
  }
}

void FileSystemInitManager::StoreObjectStoreCredentials(const ObjectStoreCredentials& credentials) {
  GetInitializerForReconfigure()->StoreObjectStoreCredentials(credentials);
}

void FileSystemInitManager::ValidateObjectStoreCredentials(const ObjectStoreCredentials& credentials) {
  GetInitializerForReconfigure()->ValidateObjectStoreCredentials(credentials);
}
