#include "ObjectStore/S3Store/S3Store.h"

#include <chrono>
#include <exception>
#include <sstream>

#include "Actors/ActorHost.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/SensitiveText.h"
#include "Common/Utils/Utf8.h"
#include "DevSupport/DebugPointManager.h"
#include "ObjectStore/Common/OperationFrame.h"
#include "ObjectStore/ReadOnlyStore/ReadOnlyObjectStore.h"
#include "ObjectStore/S3Store/S3ClientFactory.h"

namespace {

using Aws::S3::S3Errors;

// The trace events of the four object operations are numbered together.
std::atomic<uint64_t> g_traceEvents{0};

Aws::S3::Model::StorageClass ToAwsStorageClass(StorageClass storageClass) {
  return storageClass == StorageClass::IntelligentTiering ? Aws::S3::Model::StorageClass::INTELLIGENT_TIERING
                                                          : Aws::S3::Model::StorageClass::STANDARD;
}

std::string DescribeS3Error(const S3StoreErrorException& e) {
  const Aws::S3::S3Error& error = e.GetError();
  std::ostringstream text;
  text << "S3 error: " << S3ErrorTypeToString(error.GetErrorType()) << "! Details: exceptionName == \""
       << error.GetExceptionName() << "\"; message == \"" << error.GetMessage()
       << "\"; shouldRetry: " << (error.ShouldRetry() ? "True" : "False");
  if (error.GetErrorType() != S3Errors::NETWORK_CONNECTION) {
    text << "; httpCode: " << static_cast<int>(error.GetResponseCode()) << "; responseHeaders: ";
    for (const auto& [name, value] : error.GetResponseHeaders()) {
      text << "    '" << name << "' == '" << value << "'";
    }
  }
  return text.str();
}

std::string FirstSegment(const std::string& key) {
  const size_t slash = key.find('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

bool AreEqual(const ObjectStoreProviderConfig& a, const ObjectStoreProviderConfig& b) {
  return a.provider == b.provider && a.region == b.region && a.endpoint == b.endpoint &&
         a.accessKeyId == b.accessKeyId && a.secretKey == b.secretKey && a.proxy == b.proxy &&
         a.useHttps == b.useHttps && a.locationConstraint == b.locationConstraint &&
         a.virtualAddressing == b.virtualAddressing;
}

bool HalfGiven(const ObjectStoreProviderConfig& config) {
  return config.accessKeyId.empty() != config.secretKey.empty();
}

}  // namespace

S3Store::S3Store(const ObjectStoreProviderConfig& providerConfig, const ObjectStoreConcurrency& concurrency,
                 StorageClass storageClass, const std::optional<RemoteCacheConfiguration>& remoteCacheConfig,
                 S3StoreTimings timings)
    : tracer_(&EventTracerManager::Instance().GetTracer("s3store")),
      providerConfig_(providerConfig),
      concurrency_(concurrency),
      storageClass_(storageClass),
      remoteCacheConfig_(remoteCacheConfig),
      resetFlag_(std::make_shared<std::atomic<bool>>(false)),
      timings_(timings) {}

S3Store::~S3Store() {
  resetFlag_.reset();
  client_.reset();
}

const Logger& S3Store::Log() const { return GetHost()->GetLogger(); }

void S3Store::OnStart() {
  CallableActor::OnStart();
  CreateClient();
}

void S3Store::OnStop() {
  client_.reset();
  CallableActor::OnStop();
}

void S3Store::CreateClient() {
  resetFlag_ = std::make_shared<std::atomic<bool>>(false);
  ORVIK_LOG_INFO(Log(), "Using access key: " << MaskSensitiveText(providerConfig_.accessKeyId));
  if (HalfGiven(providerConfig_)) {
    return;
  }
  client_ = MakeS3Client(S3ClientParams{Log(), providerConfig_, concurrency_, remoteCacheConfig_,
                                        timings_.requestTimeoutMs, timings_.connectTimeoutMs});
}

std::shared_ptr<Aws::S3::S3Client> S3Store::Client(const char* operation) const {
  if (client_ == nullptr) {
    ORVIK_THROW(ObjectStoreAuthException(std::string(operation) +
                                         ": S3Store has no client; the access key id and the secret key must be "
                                         "given together"));
  }
  return client_;
}

// -- Configuration ---------------------------------------------------------------

void S3Store::Reconfigure(const ConnectionParams& params) {
  ORVIK_LOG_NOTICE(Log(), "Reconfiguring S3Store");
  ObjectStoreProviderConfig config(params);
  if (AreEqual(config, providerConfig_)) {
    return;
  }
  // Half a key pair would build no client and leave the old one, with the
  // old credentials, in use under the new configuration.
  if (HalfGiven(config)) {
    ORVIK_LOG_WARNING(Log(),
                      "S3Store reconfiguration refused: the access key id and the secret key must be given "
                      "together");
    ORVIK_THROW(InvalidArgumentException(
        "S3Store reconfiguration refused: the access key id and the secret key must be given together"));
  }
  providerConfig_ = std::move(config);
  CreateClient();
  ORVIK_LOG_NOTICE(Log(), "S3Store reconfigured.");
}

void S3Store::SetConcurrency(const ObjectStoreConcurrency& concurrency) {
  if (concurrency == concurrency_) {
    return;
  }
  concurrency_ = concurrency;
  CreateClient();
}

void S3Store::ResetConnections() {
  ORVIK_LOG_NOTICE(Log(), "Resetting S3 client connections");
  resetFlag_->exchange(true);
  CreateClient();
}

void S3Store::ChangedRemoteCacheConfiguration(const std::optional<RemoteCacheConfiguration>& configuration) {
  if (configuration == remoteCacheConfig_) {
    return;
  }
  ORVIK_LOG_INFO(Log(), (configuration.has_value() ? "Enabling RemoteCache" : "Disabling RemoteCache"));
  remoteCacheConfig_ = configuration;
  CreateClient();
}

ObjectStoreConfig::ConnectionParams S3Store::GetConnectionParams() const {
  const ObjectStoreProviderConfig& c = providerConfig_;
  ConnectionParams params = {
      {"accessKeyId", c.accessKeyId},
      {"secretKey", c.secretKey},
      {"serverAccessKeyId", c.accessKeyId},
      {"serverSecretKey", c.secretKey},
      {"provider", c.provider},
      {"region", c.region},
      {"protocol", c.useHttps ? "https" : "http"},
      {"endpoint", !c.endpoint.empty() ? c.endpoint : Aws::S3::S3Endpoint::ForRegion(c.region, false, false)}};
  if (c.locationConstraint) {
    params.emplace_back("locationConstraint", "true");
  }
  if (c.virtualAddressing) {
    params.emplace_back("virtualAddressing", "true");
  }
  if (!c.proxy.host.empty()) {
    params.emplace_back("proxy", c.proxy.GetUri());
  }
  return params;
}

// -- Object operations -----------------------------------------------------------

ObjectStore::Type S3Store::GetType() const { return Type::S3; }

std::string S3Store::ConstructBucketName(std::string prefix, std::string kelsumId) const {
  return BucketNameHelper::ConstructBucketName(std::move(prefix), std::move(kelsumId));
}

ObjectInfo S3Store::HeadObject(const std::string& bucket, const std::string& key) {
  ORVIK_PROFILE_FUNCTION();
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "HeadObject", calls, [&] { return bucket + ", " + key; });
  frame.Trace(tracer_, g_traceEvents, key);
  ORVIK_DEBUG_POINT("ObjectStore.HeadObject");
  std::unique_ptr<S3StoreErrorException> caught;
  try {
    const auto client = Client("HeadObject");
    const ResetFlag flag = resetFlag_;
    return S3LowLevelHelper::HeadObjectAsync(*client, bucket, key, GetSelf(), flag)->Get(*this);
  } catch (const S3StoreErrorException& e) {
    if (ORVIK_DEBUG_CONDITION("HeadObject.NotFoundToForbidden")) {
      Aws::S3::S3Error forbidden(S3Errors::ACCESS_DENIED, "", "", false);
      forbidden.SetResponseCode(Aws::Http::HttpResponseCode::FORBIDDEN);
      caught = std::make_unique<S3StoreErrorException>(forbidden);
    } else {
      caught = std::make_unique<S3StoreErrorException>(e);
    }
  }
  AwaitHandleS3GetException(*caught, "HeadObject", bucket, key);
}

MemRange S3Store::GetObject(const std::string& bucket, const std::string& key, BasicMutableBuffer* buffer,
                            uint64_t offset, GetObjectOptions options) {
  ORVIK_PROFILE_FUNCTION();
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "GetObject", calls, [&] {
    return bucket + ", " + key + ", " + std::to_string(offset) + ", " + std::to_string(buffer->Size());
  });
  frame.Trace(tracer_, g_traceEvents, key, offset, buffer->Size());
  ORVIK_DEBUG_POINT("ObjectStore.GetObject");
  // A range of no bytes cannot be asked for: an empty buffer reads nothing.
  if (buffer->Size() == 0) {
    return MemRange(buffer->Data(), 0);
  }
  std::unique_ptr<S3StoreErrorException> caught;
  try {
    const auto client = Client("GetObject");
    const ResetFlag flag = resetFlag_;
    return S3LowLevelHelper::GetObjectAsync(*client, bucket, key, buffer, offset, GetSelf(), options.cacheHit, flag)
        ->Get(*this);
  } catch (const S3StoreErrorException& e) {
    caught = std::make_unique<S3StoreErrorException>(e);
  }
  AwaitHandleS3GetException(*caught, "GetObject", bucket, key);
}

