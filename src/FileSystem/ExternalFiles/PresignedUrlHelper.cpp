/*
 * Signs S3 URLs for objects in named data stores and converts between plain values and the
 * encrypted fields of a stored pointer. Each signing call gets a generator from a cache keyed by
 * data-store id, which on a miss looks up the data store, checks its id and builds the generator
 * from its settings. Creating a URL starts from a name and resolves the id; refreshing one starts
 * from the id in the pointer and resolves the name.
 */
#include "FileSystem/ExternalFiles/PresignedUrlHelper.h"

#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ConfigManager/CommonConfigKeyHelper.h"
#include "Crypto/AESCipher.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "ObjectStore/S3Store/S3PresignedUrlGenerator.h"

// Only the logger's address is kept, and it is also handed to the generators, so the logger must
// outlive the helper.
PresignedUrlHelper::PresignedUrlHelper(const Logger& logger,
                                       std::unique_ptr<Config::CommonConfigKeyHelper> keyHelper,
                                       std::unique_ptr<DataStoresManager> dataStores,
                                       SecretKeyProvider secretKeyProvider)
    : logger_(&logger),
      keyHelper_(std::move(keyHelper)),
      secretKeyProvider_(std::move(secretKeyProvider)),
      dataStores_(std::move(dataStores)) {}

// Defined here because the header only forward-declares types held by unique_ptr, and destroying
// those needs the complete types.
PresignedUrlHelper::~PresignedUrlHelper() = default;

void PresignedUrlHelper::RequireEncryption() const {
  if (!keyHelper_->IsEncryptionEnabled()) {
    ORVIK_THROW(InvalidStateException(
        "The common config key is empty: links of single-object files cannot be stored encrypted"));
  }
}

boost::uuids::uuid PresignedUrlHelper::RequireId(const std::string& name) const {
  const std::optional<boost::uuids::uuid> id = dataStores_->GetId(name);
  if (!id) {
    ORVIK_THROW(DataStoreNotFoundException("Data store with name " + name + " does not exist"));
  }
  return *id;
}

std::string PresignedUrlHelper::EncryptField(const std::string& plain, std::string* iv) const {
  return keyHelper_->Encrypt(plain, iv);
}

std::optional<PresignedUrlHelper::PresignedUrlData> PresignedUrlHelper::GenerateUrl(const std::string& objectId,
                                                                                    const std::string& name) {
  // An unknown name is reported before a missing key, and both checks come before any signing.
  const boost::uuids::uuid id = RequireId(name);
  RequireEncryption();
  const std::shared_ptr<GeneratorInfo> entry = GetGenerator(DataStoreKeyId{id, name});
  if (!entry) {
    ORVIK_LOG_DEBUG(*logger_, "Failed to get generator for data store: " << name);
    return std::nullopt;
  }
  const std::string url = entry->generator->GenerateGetUrl(objectId, entry->expirySeconds);
  PresignedUrlData data;
  data.dataStoreId = id;
  // The URL's IV travels in a field of its own, while the object id's IV is put in front of its
  // cipher text below.
  data.encryptedUrl = EncryptField(url, &data.iv);
  std::string objectIv;
  const std::string objectCipher = EncryptField(objectId, &objectIv);
  data.encryptedObjectId = objectIv + objectCipher;
  return data;
}

std::optional<std::string> PresignedUrlHelper::GenerateHeadUrl(const std::string& objectId,
                                                               const std::string& name) {
  // No key check here: the URL goes back to the caller in plain form and nothing is encrypted.
  const boost::uuids::uuid id = RequireId(name);
  const std::shared_ptr<GeneratorInfo> entry = GetGenerator(DataStoreKeyId{id, name});
  if (!entry) {
    return std::nullopt;
  }
  return entry->generator->GenerateHeadUrl(objectId, entry->expirySeconds);
}

ExternalFileInfo PresignedUrlHelper::DecodeSingleObjectPointer(
    const ObjectLayout::SingleObjectPointer& pointer) const {
  RequireEncryption();
  // Without this check a field shorter than the IV would make the first substr throw
  // std::out_of_range. A field of exactly the IV's length passes and yields an empty cipher text.
  ORVIK_KV_PARSE_CHECK(pointer.bytes2.size() >= AESCipher::kIvSize, "PresignedUrlHelper::DecodeSingleObjectPointer",
                       "object id shorter than its IV");
  ExternalFileInfo info;
  info.objectId =
      keyHelper_->Decrypt(pointer.bytes2.substr(AESCipher::kIvSize), pointer.bytes2.substr(0, AESCipher::kIvSize));
  info.url = keyHelper_->Decrypt(pointer.bytes1, pointer.bytes3);
  info.dataStoreName = dataStores_->GetNameById(pointer.dataStoreId);
  return info;
}

