/*
 * Turns object ids and URLs into the sizes, checksums and pointers that external files are stored
 * with. Create obtains the key material and wires it into a presigned-URL helper; the creator then
 * keeps the helper, the same key material and the HTTP store. For a single-object file, control
 * runs from the administrator check through URL generation to the metadata, which comes from the
 * caller or a HEAD request. Store failures on that request are logged at debug level and rethrown
 * as data-store access errors.
 */
#include "FileSystem/ExternalFiles/ExternalFilesCreator.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "ConfigManager/AdminCryptoConfig.h"
#include "ConfigManager/CommonConfigKeyHelper.h"
#include "FileSystem/ExternalFiles/ExternalFileRecords.h"
#include "ObjectStore/Common/HttpStoreClientException.h"
#include "ObjectStore/Interface/ObjectStore.h"

namespace {

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
         });
}

// An error code is appended only when there is one: 403 with code "AccessDenied" ends in "(HTTP
// 403, AccessDenied)", without a code in "(HTTP 403)".
std::string DataStoreAccessMessage(const HttpStoreClientException& failure) {
  const std::string suffix = failure.ErrorCode().empty() ? std::string() : ", " + failure.ErrorCode();
  switch (failure.StatusCode()) {
    case 403:
      return "Cannot access object through the given data store (HTTP 403" + suffix + ")";
    case 404:
      return "Object not found through the given data store (HTTP 404" + suffix + ")";
    default:
      return "Failed to access object through the given data store (HTTP " + std::to_string(failure.StatusCode()) +
             suffix + ")";
  }
}

// The texts of the store's exceptions name URLs without their query, so the
// signature stays out of the log line.
template <typename Call>
auto HandleObjectStoreErrors(const char* operation, Call&& call) {
  // The first handler has a status and error code to build its message from, the second only the
  // exception's text. Exceptions of other types pass through unchanged.
  try {
    return call();
  } catch (const HttpStoreClientException& failure) {
    ORVIK_LOG_DEBUG(LoggingSystem::Instance(), operation << " failed: " << failure.what());
    ORVIK_THROW(DataStoreObjectAccessException(DataStoreAccessMessage(failure)));
  } catch (const ObjectStoreException& failure) {
    ORVIK_LOG_DEBUG(LoggingSystem::Instance(), operation << " failed: " << failure.what());
    ORVIK_THROW(DataStoreObjectAccessException(GetOriginalExceptionMessage(failure)));
  }
}

}  // namespace

bool IsHttpUrl(const std::string& url) {
  return StartsWithIgnoringCase(url, "http://") || StartsWithIgnoringCase(url, "https://");
}

// Both parameters have the same type, so swapped arguments would compile and report the sizes the
// wrong way round.
std::string SizeMismatchMessage(uint64_t newSize, uint64_t fileSize) {
  return "The new URL content size (" + std::to_string(newSize) + " bytes) does not match the file size (" +
         std::to_string(fileSize) + " bytes). The URL must point to the same content.";
}

std::unique_ptr<ExternalFilesCreator> ExternalFilesCreator::Create(const Logger& logger, TupleKeyStore* store,
                                                                   ActorRef idService, const ActorRef& configManager,
                                                                   ActorRef httpObjectStore) {
  std::shared_ptr<AdminCryptoConfig> admin = AdminCryptoConfig::FromIdService(std::move(idService));
  auto keyHelper = std::make_unique<Config::CommonConfigKeyHelper>();
  keyHelper->LoadCommonConfigKey(configManager);
  // `admin` is copied here and moved only in the next statement. Moving it here would leave the
  // creator with a null pointer, and ValidateAdminAccess would refuse every call.
  auto helper = CreateHelper(logger, store, admin, std::move(keyHelper));
  return std::make_unique<ExternalFilesCreator>(std::move(admin), std::move(helper), std::move(httpObjectStore));
}

std::unique_ptr<PresignedUrlHelper> ExternalFilesCreator::CreateHelper(
    const Logger& logger, TupleKeyStore* store, std::shared_ptr<AdminCryptoConfig> admin,
    std::unique_ptr<Config::CommonConfigKeyHelper> keyHelper) {
  // The lambda holds its own share of the key material, so it stays valid for as long as the
  // helper keeps the provider. The null test sits inside it because a helper may be built without
  // key material; the refusal then comes when a secret key is asked for, not at construction.
  auto provider = [admin = std::move(admin)](const S3DataStore& dataStore) {
    if (admin == nullptr) {
      ORVIK_THROW(WrongCredentialsException(
          "Admin access required. The logged in user must be a kelsum admin to manage external files."));
    }
    const std::string plainText = admin->DecryptFromTuple(dataStore.adminEncryptedSecretKey);
    return ExternalFileRecords::SecretKeyOfPlainText(ConstTuple(plainText));
  };
  return std::make_unique<PresignedUrlHelper>(logger, std::move(keyHelper),
                                              std::make_unique<ClientDataStoresManager>(store), std::move(provider));
}

ExternalFilesCreator::ExternalFilesCreator(std::shared_ptr<AdminCryptoConfig> admin,
                                           std::unique_ptr<PresignedUrlHelper> helper, ActorRef httpObjectStore)
    : adminCryptoConfig_(std::move(admin)),
      presignedUrlHelper_(std::move(helper)),
      httpObjectStore_(std::move(httpObjectStore)) {}

