// Time-limited presigned S3 URLs of objects in a kelsum's data stores: a HEAD
// URL to learn an object's size and ETag, a GET URL that a single-object
// file keeps encrypted in its layout, and the plain object id, URL and
// data-store name behind a stored pointer.
//
// The stored URL and object id are encrypted under the kelsum's common
// configuration key (AES in counter mode, no tag): each field under an IV of
// its own and every encryption under a fresh one, since two texts under one
// IV give away the XOR of their plain texts. A kelsum whose common key is
// empty cannot hold single-object files: the signed URL would be stored in
// clear. The pointer's `bytes3` is the URL's IV (the block reader decrypts
// the URL with it); `bytes2` is the object id's IV followed by its cipher
// text.
//
// One generator is built per credential generation (data-store id) on first
// use and kept for the helper's lifetime; a generation whose id is no longer
// the data store's current one gets none. Belongs to the external-files
// creator and is called from the file-system actor, one call at a time: no
// lock. The URLs carry their signature and are never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid.hpp>

#include "Common/Logging/Logger.h"
#include "FileSystem/ExternalFiles/DataStore.h"
#include "FileSystem/ExternalFiles/DataStoresManager.h"
#include "ObjectLayout/Pointers.h"

class PresignedUrlGenerator;

namespace Config {
class CommonConfigKeyHelper;
}

/// What a single-object file's description tells.
struct ExternalFileInfo {
  std::string objectId;
  /// The presigned GET URL as stored.
  std::string url;
  /// Absent when no data store has the stored id any more.
  std::optional<std::string> dataStoreName;
};

class PresignedUrlHelper {
 public:
  /// The plain secret key of a data store, to sign with.
  using SecretKeyProvider = std::function<std::string(const S3DataStore&)>;

  struct PresignedUrlData {
    std::string encryptedUrl;
    /// The object id's IV followed by its cipher text.
    std::string encryptedObjectId;
    /// The URL's IV.
    std::string iv;
    boost::uuids::uuid dataStoreId{};
  };

  struct RefreshedUrl {
    std::string encryptedUrl;
    /// The new URL's IV, to be stored with it.
    std::string iv;
    int64_t expirySeconds = 0;
  };

  struct GeneratorInfo {
    std::unique_ptr<PresignedUrlGenerator> generator;
    int64_t expirySeconds = 0;
  };

  PresignedUrlHelper(const Logger& logger, std::unique_ptr<Config::CommonConfigKeyHelper> keyHelper,
                     std::unique_ptr<DataStoresManager> dataStores, SecretKeyProvider secretKeyProvider);
  ~PresignedUrlHelper();

  PresignedUrlHelper(const PresignedUrlHelper&) = delete;
  PresignedUrlHelper& operator=(const PresignedUrlHelper&) = delete;

  /// DataStoreNotFoundException for an unknown name; nothing when no
  /// generator can be made. InvalidStateException when the common key is
  /// missing or empty.
  std::optional<PresignedUrlData> GenerateUrl(const std::string& objectId, const std::string& name);
  /// The same checks of the name; the URL unencrypted.
  std::optional<std::string> GenerateHeadUrl(const std::string& objectId, const std::string& name);
  /// InvalidStateException when the common key is missing or empty;
  /// KeyValueParseException for an object id field too short to hold its
  /// IV.
  ExternalFileInfo DecodeSingleObjectPointer(const ObjectLayout::SingleObjectPointer& pointer) const;
  /// A new GET URL for the pointer's object under a fresh IV; nothing when
  /// the pointer's generation has no generator.
  std::optional<RefreshedUrl> RefreshUrl(const ObjectLayout::SingleObjectPointer& pointer);

  const DataStoresManager& DataStores() const { return *dataStores_; }

 private:
  struct UuidHash {
    size_t operator()(const boost::uuids::uuid& id) const { return boost::hash_range(id.begin(), id.end()); }
  };

  std::shared_ptr<GeneratorInfo> GetGenerator(const DataStoreKeyId& key);
  std::shared_ptr<GeneratorInfo> CreateGenerator(const DataStoreKeyId& key) const;
  std::optional<DataStore> GetDataStore(const DataStoreKeyId& key) const;
  std::unique_ptr<PresignedUrlGenerator> CreateS3Generator(const S3DataStore& dataStore) const;
  void RequireEncryption() const;
  boost::uuids::uuid RequireId(const std::string& name) const;
  std::string EncryptField(const std::string& plain, std::string* iv) const;

  const Logger* logger_;
  std::unique_ptr<Config::CommonConfigKeyHelper> keyHelper_;
  SecretKeyProvider secretKeyProvider_;
  std::unordered_map<boost::uuids::uuid, std::shared_ptr<GeneratorInfo>, UuidHash> generators_;
  std::unique_ptr<DataStoresManager> dataStores_;
};
