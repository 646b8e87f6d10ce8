// A data store: an S3 bucket registered with a kelsum under a unique name,
// with the credentials and connection settings that presigned URLs of its
// objects are signed with; and the records the data-store manager hands out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/FileId/FileId.h"
#include "Common/Tuple/Tuple.h"

struct S3DataStore {
  std::string accessKeyId;
  /// The secret key as the caller encrypted it for itself; kept unchanged.
  Tuple encryptedSecretKey;
  /// The secret key encrypted for the kelsum's administrator; what presigned
  /// URLs are signed with once decrypted.
  Tuple adminEncryptedSecretKey;
  std::string bucketName;
  std::string region;
  /// Host and optional port, without a scheme.
  std::string endpoint;
  /// The lifetime of presigned URLs, 4320 to 10080.
  uint32_t urlExpirationMinutes = 10080;
  /// 1: the endpoint is reached over TLS; any other value without.
  uint8_t useHttps = 1;
  bool useVirtualAddressing = false;
};

/// The alternative's index is the stored kind (0 S3).
using DataStore = std::variant<S3DataStore>;

enum class DataStoreRekeyState : uint8_t { NoRekey = 0, InProgress = 1 };

struct DataStoreInfo {
  std::string name;
  /// The id of the current credential generation; each re-key draws a new
  /// one.
  boost::uuids::uuid id{};
  DataStoreRekeyState rekeyState = DataStoreRekeyState::NoRekey;
  DataStore dataStore;
};

/// One credential generation of a data store; a pointer made before a
/// re-key names the generation it was signed with.
struct DataStoreKeyId {
  boost::uuids::uuid id{};
  std::optional<std::string> name;
};

struct RekeyEntryKey {
  /// The replaced generation.
  boost::uuids::uuid id{};
  std::string name;
};

struct RekeyEntry {
  boost::uuids::uuid id{};
  std::string name;
  /// 0 while the re-key is pending.
  int64_t completedAtMs = 0;
};

/// Where a listing of linked files goes on: the last key it returned.
struct CursorState {
  Tuple lastKey;
};

struct ListLinkedFilesResult {
  std::vector<FileId> files;
  /// Absent when the listing is complete.
  std::optional<CursorState> cursor;
};