ExternalFilesCreator::~ExternalFilesCreator() = default;

void ExternalFilesCreator::ValidateAdminAccess() const {
  if (adminCryptoConfig_ == nullptr) {
    ORVIK_THROW(WrongCredentialsException(
        "Admin access required. The logged in user must be a kelsum admin to manage external files."));
  }
}

uint64_t ExternalFilesCreator::FetchHttpFileSize(const std::string& url) const {
  ValidateAdminAccess();
  if (httpObjectStore_ == nullptr) {
    ORVIK_THROW(InvalidArgumentException("Object store access is required to create an HTTP link file"));
  }
  const HttpFileSizeResult result =
      AwaitCallInCurrentActor(httpObjectStore_, &HttpObjectStore::FetchHttpFileSize, url);
  // Every case returns or throws, so none falls through. A status without a case of its own ends
  // in the general HttpLinkFileException.
  switch (result.status) {
    case HttpFileSizeResult::Found:
      return result.size;
    case HttpFileSizeResult::Unavailable:
      ORVIK_THROW(HttpLinkFileUnavailableException(
          "The HTTP link URL is invalid or could not be accessed. Please provide a valid URL."));
    case HttpFileSizeResult::Unreachable:
      ORVIK_THROW(HttpLinkFileTransportErrorException(
          "The HTTP link URL could not be reached. Please check the URL and network connectivity."));
    default:
      ORVIK_THROW(HttpLinkFileException("Could not determine the size of the HTTP file."));
  }
}

uint64_t ExternalFilesCreator::ResolveHttpFileSize(const std::string& url, std::optional<uint64_t> size) const {
  ValidateAdminAccess();
  // This tests presence, not value: a supplied size of 0 is taken as 0 and sends no request.
  return size ? *size : FetchHttpFileSize(url);
}

SingleObjectFileMetadata ExternalFilesCreator::ResolveMetadata(
    const std::optional<SingleObjectFileMetadata>& metadata, const std::string& objectId,
    const std::string& dataStoreName) const {
  // The checksum decides alone. Size 0 with a checksum is returned as given, while size 500 with
  // an empty checksum is dropped and both values come from the HEAD request.
  if (metadata && !metadata->checksum.empty()) {
    return *metadata;
  }
  if (httpObjectStore_ == nullptr) {
    ORVIK_THROW(InvalidArgumentException("A valid size and checksum or object store access is required"));
  }
  // A presigned S3 URL is bound to one HTTP method, so the HEAD request needs a URL signed for it.
  const std::optional<std::string> url = presignedUrlHelper_->GenerateHeadUrl(objectId, dataStoreName);
  if (!url || url->empty()) {
    ORVIK_THROW(InvalidArgumentException(
        "Cannot fetch size and checksum from object store: verify the object ID and data store name are valid"));
  }
  const HeadObjectResult head = HandleObjectStoreErrors(
      "HeadObject", [&] { return AwaitCallInCurrentActor(httpObjectStore_, &HttpObjectStore::HeadObject, *url); });
  // A size alone is not enough, because the checksum becomes part of the stored pointer.
  if (!head.checksum || head.checksum->empty()) {
    ORVIK_THROW(DataStoreObjectAccessException("Failed to retrieve a valid ETag/checksum for the object"));
  }
  return SingleObjectFileMetadata{head.size, *head.checksum};
}

std::optional<SingleObjectPointerWithSize> ExternalFilesCreator::CreateSingleObjectPointer(
    const std::string& objectId, const std::string& dataStoreName,
    const std::optional<SingleObjectFileMetadata>& metadata) const {
  ValidateAdminAccess();
  std::optional<PresignedUrlHelper::PresignedUrlData> data =
      presignedUrlHelper_->GenerateUrl(objectId, dataStoreName);
  // Returning before ResolveMetadata means no HEAD request is sent for an object that has no URL.
  // The caller must test for the empty result, as this case throws nothing.
  if (!data) {
    return std::nullopt;
  }
  const SingleObjectFileMetadata resolved = ResolveMetadata(metadata, objectId, dataStoreName);
  SingleObjectPointerWithSize result;
  // The pointer's field names do not tell what they hold, so this order is the mapping to keep:
  // encrypted URL, encrypted object id, IV. All three come from one GenerateUrl result and belong
  // together, since the encrypted values cannot be read with another IV.
  result.pointer.bytes1 = std::move(data->encryptedUrl);
  result.pointer.bytes2 = std::move(data->encryptedObjectId);
  result.pointer.bytes3 = std::move(data->iv);
  result.pointer.text = resolved.checksum;
  result.pointer.dataStoreId = data->dataStoreId;
  result.size = resolved.size;
  return result;
}

ExternalFileInfo ExternalFilesCreator::GetSingleObjectFileInfo(
    const ObjectLayout::SingleObjectPointer& pointer) const {
  // Decoding needs the key material but not `httpObjectStore_`, so this also works on a creator
  // made without a store.
  ValidateAdminAccess();
  return presignedUrlHelper_->DecodeSingleObjectPointer(pointer);
}