void S3Store::PutObject(const std::string& bucket, const std::string& key, MemRange data,
                        ObjectStoreRetryStrategy /*strategy*/) {
  ORVIK_PROFILE_FUNCTION();
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "PutObject", calls, [&] { return bucket + ", " + key; });
  frame.Trace(tracer_, g_traceEvents, key, data.Size());
  ORVIK_DEBUG_POINT("ObjectStore.PutObject");
  try {
    const auto client = Client("PutObject");
    const ResetFlag flag = resetFlag_;
    S3LowLevelHelper::PutObjectAsync(*client, bucket, key, data, ToAwsStorageClass(storageClass_), GetSelf(), flag)
        ->Get(*this);
  } catch (const S3StoreErrorException& e) {
    HandleS3PutException(e, "PutObject", key, bucket);
  }
}

void S3Store::DeleteObject(const std::string& bucket, const std::string& key) {
  ORVIK_PROFILE_FUNCTION();
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "DeleteObject", calls, [&] { return bucket + ", " + key; });
  frame.Trace(tracer_, g_traceEvents, key);
  ORVIK_DEBUG_POINT("ObjectStore.DeleteObject");
  try {
    const auto client = Client("DeleteObject");
    const ResetFlag flag = resetFlag_;
    S3LowLevelHelper::DeleteObjectAsync(*client, bucket, key, GetSelf(), flag)->Get(*this);
  } catch (const S3StoreErrorException& e) {
    HandleS3PutException(e, "DeleteObject", key, bucket);
  }
}

