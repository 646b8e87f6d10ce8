#include "Python/PythonConnectWrapper.h"

#include <ctime>
#include <future>
#include <stdexcept>
#include <utility>
#include <variant>

#include <boost/uuid/uuid_io.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/TupleElement.h"
#include "Compat/S3/S3Client.h"
#include "Crypto/AESCipher.h"
#include "Crypto/RSACryptoHelper.h"
#include "Crypto/TupleEncryption.h"
#include "FileSystem/ExternalFiles/ExternalFileRecords.h"
#include "FileSystem/ExternalFiles/ExternalFilesUtils.h"
#include "FileSystem/Interface/FileHandleText.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/S3Store/S3ClientFactory.h"
#include "Python/ExceptionTranslation.h"
#include "Python/Internal/ConnectTexts.h"
#include "Python/Internal/NameRefusal.h"
#include "Python/PythonDataStoresManager.h"

namespace PythonModule {

namespace {

constexpr char kDetached[] =
    "This Connect object is no longer usable: its kelsum was unlinked or its daemon stopped";
// Telemetry records of data-store changes: (13, node, operation).
constexpr uint8_t kTelemetryKind = 13;
constexpr uint32_t kCountPageSize = 1000;

const Logger& ConnectLogger() {
  static const Logger logger("PythonConnect");
  return logger;
}

template <typename T>
void Require(const T* pointer, const char* text) {
  if (pointer == nullptr) {
    throw std::runtime_error(text);
  }
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

PythonConnectWrapper::PythonConnectWrapper(PythonDataStoresManager* dataStoresManager, FileSystem* fileSystem,
                                           FileSystemExtended* fileSystemExtended, ExternalFiles* externalFiles,
                                           std::shared_ptr<RSACryptoBase> adminGroupCrypto,
                                           const std::string& hubRsaPublicKey, const SecureString& commonConfigKey,
                                           NodeId nodeIndex, std::string principalName)
    : dataStoresManager_(dataStoresManager),
      fileSystem_(fileSystem),
      fileSystemExtended_(fileSystemExtended),
      externalFiles_(externalFiles),
      adminGroupCrypto_(std::move(adminGroupCrypto)),
      nodeIndex_(nodeIndex),
      principalName_(std::move(principalName)),
      guard_(kDetached) {
  Require(dataStoresManager_, "PythonDataStoresManager is null");
  Require(fileSystem_, "FileSystem is null");
  Require(fileSystemExtended_, "FileSystemExtended is null");
  Require(externalFiles_, "ExternalFiles is null");
  Require(adminGroupCrypto_.get(), "Admin group crypto is null");
  serverCrypto_ = CreateRSACryptoHelperFromPublicKey(hubRsaPublicKey, KelsumVersion::V10);
  commonKey_.SetCommonConfigKey(commonConfigKey);
  layoutHelper_ = ObjectLayout::LayoutKvHelper::Create(KelsumVersion::Unknown);
  keyStore_ = dataStoresManager_->KeyStore();
}

PythonConnectWrapper::~PythonConnectWrapper() { Detach(); }

void PythonConnectWrapper::Detach() { static_cast<void>(guard_.Detach()); }

// ---- Helpers ---------------------------------------------------------------------------------------

void PythonConnectWrapper::ValidateAdminAccess() const {
  if (adminGroupCrypto_ == nullptr) {
    ORVIK_THROW(WrongCredentialsException("Admin privileges required for data store operations"));
  }
}

std::pair<Tuple, Tuple> PythonConnectWrapper::EncryptSecretKey(const std::string& secretKey) const {
  // In the form every client of the kelsum reads: one for the hub, one for
  // the administrators.
  const Tuple plain = ExternalFileRecords::SecretKeyPlainText(secretKey);
  return {EncryptToTuple(*serverCrypto_, plain), EncryptToTuple(*adminGroupCrypto_, plain)};
}

DataStoreInfoResult PythonConnectWrapper::ToInfoResult(const DataStoreInfo& info) const {
  DataStoreInfoResult result;
  result.name = info.name;
  result.keyId = boost::uuids::to_string(info.id);
  switch (info.rekeyState) {
    case DataStoreRekeyState::NoRekey:
      result.rekeyState = "no_rekey";
      break;
    case DataStoreRekeyState::InProgress:
      result.rekeyState = "in_progress";
      break;
    default:
      ORVIK_THROW(DataStoresException("Unknown DataStoreRekeyState: " +
                                      std::to_string(static_cast<unsigned>(info.rekeyState))));
  }
  if (const auto* s3 = std::get_if<S3DataStore>(&info.dataStore)) {
    result.kind = "S3DataStore";
    result.accessKey = s3->accessKeyId;
    result.bucketName = s3->bucketName;
    result.region = s3->region;
    result.urlExpirationMinutes = s3->urlExpirationMinutes;
    result.useVirtualAddressing = s3->useVirtualAddressing;
    if (!s3->endpoint.empty()) {
      result.endpoint = std::string(s3->useHttps == 1 ? "https" : "http") + "://" + s3->endpoint;
    }
  }
  return result;
}

void PythonConnectWrapper::ValidateRekeyCredentials(const std::string& name, const std::string& newAccessKey,
                                                    const std::string& newSecretKey) const {
  const std::optional<DataStoreInfo> info = dataStoresManager_->Get(name);
  if (!info) {
    ORVIK_THROW(DataStoreNotFoundException("Data store with name " + name + " does not exist"));
  }
  const auto* s3 = std::get_if<S3DataStore>(&info->dataStore);
  if (s3 == nullptr) {
    ORVIK_THROW(DataStoresException("Unsupported data store type for: " + name));
  }
  ListLinkedFilesResult page;
  try {
    page = dataStoresManager_->GetLinkedFilesByName(name, 1, std::nullopt);
  } catch (const DataStoreNotFoundException&) {
  }
  if (page.files.empty()) {
    return;
  }
  const std::string objectId = ResolveLinkedFileObjectId(page.files.front());

  ObjectStoreProviderConfig config({});
  config.region = s3->region;
  config.endpoint = s3->endpoint;
  config.useHttps = s3->useHttps == 1;
  config.virtualAddressing = s3->useVirtualAddressing;
  config.accessKeyId = newAccessKey;
  config.secretKey = newSecretKey;
  S3ClientParams params{ConnectLogger(), config, ObjectStoreConcurrency{1, 1}, std::nullopt};
  const std::shared_ptr<Aws::S3::S3Client> client = MakeS3Client(params);
  Aws::S3::Model::HeadObjectRequest request;
  request.SetBucket(s3->bucketName);
  request.SetKey(objectId);
  std::promise<Aws::S3::Model::HeadObjectOutcome> answered;
  std::future<Aws::S3::Model::HeadObjectOutcome> answer = answered.get_future();
  client->HeadObjectAsync(request, [&answered](const Aws::S3::S3Client*, const Aws::S3::Model::HeadObjectRequest&,
                                               Aws::S3::Model::HeadObjectOutcome outcome,
                                               const std::shared_ptr<const Aws::Client::AsyncCallerContext>&) {
    answered.set_value(std::move(outcome));
  });
  const Aws::S3::Model::HeadObjectOutcome outcome = answer.get();
  if (!outcome.IsSuccess()) {
    const Aws::Client::AWSError<Aws::S3::S3Errors>& error = outcome.GetError();
    // A HEAD answer has no body: the status names the refusal then.
    const std::string message = !error.GetMessage().empty() ? error.GetMessage()
                                : !error.GetExceptionName().empty()
                                    ? error.GetExceptionName()
                                    : "HTTP status " + std::to_string(static_cast<int>(error.GetResponseCode()));
    ORVIK_THROW(DataStoresException("Failed to validate credentials: " + message));
  }
}

std::string PythonConnectWrapper::ResolveLinkedFileObjectId(const FileId& file) const {
  const MutableBufferPair range = layoutHelper_->MakeNodeRange(file);
  MetaLayoutInfo info;
  bool found = false;
  for (auto it = keyStore_->GetIterator(
           KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId));
       it->IsValid(); it->MoveNext()) {
    layoutHelper_->FoldLayoutInfo(it->GetKey(), it->GetValue(), info);
    found = true;
  }
  if (!found) {
    ORVIK_THROW(DataStoresException("Failed to read metadata for linked file"));
  }
  const auto* single = std::get_if<ObjectLayout::SingleObjectPointer>(&info.basePointer);
  if (single == nullptr) {
    ORVIK_THROW(DataStoresException("Linked file does not have a single object pointer"));
  }
  if (single->bytes2.size() < AESCipher::kIvSize) {
    ORVIK_THROW(DataStoresException("Linked file does not have a single object pointer"));
  }
  // The object id's IV, then its cipher text under the common key.
  return commonKey_.Decrypt(single->bytes2.substr(AESCipher::kIvSize), single->bytes2.substr(0, AESCipher::kIvSize));
}

void PythonConnectWrapper::EmitTelemetry(const std::string& operation,
                                         const std::vector<TupleElement>& parameters) const {
  try {
    Tuple key;
    key.Append(TupleElement(kTelemetryKind)).Append(TupleElement(static_cast<uint32_t>(nodeIndex_)));
    key.Append(TupleElement(operation));
    Tuple value;
    value.Append(TupleElement(principalName_)).Append(TupleElement(UtcNow()));
    for (const TupleElement& parameter : parameters) {
      value.AppendCompact(parameter);
    }
    dataStoresManager_->PutSingle(key, value);
  } catch (const InternalErrorException& e) {
    ORVIK_LOG_ERROR(ConnectLogger(), "InternalErrorException: " << e.what());
    ORVIK_LOG_DEBUG(ConnectLogger(), CurrentExceptionToString("*** ", ExceptionDetails::Level::Original));
  } catch (...) {
    ORVIK_LOG_DEBUG(ConnectLogger(), CurrentExceptionToString("*** ", ExceptionDetails::Level::Original));
  }
}

// ---- Data stores -----------------------------------------------------------------------------------

DataStoreInfoResult PythonConnectWrapper::AddDataStore(const std::string& name, const std::string& accessKey,
                                                       const std::string& secretKey, const std::string& bucketName,
                                                       const std::string& region, const std::string& endpoint,
                                                       uint32_t urlExpirationMinutes, bool useVirtualAddressing) {
  const auto use = guard_.Enter();
  ValidateAdminAccess();
  const DataStoresLock lock(*dataStoresManager_);
  auto [serverSecret, adminSecret] = EncryptSecretKey(secretKey);
  const Internal::ParsedEndpoint parsed = Internal::ParseEndpoint(endpoint);
  S3DataStore store;
  store.accessKeyId = accessKey;
  store.encryptedSecretKey = std::move(serverSecret);
  store.adminEncryptedSecretKey = std::move(adminSecret);
  store.bucketName = bucketName;
  store.region = region;
  store.endpoint = parsed.host;
  store.urlExpirationMinutes = urlExpirationMinutes;
  store.useHttps = parsed.useHttps ? 1 : 0;
  store.useVirtualAddressing = useVirtualAddressing;
  const DataStoreInfo stored = dataStoresManager_->Add(name, DataStore(std::move(store)));
  EmitTelemetry("AddDataStore", {TupleElement(name), TupleElement(urlExpirationMinutes)});
  return ToInfoResult(stored);
}

void PythonConnectWrapper::RemoveDataStore(const std::string& name) {
  const auto use = guard_.Enter();
  ValidateAdminAccess();
  const DataStoresLock lock(*dataStoresManager_);
  dataStoresManager_->Remove(name);
  EmitTelemetry("RemoveDataStore", {TupleElement(name)});
}

std::vector<DataStoreInfoResult> PythonConnectWrapper::ListDataStores() {
  const auto use = guard_.Enter();
  ValidateAdminAccess();
  std::vector<DataStoreInfoResult> results;
  for (const DataStoreInfo& info : dataStoresManager_->List()) {
    results.push_back(ToInfoResult(info));
  }
  return results;
}

std::optional<DataStoreInfoResult> PythonConnectWrapper::GetDataStore(const std::string& name) {
  const auto use = guard_.Enter();
  ValidateAdminAccess();
  const std::optional<DataStoreInfo> info = dataStoresManager_->Get(name);
  if (!info) {
    return std::nullopt;
  }
  DataStoreInfoResult result = ToInfoResult(*info);
  if (const auto* s3 = std::get_if<S3DataStore>(&info->dataStore)) {
    const Tuple plain = DecryptFromTuple(*adminGroupCrypto_, s3->adminEncryptedSecretKey);
    result.secretKey = ExternalFileRecords::SecretKeyOfPlainText(plain);
  }
  return result;
}

void PythonConnectWrapper::RekeyDataStore(const std::string& name, const std::string& newAccessKey,
                                          const std::string& newSecretKey) {
  const auto use = guard_.Enter();
  ValidateAdminAccess();
  const DataStoresLock lock(*dataStoresManager_);
  ValidateRekeyCredentials(name, newAccessKey, newSecretKey);
  const auto [serverSecret, adminSecret] = EncryptSecretKey(newSecretKey);
  dataStoresManager_->InitializeRekey(name, newAccessKey, serverSecret, adminSecret);
  EmitTelemetry("RekeyDataStore", {TupleElement(name)});
}

// ---- External files --------------------------------------------------------------------------------

void PythonConnectWrapper::LinkFile(const std::string& filePath, const std::string& dataStoreName,
                                    const std::string& objectId, std::optional<uint64_t> size,
                                    const std::string& checksum) {
  const auto use = guard_.Enter();
  std::optional<SingleObjectFileMetadata> hint;
  if (size) {
    hint = SingleObjectFileMetadata{*size, checksum};
  }
  // The program gets no handle of the link: it is given up here. A name the
  // kelsum refuses is refused as a create of it is.
  OnPaths(filePath, nullptr, [&] {
    Internal::NameRefusedAsTheSystemDoes(*fileSystem_, filePath, [&] {
      fileSystem_->Close(externalFiles_->CreateSingleObjectFile(filePath, dataStoreName, objectId, hint));
    });
  });
}

void PythonConnectWrapper::LinkHttpFile(const std::string& filePath, const std::string& url,
                                        std::optional<uint64_t> size) {
  const auto use = guard_.Enter();
  OnPaths(filePath, nullptr, [&] {
    Internal::NameRefusedAsTheSystemDoes(
        *fileSystem_, filePath, [&] { fileSystem_->Close(externalFiles_->CreateHttpFile(filePath, url, size)); });
  });
}

void PythonConnectWrapper::UpdateHttpFileUrl(const std::string& filePath, const std::string& newUrl,
                                             std::optional<uint64_t> size) {
  const auto use = guard_.Enter();
  OnPaths(filePath, nullptr, [&] { externalFiles_->UpdateHttpFileUrl(filePath, newUrl, size); });
}

void PythonConnectWrapper::UnlinkFile(const std::string& filePath) {
  const auto use = guard_.Enter();
  OnPaths(filePath, nullptr, [&] {
    // Only links go: an ordinary file or a directory named by mistake stays.
    if (!fileSystemExtended_->IsExternalFile(filePath, kLiveFileSystemSnapshotId)) {
      // Nothing there at all is a missing path, as a delete of it says.
      if (!fileSystem_->FileExists(filePath) && !fileSystem_->DirExists(filePath)) {
        ORVIK_THROW(InvalidPathException("The path is invalid."), filePath);
      }
      throw std::invalid_argument("Not an external file: " + filePath);
    }
    static_cast<void>(fileSystem_->Delete(filePath));
  });
}

ListExternalFilesResult PythonConnectWrapper::ListExternalFiles(const std::string& dataStoreName, uint32_t limit,
                                                                const std::string& cursor) {
  const auto use = guard_.Enter();
  ValidateAdminAccess();
  const std::optional<CursorState> from = Internal::ParseCursorToken(cursor);
  const ListLinkedFilesResult page = dataStoresManager_->GetLinkedFilesByName(dataStoreName, limit, from);
  ListExternalFilesResult result;
  result.hasMore = page.cursor.has_value();
  if (page.cursor) {
    result.cursor = Internal::CursorToken(*page.cursor);
  }
  for (const FileId& file : page.files) {
    result.filePaths.push_back("/" + fileSystemExtended_->GetEntryPath(file, kLiveFileSystemSnapshotId).string());
    result.fileIds.push_back(file.ToInode());
  }
  return result;
}

uint64_t PythonConnectWrapper::CountExternalFiles(const std::string& dataStoreName) {
  const auto use = guard_.Enter();
  ValidateAdminAccess();
  uint64_t count = 0;
  std::optional<CursorState> cursor;
  do {
    const ListLinkedFilesResult page =
        dataStoresManager_->GetLinkedFilesByName(dataStoreName, kCountPageSize, cursor);
    count += page.files.size();
    cursor = page.cursor;
  } while (cursor);
  return count;
}

bool PythonConnectWrapper::AreDataStoresAvailable() {
  const auto use = guard_.Enter();
  try {
    ExternalFilesUtils::ValidateExternalFilesSupported();
  } catch (...) {
    return false;
  }
  try {
    return dataStoresManager_->IsExternalFilesEnabled();
  } catch (...) {
    return false;
  }
}

}  // namespace PythonModule