std::optional<PresignedUrlHelper::RefreshedUrl> PresignedUrlHelper::RefreshUrl(
    const ObjectLayout::SingleObjectPointer& pointer) {
  RequireEncryption();
  // The pointer holds no name, so the lookup has to find it from the id.
  const std::shared_ptr<GeneratorInfo> entry = GetGenerator(DataStoreKeyId{pointer.dataStoreId, std::nullopt});
  if (!entry) {
    return std::nullopt;
  }
  // Decoded only once a generator is there, so a pointer without one costs no decryption. Only the
  // object id is used from the result; the old URL is replaced.
  const ExternalFileInfo info = DecodeSingleObjectPointer(pointer);
  RefreshedUrl refreshed;
  refreshed.expirySeconds = entry->expirySeconds;
  refreshed.encryptedUrl =
      EncryptField(entry->generator->GenerateGetUrl(info.objectId, entry->expirySeconds), &refreshed.iv);
  return refreshed;
}

std::shared_ptr<PresignedUrlHelper::GeneratorInfo> PresignedUrlHelper::GetGenerator(const DataStoreKeyId& key) {
  // A hit does not ask the data stores again: settings and expiry stay those read when the
  // generator was built. The name in the key plays no part in the match.
  if (const auto found = generators_.find(key.id); found != generators_.end()) {
    return found->second;
  }
  std::shared_ptr<GeneratorInfo> entry = CreateGenerator(key);
  // A failure is not cached, so the next call for this id tries again.
  if (entry) {
    generators_.emplace(key.id, entry);
  }
  return entry;
}

std::shared_ptr<PresignedUrlHelper::GeneratorInfo> PresignedUrlHelper::CreateGenerator(
    const DataStoreKeyId& key) const {
  const std::optional<DataStore> dataStore = GetDataStore(key);
  if (!dataStore) {
    ORVIK_LOG_DEBUG(*logger_, "Missing data store with id: " << boost::uuids::to_string(key.id));
    return nullptr;
  }
  // Only the S3 alternative of the variant can be signed for; get_if gives null for another one.
  const auto* s3 = std::get_if<S3DataStore>(&*dataStore);
  if (s3 == nullptr) {
    ORVIK_LOG_ERROR(*logger_, "Unexpected data store type for an id: " << boost::uuids::to_string(key.id));
    return nullptr;
  }
  auto entry = std::make_shared<GeneratorInfo>();
  entry->generator = CreateS3Generator(*s3);
  // Minutes become seconds, 15 giving 900; the cast comes first so that the product is computed in
  // 64 bits.
  entry->expirySeconds = static_cast<int64_t>(s3->urlExpirationMinutes) * 60;
  ORVIK_LOG_DEBUG(*logger_, "Created S3PresignedUrlGenerator for " << boost::uuids::to_string(key.id));
  return entry;
}

std::optional<DataStore> PresignedUrlHelper::GetDataStore(const DataStoreKeyId& key) const {
  // A name given by the caller saves the lookup by id; without either, the id has no data store.
  const std::optional<std::string> name = key.name ? key.name : dataStores_->GetNameById(key.id);
  if (!name) {
    ORVIK_LOG_DEBUG(*logger_, "Missing data store name for an id: " << boost::uuids::to_string(key.id));
    return std::nullopt;
  }
  std::optional<DataStoreInfo> info = dataStores_->Get(*name);
  if (!info) {
    return std::nullopt;
  }
  // A generation the data store no longer has must not be signed with the
  // current credentials: its generator would be cached under the old id.
  if (info->id != key.id) {
    ORVIK_LOG_DEBUG(*logger_, "Data store " << *name << " no longer has the id " << boost::uuids::to_string(key.id));
    return std::nullopt;
  }
  return std::move(info->dataStore);
}

std::unique_ptr<PresignedUrlGenerator> PresignedUrlHelper::CreateS3Generator(const S3DataStore& dataStore) const {
  ObjectStoreProviderConfig config({});
  config.region = dataStore.region;
  config.endpoint = dataStore.endpoint;
  // Only the value 1 turns HTTPS on.
  config.useHttps = dataStore.useHttps == 1;
  config.virtualAddressing = dataStore.useVirtualAddressing;
  config.accessKeyId = dataStore.accessKeyId;
  // The secret key is asked of the provider once per generator built, not once per URL.
  config.secretKey = secretKeyProvider_(dataStore);
  return std::make_unique<S3PresignedUrlGenerator>(dataStore.bucketName, config, *logger_);
}