std::vector<ObjectInfo> S3Store::ListObjects(const std::string& bucket, const std::string& prefix,
                                             ListObjectsContext* context) {
  ORVIK_PROFILE_FUNCTION();
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "ListObjects", calls, [&] { return bucket + ", " + prefix; });
  ORVIK_DEBUG_POINT("ObjectStore.ListObjects");
  try {
    const auto client = Client("ListObjects");
    const ResetFlag flag = resetFlag_;
    std::vector<ObjectInfo> page =
        S3LowLevelHelper::ListObjectsAsync(*client, bucket, prefix, context, GetSelf(), flag)->Get(*this);
    const std::string marker = MakeBucketMarkerKey(prefix);
    std::erase_if(page, [&marker](const ObjectInfo& info) { return info.key == marker; });
    return page;
  } catch (const S3StoreErrorException& e) {
    HandleS3Exception(e, "ListObjects", bucket);
  }
}

// -- Bucket operations -----------------------------------------------------------

bool S3Store::BucketExists(const std::string& bucket, const std::string& objectPrefix) {
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "BucketExists", calls, [&] { return bucket; });
  ORVIK_DEBUG_POINT("ObjectStore.BucketExists");
  const std::string marker = MakeBucketMarkerKey(objectPrefix);
  const auto client = Client("BucketExists");
  try {
    S3LowLevelHelper::HeadObjectAsync(*client, bucket, marker, GetSelf(), nullptr)->Get(*this);
    return true;
  } catch (const S3StoreErrorException&) {
  }
  try {
    if (readOnly_) {
      // Read-only access never changes the kelsum's storage: the bucket is
      // looked at, not claimed.
      ListObjectsContext context;
      S3LowLevelHelper::ListObjectsAsync(*client, bucket, marker, &context, GetSelf(), nullptr)->Get(*this);
    } else {
      S3LowLevelHelper::PutObjectAsync(*client, bucket, marker, MemRange(), ToAwsStorageClass(storageClass_),
                                       GetSelf(), nullptr)
          ->Get(*this);
    }
    return true;
  } catch (const S3StoreErrorException& e) {
    const S3Errors type = e.GetError().GetErrorType();
    if (type == S3Errors::NO_SUCH_BUCKET || type == S3Errors::RESOURCE_NOT_FOUND) {
      return false;
    }
    HandleS3Exception(e, "BucketExists", bucket);
  }
}

