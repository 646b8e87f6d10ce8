// The native object behind the Python class Connect: the administration of
// the linked kelsum's S3 data stores (records kept by the data-stores
// manager, secrets sealed for the hub and for the administrators, a
// telemetry record of each change) and the external files linked into the
// kelsum through its file-system facade. It knows nothing of the
// interpreter: the binding releases the interpreter lock around every call.
//
// Life: Python holds the wrapper by shared ownership, but not what it works
// through (the data-stores manager and the facade). Their owner detaches the
// wrapper before they go (unlink, stop): the detach waits for the calls
// running on them, and from then on every call raises std::runtime_error
// instead of reaching a freed object.
//
// Threads: any thread, several at once; the members are fixed at
// construction and only the detach guard's state is locked, never across a
// call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/FileId/FileId.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "ConfigManager/CommonConfigKeyHelper.h"
#include "FileSystem/ExternalFiles/DataStore.h"
#include "FileSystem/ExternalFiles/ExternalFilesEntryPoint.h"
#include "FileSystem/Interface/FileSystem.h"
#include "Platform/SecureString.h"
#include "Python/Internal/DetachGuard.h"

class RSACryptoBase;
class RSACryptoHelper;
class TupleKeyStore;

namespace ObjectLayout {
class LayoutKvHelperBase;
}  // namespace ObjectLayout

namespace PythonModule {

class PythonDataStoresManager;

/// A data store as Python sees it; every field starts empty, 0 or false.
struct DataStoreInfoResult {
  std::string name;
  std::string accessKey;
  /// Empty but in the answer of GetDataStore.
  std::string secretKey;
  std::string bucketName;
  std::string region;
  /// With its scheme; empty for the service's default.
  std::string endpoint;
  uint32_t urlExpirationMinutes = 0;
  bool useVirtualAddressing = false;
  /// "S3DataStore".
  std::string kind;
  /// 8-4-4-4-12 lower-case hexadecimal digits.
  std::string keyId;
  /// "no_rekey" or "in_progress".
  std::string rekeyState;
};

/// One page of the files linked to a data store.
struct ListExternalFilesResult {
  /// "/" and the path in the kelsum.
  std::vector<std::string> filePaths;
  /// The inode numbers of the same files.
  std::vector<uint64_t> fileIds;
  bool hasMore = false;
  /// Where the next page starts; empty when there is none.
  std::string cursor;
};

class PythonConnectWrapper {
 public:
  /// None of the pointers is owned; each must outlive the wrapper or its
  /// Detach. Checks in this order, std::runtime_error with the text:
  /// "PythonDataStoresManager is null", "FileSystem is null",
  /// "FileSystemExtended is null", "ExternalFiles is null", "Admin group
  /// crypto is null"; then the hub's public key must be a PEM key.
  PythonConnectWrapper(PythonDataStoresManager* dataStoresManager, FileSystem* fileSystem,
                       FileSystemExtended* fileSystemExtended, ExternalFiles* externalFiles,
                       std::shared_ptr<RSACryptoBase> adminGroupCrypto, const std::string& hubRsaPublicKey,
                       const SecureString& commonConfigKey, NodeId nodeIndex, std::string principalName);
  /// Detach.
  ~PythonConnectWrapper();
  PythonConnectWrapper(const PythonConnectWrapper&) = delete;
  PythonConnectWrapper& operator=(const PythonConnectWrapper&) = delete;

  /// Waits until the calls running have returned; later calls throw
  /// std::runtime_error. A second detach does nothing.
  void Detach();

  // ---- Data stores (administrators only) ---------------------------------------------------------
  /// The endpoint needs "http://" or "https://" (any case) and a host, or is
  /// empty (HTTPS to the service's default): else std::invalid_argument.
  DataStoreInfoResult AddDataStore(const std::string& name, const std::string& accessKey,
                                   const std::string& secretKey, const std::string& bucketName,
                                   const std::string& region, const std::string& endpoint,
                                   uint32_t urlExpirationMinutes, bool useVirtualAddressing);
  void RemoveDataStore(const std::string& name);
  std::vector<DataStoreInfoResult> ListDataStores();
  /// With the secret key; nothing for an unknown name.
  std::optional<DataStoreInfoResult> GetDataStore(const std::string& name);
  /// The new credentials are first tried with a HeadObject of the first
  /// linked file's object, when there is one.
  void RekeyDataStore(const std::string& name, const std::string& newAccessKey, const std::string& newSecretKey);

  // ---- External files ----------------------------------------------------------------------------
  /// The size and checksum spare the object store's HeadObject only
  /// together; a checksum without a size is dropped.
  void LinkFile(const std::string& filePath, const std::string& dataStoreName, const std::string& objectId,
                std::optional<uint64_t> size, const std::string& checksum);
  void LinkHttpFile(const std::string& filePath, const std::string& url, std::optional<uint64_t> size);
  void UpdateHttpFileUrl(const std::string& filePath, const std::string& newUrl, std::optional<uint64_t> size);
  /// Deletes the entry only when it is an external file: anything else
  /// throws std::invalid_argument "Not an external file: " and the path, and
  /// stays.
  void UnlinkFile(const std::string& filePath);
  /// `cursor`: empty, or the cursor of the previous page; std::runtime_error
  /// "Invalid cursor token" for one without "|".
  ListExternalFilesResult ListExternalFiles(const std::string& dataStoreName, uint32_t limit,
                                            const std::string& cursor);
  /// Pages of 1000, no path resolved.
  uint64_t CountExternalFiles(const std::string& dataStoreName);
  /// The kelsum's format holds external files and the feature is switched
  /// on; never throws but for a detached wrapper.
  bool AreDataStoresAvailable();

 private:
  void ValidateAdminAccess() const;
  std::pair<Tuple, Tuple> EncryptSecretKey(const std::string& secretKey) const;
  DataStoreInfoResult ToInfoResult(const DataStoreInfo& info) const;
  void ValidateRekeyCredentials(const std::string& name, const std::string& newAccessKey,
                                const std::string& newSecretKey) const;
  std::string ResolveLinkedFileObjectId(const FileId& file) const;
  /// Never throws: a record that cannot be written is logged.
  void EmitTelemetry(const std::string& operation, const std::vector<TupleElement>& parameters) const;

  PythonDataStoresManager* const dataStoresManager_;
  FileSystem* const fileSystem_;
  FileSystemExtended* const fileSystemExtended_;
  ExternalFiles* const externalFiles_;
  TupleKeyStore* keyStore_ = nullptr;
  const std::shared_ptr<RSACryptoBase> adminGroupCrypto_;
  std::unique_ptr<RSACryptoHelper> serverCrypto_;
  /// Opens the object ids of linked files under the common key.
  Config::CommonConfigKeyHelper commonKey_;
  std::unique_ptr<ObjectLayout::LayoutKvHelperBase> layoutHelper_;
  const NodeId nodeIndex_;
  const std::string principalName_;

  /// Every public call runs inside one of its uses, so that Detach waits.
  Internal::DetachGuard guard_;
};

}  // namespace PythonModule