void S3Store::CreateBucket(const std::string& bucket, const std::string& objectPrefix) {
  ORVIK_PROFILE_FUNCTION();
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "CreateBucket", calls, [&] { return bucket; });
  if (BucketExists(bucket, objectPrefix)) {
    return;
  }
  try {
    const auto client = Client("CreateBucket");
    S3LowLevelHelper::CreateBucketAsync(*client, providerConfig_.provider, providerConfig_.locationConstraint,
                                        providerConfig_.region, bucket, GetSelf())
        ->Get(*this);
  } catch (const S3StoreErrorException& e) {
    HandleS3Exception(e, "CreateBucket", bucket);
  }
  WaitForOperation([&] { return BucketExists(bucket, objectPrefix); });
}

void S3Store::DeleteBucket(const std::string& bucket, const std::string& objectPrefix) {
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "DeleteBucket", calls, [&] { return bucket; });
  DeleteObject(bucket, MakeBucketMarkerKey(objectPrefix));
  try {
    const auto client = Client("DeleteBucket");
    S3LowLevelHelper::DeleteBucketAsync(*client, bucket, GetSelf())->Get(*this);
  } catch (const S3StoreErrorException& e) {
    if (Utf8ToLower(e.GetError().GetExceptionName()) == "bucketnotempty") {
      ORVIK_THROW(BucketNotEmptyException("Bucket is not empty!", 1));
    }
    HandleS3Exception(e, "DeleteBucket", bucket);
  }
}

void S3Store::EmptyBucket(const std::string& bucket) {
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "EmptyBucket", calls, [&] { return bucket; });
  ListObjectsContext context;
  do {
    for (const ObjectInfo& object : ListObjects(bucket, "", &context)) {
      DeleteObject(bucket, object.key);
    }
  } while (context.truncated);
  WaitForBucketToEmpty(bucket);
}

bool S3Store::WaitForOperation(const std::function<bool()>& condition) {
  uint32_t evaluations = 0;
  uint32_t falseInARow = 0;
  while (!condition()) {
    ++evaluations;
    if (++falseInARow == 10) {
      falseInARow = 0;
      ORVIK_LOG_WARNING(Log(), "Timeout in S3Store::WaitForOperation: waited "
                                   << 10
                                   << " times for the operation to finish, "
                                      "but it's still going...");
    }
    // Unbounded, a service that never catches up would hold the call (and
    // whoever awaits it) for ever.
    if (evaluations >= timings_.maxEvaluations) {
      ORVIK_THROW(ObjectStoreException("S3Store::WaitForOperation: the operation did not finish after " +
                                           std::to_string(evaluations) + " checks.",
                                       1));
    }
    AwaitDelay(timings_.pauseMs);
  }
  return true;
}

void S3Store::WaitForBucketToEmpty(const std::string& bucket) {
  WaitForOperation([&] { return ListObjects(bucket, "", nullptr).empty(); });
}

// -- Error handling --------------------------------------------------------------

std::string S3Store::TryHandleCommonException(const S3StoreErrorException& e, const std::string& operation,
                                              const std::string& name) const {
  const std::string description = DescribeS3Error(e);
  ORVIK_LOG_DEBUG(Log(), operation << " for " << name << " throws an exception. Details: " << description);
  const Aws::S3::S3Error& error = e.GetError();
  const std::string& exceptionName = error.GetExceptionName();
  if (error.GetErrorType() == S3Errors::ACCESS_DENIED || error.GetErrorType() == S3Errors::INVALID_ACCESS_KEY_ID ||
      exceptionName == "InvalidAccessKeyId" || exceptionName == "InvalidAccessKeyID" ||
      exceptionName == "SignatureDoesNotMatch") {
    ORVIK_THROW(ObjectStoreAuthException(description, 1), operation, name);
  }
  return description;
}

void S3Store::HandleS3Exception(const S3StoreErrorException& e, const std::string& operation,
                                const std::string& name) const {
  const std::string description = TryHandleCommonException(e, operation, name);
  ORVIK_THROW(S3StoreErrorException(e.GetError()), description, operation, name);
}

void S3Store::HandleS3PutException(const S3StoreErrorException& e, const std::string& operation,
                                   const std::string& key, const std::string& bucket) const {
  const std::string description = TryHandleCommonException(e, operation, key);
  if (e.GetError().GetErrorType() == S3Errors::NO_SUCH_BUCKET) {
    ORVIK_THROW(BucketNotFoundException(), bucket, description);
  }
  ORVIK_THROW(S3StoreErrorException(e.GetError()), description, operation, key);
}

void S3Store::AwaitHandleS3GetException(const S3StoreErrorException& e, const std::string& operation,
                                        const std::string& bucket, const std::string& key) {
  switch (e.GetError().GetErrorType()) {
    case S3Errors::NO_SUCH_BUCKET:
      ORVIK_THROW(BucketNotFoundException(), bucket);
    case S3Errors::NO_SUCH_KEY:
      ORVIK_THROW(ObjectNotFoundException(), key);
    case S3Errors::RESOURCE_NOT_FOUND:
      AwaitHandleResourceNotFoundException(bucket, key);
    case S3Errors::ACCESS_DENIED:
      if (BucketExists(bucket, FirstSegment(key))) {
        ORVIK_THROW(ObjectNotFoundException(), key);
      }
      break;
    default:
      break;
  }
  const std::string description = TryHandleCommonException(e, operation, key);
  ORVIK_THROW(S3StoreErrorException(e), description, key);
}

void S3Store::AwaitHandleResourceNotFoundException(const std::string& bucket, const std::string& key) {
  if (BucketExists(bucket, FirstSegment(key))) {
    ORVIK_THROW(ObjectNotFoundException(), key);
  }
  ORVIK_THROW(BucketNotFoundException(), bucket, key);
}

std::function<Actor*()> MakeS3StoreBuilder(const ObjectStoreProviderConfig& providerConfig,
                                           const ObjectStoreConcurrency& concurrency, StorageClass storageClass,
                                           const std::optional<RemoteCacheConfiguration>& remoteCacheConfig,
                                           bool readOnly, S3StoreTimings timings) {
  return [=]() -> Actor* {
    if (readOnly) {
      return new ReadOnlyObjectStore<S3Store, 0>(providerConfig, concurrency, storageClass, remoteCacheConfig,
                                                 timings);
    }
    return new S3Store(providerConfig, concurrency, storageClass, remoteCacheConfig, timings);
  };
}
