/*
 * Serves the object store interface from Azure Blob storage as an actor. An operation takes a
 * reference to the current client, starts a request through AzureLowLevelHelper and awaits its
 * future; object operations do so inside Guarded, which turns Azure errors into the store's own
 * exceptions, while creating and deleting a container translate them directly. CreateClient makes
 * the client, the reset flag and the cancellation source as one generation, and ResetConnections
 * ends that generation and opens the next. OnStart builds the client and then starts a chain of
 * delayed calls that publishes fresh SAS tokens to the configuration.
 */
#include "ObjectStore/AzureStore/AzureStore.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <system_error>
#include <utility>

#include <pplx/pplxtasks.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/SensitiveText.h"
#include "Compat/Azure/BlobClient.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "ConfigManager/Settings/Setting.h"
#include "DevSupport/DebugPointManager.h"
#include "ObjectStore/AzureStore/AzureLowLevelHelper.h"
#include "ObjectStore/Common/OperationFrame.h"
#include "ObjectStore/ReadOnlyStore/ReadOnlyObjectStore.h"

// Held by shared_ptr so that an operation can keep the client it began with while CreateClient or
// OnStop drops the store's own reference.
struct AzureStore::AzureClient {
  azure::storage::cloud_storage_account account;
  std::unique_ptr<azure::storage::cloud_blob_client> blobClient;
};

namespace {

// The trace events of the four object operations are numbered together.
std::atomic<uint64_t> g_traceEvents{0};

// Decides whether Reconfigure rebuilds the client. A setting that the client depends on has to be
// compared here, or a change to it alone would be ignored.
bool AreEqual(const ObjectStoreProviderConfig& a, const ObjectStoreProviderConfig& b) {
  return a.provider == b.provider && a.region == b.region && a.endpoint == b.endpoint &&
         a.accessKeyId == b.accessKeyId && a.secretKey == b.secretKey && a.proxy == b.proxy &&
         a.useHttps == b.useHttps && a.locationConstraint == b.locationConstraint &&
         a.virtualAddressing == b.virtualAddressing;
}

// False without a condition, that is, when the failure did not come from the HTTP layer. The
// category is checked too, because the same number can mean something else in another category.
bool IsConnectionDrop(const std::optional<std::error_condition>& condition) {
  return condition.has_value() && condition->category() == std::generic_category() &&
         (condition->value() == EPIPE || condition->value() == ECONNRESET);
}

}  // namespace

AzureStore::AzureStore(bool useDevelopmentStorage, const ObjectStoreProviderConfig& providerConfig,
                       bool generateSasTokens, std::string developmentStorage)
    : tracer_(&EventTracerManager::Instance().GetTracer("azurestore")),
      providerConfig_(providerConfig),
      useDevelopmentStorage_(useDevelopmentStorage),
      generateSasTokens_(generateSasTokens),
      developmentStorage_(std::move(developmentStorage)) {
  // Every store in the process has to ask for the same count: InitApi throws when a later call
  // names a different one.
  AzureLowLevelHelper::InitApi(65);
}

AzureStore::~AzureStore() {
  configManager_.reset();
  resetFlag_.reset();
  cancellationSource_.reset();
  client_.reset();
}

const Logger& AzureStore::Log() const { return GetHost()->GetLogger(); }

void AzureStore::OnStart() {
  CallableActor::OnStart();
  // Comes before the token work, since MakeSasToken signs with the client's account and returns an
  // empty string without one. It also stands outside ExecuteSafe, so a failure to build the client
  // leaves OnStart as an exception.
  CreateClient();
  ExecuteSafe([this] {
    try {
      ScheduledGenerateSasToken();
    } catch (const InternalErrorException& e) {
      ORVIK_LOG_ERROR(LoggingSystem::Instance(), "InternalErrorException: " << e.what());
      throw;
    }
  });
}

void AzureStore::OnStop() {
  // From here on GetClientRef throws; an operation that already holds a reference keeps its client
  // until it ends.
  client_.reset();
  CallableActor::OnStop();
}

// -- The client ------------------------------------------------------------------

void AzureStore::CreateClient() {
  // Flag and source are replaced, not cleared: a cancelled source cannot be used again, and
  // operations of the previous generation still hold the old flag and must go on seeing its value.
  resetFlag_ = std::make_shared<std::atomic<bool>>(false);
  cancellationSource_ = std::make_shared<pplx::cancellation_token_source>();
  client_ = std::make_shared<AzureClient>();
  try {
    if (useDevelopmentStorage_) {
      client_->account = azure::storage::cloud_storage_account::parse(developmentStorage_);
    } else {
      ORVIK_LOG_INFO(Log(), "Using account name: " << MaskSensitiveText(providerConfig_.accessKeyId));
      client_->account = azure::storage::cloud_storage_account(
          azure::storage::storage_credentials(providerConfig_.accessKeyId, providerConfig_.secretKey),
          providerConfig_.endpoint, providerConfig_.useHttps);
    }
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(Log(), "Cannot create Azure account: " << e.what());
    // Dropping the half-built client makes later operations fail in GetClientRef with a clear
    // error instead of reaching a null blobClient.
    client_.reset();
    throw;
  }
  try {
    // No retries of the library's own: whether a failure is repeated is for
    // the callers, by the retriable flag of what the store throws.
    azure::storage::blob_request_options options;
    options.noactivity_timeout = std::chrono::seconds(60);
    options.server_timeout = std::chrono::seconds(30);
    // The same 30 seconds as the server timeout, given in milliseconds.
    options.maximum_execution_time = std::chrono::milliseconds(30000);
    client_->blobClient = std::make_unique<azure::storage::cloud_blob_client>(client_->account, options);
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(Log(), "Cannot create Azure client: " << e.what());
    client_.reset();
    throw;
  }
}

// Callers keep the result in a local for the whole request. Reconfigure and ResetConnections may
// replace client_ while a future is awaited, and the blob client must outlive the request it
// started.
std::shared_ptr<AzureStore::AzureClient> AzureStore::GetClientRef() const {
  if (client_ == nullptr) {
    ORVIK_THROW(ObjectStoreAccessDeniedException("Access denied!", 1),
                "Cannot connect to Azure blob store due to invalid configuration");
  }
  return client_;
}

// Each request gets a wrapper of its own because the helper takes ownership of it, but the tokens
// share one source: a single cancel() reaches all requests started with them since the last
// CreateClient. Without a source the token cannot be cancelled.
std::unique_ptr<AzureCancellationToken> AzureStore::NewCancellationToken() const {
  auto token = std::make_unique<AzureCancellationToken>();
  if (cancellationSource_ != nullptr) {
    token->token = cancellationSource_->get_token();
  }
  return token;
}

// Attempts count from 0, so 0 to 9 may be repeated and the failure of attempt 10 is final: at most
// eleven uploads. With an ordinary account nothing is repeated here, and the caller decides.
bool AzureStore::ShouldRetryOnReset(const AzureRequestException& e, unsigned attempt) const {
  return useDevelopmentStorage_ && IsConnectionDrop(e.InnerCondition()) && attempt < 10;
}

// -- Configuration ---------------------------------------------------------------

void AzureStore::Reconfigure(const ConnectionParams& params) {
  ORVIK_LOG_DEBUG(Log(), "Trying to reconfigure Azure client...");
  ObjectStoreProviderConfig config(params);
  if (AreEqual(config, providerConfig_)) {
    return;
  }
  // Stored first because CreateClient builds the account from providerConfig_.
  providerConfig_ = std::move(config);
  // Requests under way are not cancelled, unlike in ResetConnections: they finish on the old
  // client they hold, and operations begun from now on use the new one.
  CreateClient();
  ORVIK_LOG_DEBUG(Log(), "Azure client reconfigured.");
}

void AzureStore::SetConcurrency(const ObjectStoreConcurrency& /*concurrency*/) {
  ORVIK_LOG_DEBUG(Log(), "Changing settings is not supported for Azure filesystems");
}

void AzureStore::ResetConnections() {
  ORVIK_LOG_NOTICE(Log(), "Resetting Azure client connections");
  // The order matters. The flag is raised before the cancellation, so an operation woken by it
  // finds the flag set and can report a reset instead of a plain cancellation. CreateClient comes
  // last because it replaces both objects, after which the old ones could no longer be reached
  // from here.
  resetFlag_->exchange(true);
  cancellationSource_->cancel();
  CreateClient();
}

ObjectStoreConfig::ConnectionParams AzureStore::GetConnectionParams() const {
  const ObjectStoreProviderConfig& c = providerConfig_;
  // The one key pair is given under both the plain and the server names. The two flags added below
  // appear only when true, so a missing entry means false.
  ConnectionParams params = {{"accessKeyId", c.accessKeyId},
                             {"secretKey", c.secretKey},
                             {"serverAccessKeyId", c.accessKeyId},
                             {"serverSecretKey", c.secretKey},
                             {"provider", c.provider},
                             {"region", c.region},
                             {"endpoint", c.endpoint},
                             {"protocol", c.useHttps ? "https" : "http"}};
  if (c.locationConstraint) {
    params.emplace_back("locationConstraint", "true");
  }
  if (c.virtualAddressing) {
    params.emplace_back("virtualAddressing", "true");
  }
  return params;
}

void AzureStore::ChangedRemoteCacheConfiguration(const std::optional<RemoteCacheConfiguration>& /*configuration*/) {
  ORVIK_THROW(NotImplementedException("This operation is not implemented."));
}

// -- SAS tokens ------------------------------------------------------------------

int64_t AzureStore::SasTokenValidity() {
  // Both this and the refresh interval follow the same debug condition and have to be changed
  // together: the validity must stay well above the interval. With 3600 and 600 a token is
  // replaced when about 3000 seconds remain, so a few failed refreshes in a row do not leave
  // readers without a valid one; the fast pair is 15 and 5.
  return ORVIK_DEBUG_CONDITION("AzureStore.FastSasTokenRefresh") ? 15 : 3600;
}

int64_t AzureStore::SasTokenRefreshInterval() {
  return ORVIK_DEBUG_CONDITION("AzureStore.FastSasTokenRefresh") ? 5 : 600;
}

std::string AzureStore::MakeSasToken(std::time_t expiry) const {
  // The empty string stands for "no account"; GenerateSasToken turns it into an exception before
  // anything is published.
  if (client_ == nullptr) {
    return {};
  }
  azure::storage::account_shared_access_policy policy;
  policy.expiry = expiry;
  // In the letters of an account SAS this grants read and create, for the blob service, on single
  // objects. Listing containers and deleting blobs are not covered.
  policy.permissions = "rc";
  policy.services = "b";
  policy.resource_types = "o";
  // A token that travels unencrypted is as good as the key for its
  // lifetime: HTTP only where nothing leaves the machine.
  policy.allow_http = azure::storage::IsLoopbackHost(client_->account.blob_endpoint().GetAuthority());
  return client_->account.get_shared_access_signature(policy);
}

// Publishes one token and arranges its own next run. The early returns and the missing config
// manager leave before the guard object exists, so in those cases no further run is scheduled.
void AzureStore::ScheduledGenerateSasToken() {
  if (GetKelsumContext().GetKelsumVersion() < KelsumVersion::V7) {
    return;
  }
  if (!generateSasTokens_) {
    return;
  }
  if (configManager_ == nullptr) {
    configManager_ = FindActor("ServerConfigManager");
    if (configManager_ == nullptr) {
      ORVIK_THROW(InternalErrorException("Cannot generate SAS tokens without a config manager"));
    }
  }
  // The destructor schedules the next run, so the chain goes on even when GenerateSasToken throws;
  // a plain call after it would be skipped and the last token would expire unreplaced. If the
  // actor is already gone, lock() gives null and the chain ends.
  struct Reschedule {
    AzureStore& store;
    ~Reschedule() {
      if (const ActorRef self = store.GetSelf().lock()) {
        // The interval is scaled by 1000 for the delay: 600 becomes 600000, and 5 becomes 5000.
        static_cast<void>(CallAsyncDelayed(store, store.GetCurrentPriority(), SasTokenRefreshInterval() * 1000, self,
                                           &AzureStoreInternal::ScheduledGenerateSasToken));
      }
    }
  } reschedule{*this};
  GenerateSasToken();
}

void AzureStore::GenerateSasToken() {
  // The expiry is an absolute time: generated at 10000 with a validity of 3600, the token ends at
  // 13600.
  const std::time_t expiry = std::time(nullptr) + SasTokenValidity();
  const std::string token = MakeSasToken(expiry);
  if (token.empty()) {
    ORVIK_THROW(InternalErrorException("Cannot generate a SAS token without an Azure account"));
  }
  // The account name and the token are stored together as one setting, so a reader cannot pair a
  // new token with the name of a former account.
  const Config::SettingList settings = {Config::Setting(Config::FullSettingName("KelsumConfig", "accessTokenConfig"),
                                                        Config::MultiString{providerConfig_.accessKeyId, token})};
  // Waits for the config manager, so a failed update surfaces here and the success message below
  // is not logged.
  AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::SetGlobalConfig, settings);
  ORVIK_LOG_DEBUG(Log(), "Refreshed SAS token");
}

// -- Requests --------------------------------------------------------------------

template <typename Request>
auto AzureStore::Guarded(const char* operation, const std::string& bucket, const std::string& key, Request&& request,
                         const std::function<void(const AzureRequestException&)>& special) {
  // Copied at the start because a reset during the request puts a new, lowered flag into
  // resetFlag_. Checking the member afterwards would miss the very reset that cancelled this
  // request.
  const ResetFlag flag = resetFlag_;
  try {
    ThrowIfConnectionReset(flag);
    return request();
  } catch (const ObjectStoreOperationCancelledException&) {
    // A cancellation caused by ResetConnections is reported as a reset; with the flag still down,
    // the cancellation goes on to the caller as it is.
    ThrowIfConnectionReset(flag);
    throw;
  } catch (const AzureRequestException& e) {
    // The operation's own translation goes first and throws for the cases it knows. When it
    // returns, the common translation below applies.
    if (special) {
      special(e);
    }
    // Has to throw on every path, as it does: Guarded returns the request's value and would have
    // none to give back here.
    HandleCommonException(e, operation, bucket, key);
  }
}

void AzureStore::HandleCommonException(const AzureRequestException& e, const std::string& operation,
                                       const std::string& bucket, const std::string& key) const {
  ORVIK_LOG_DEBUG(Log(), operation << " for " << (key.empty() ? std::string() : key + " against ") << bucket
                                   << " throws an exception.");
  ORVIK_LOG_DEBUG(Log(), "    Error code: " << e.ErrorCode());
  ORVIK_LOG_DEBUG(Log(), "    Details: " << e.Details());
  // Tested before the status, since a missing container is answered with 404 as well and would
  // otherwise be reported as a missing object.
  if (e.ErrorCode() == "ContainerNotFound") {
    ORVIK_THROW(BucketNotFoundException(), bucket);
  }
  if (e.HttpStatus() == 404) {
    ORVIK_THROW(ObjectNotFoundException(), key);
  }
  // The two codes are matched by name because they need not come with status 403; all three cases
  // end as an authentication failure.
  if (e.ErrorCode() == "AccountBeingCreated" || e.ErrorCode() == "InvalidAuthenticationInfo" ||
      e.HttpStatus() == 403) {
    ORVIK_THROW(ObjectStoreAuthException(e.ErrorCode(), 1));
  }
  ORVIK_THROW(ObjectStoreException("Azure error: " + e.ErrorCode() + "! Details: " + e.Details(), 1));
}

ObjectStore::Type AzureStore::GetType() const { return Type::Azure; }

std::string AzureStore::ConstructBucketName(std::string prefix, std::string kelsumId) const {
  return BucketNameHelper::ConstructBucketName(std::move(prefix), std::move(kelsumId));
}

// The prefix is ignored: the question is whether the container exists, not whether it holds
// anything under the prefix.
bool AzureStore::BucketExists(const std::string& bucket, const std::string& /*objectPrefix*/) {
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "BucketExists", calls, [&] { return bucket; });
  ORVIK_DEBUG_POINT("ObjectStore.BucketExists");
  return Guarded("BucketExists", bucket, "", [&] {
    const auto client = GetClientRef();
    return AzureLowLevelHelper::ContainerExistsAsync(*client->blobClient, bucket, GetSelf(), NewCancellationToken())
        ->Get(*this);
  });
}

MemRange AzureStore::GetObject(const std::string& bucket, const std::string& key, BasicMutableBuffer* buffer,
                               uint64_t offset, GetObjectOptions /*options*/) {
  ORVIK_PROFILE_FUNCTION();
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "GetObject", calls, [&] {
    return bucket + ", " + key + ", " + std::to_string(offset) + ", " + std::to_string(buffer->Size());
  });
  frame.Trace(tracer_, g_traceEvents, key, offset, buffer->Size());
  ORVIK_DEBUG_POINT("ObjectStore.GetObject");
  return Guarded(
      "GetObject", bucket, key,
      [&] {
        // The returned range lies inside `buffer` and can be shorter than it when the blob ends
        // early, so callers go by the range's size and not by the buffer's.
        const auto client = GetClientRef();
        return AzureLowLevelHelper::GetBlobAsync(*client->blobClient, bucket, key, buffer, offset, GetSelf(),
                                                 NewCancellationToken())
            ->Get(*this);
      },
      [&](const AzureRequestException& e) {
        // A missing container is told apart from a missing blob, as every
        // other operation does: the container may be there on a later try.
        if (e.HttpStatus() == 404 && e.ErrorCode() != "ContainerNotFound") {
          ORVIK_THROW(ObjectNotFoundException(), key, e.what());
        }
      });
}

void AzureStore::PutBlobWithRetry(const std::string& container, const std::string& blob, MemRange data) {
  // Client and token are taken once for all attempts. When ResetConnections cancels the source
  // between two attempts, the next one carries the cancelled token and the loop ends with a
  // cancellation, which Guarded reports as a reset, instead of moving over to the new client.
  const auto client = GetClientRef();
  const std::unique_ptr<AzureCancellationToken> state = NewCancellationToken();
  for (unsigned attempt = 0;; ++attempt) {
    try {
      // The token is copied for each attempt because the helper consumes the pointer it is given.
      // The bytes behind `data` are read again each time and must stay valid until the last
      // attempt ends.
      AzureLowLevelHelper::PutBlobAsync(*client->blobClient, container, blob, data, GetSelf(),
                                        std::make_unique<AzureCancellationToken>(*state))
          ->Get(*this);
      return;
    } catch (const AzureRequestException& e) {
      if (!ShouldRetryOnReset(e, attempt)) {
        throw;
      }
    }
    // Placed after the handler, so the caught exception is already released while the actor waits.
    AwaitDelay(1000);
  }
}

// The strategy argument has no effect here; what is repeated is decided by ShouldRetryOnReset
// alone.
void AzureStore::PutObject(const std::string& bucket, const std::string& key, MemRange data,
                           ObjectStoreRetryStrategy /*strategy*/) {
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "PutObject", calls, [&] { return bucket + ", " + key; });
  frame.Trace(tracer_, g_traceEvents, key, data.Size());
  ORVIK_DEBUG_POINT("ObjectStore.PutObject");
  Guarded(
      "PutObject", bucket, key, [&] { PutBlobWithRetry(bucket, key, data); },
      [](const AzureRequestException& e) {
        // Handled apart from the common translation, which would turn a 413 into the general
        // ObjectStoreException.
        if (e.HttpStatus() == 413) {
          ORVIK_THROW(InternalErrorException("Blob too large!"), e.what());
        }
      });
}

ObjectInfo AzureStore::HeadObject(const std::string& bucket, const std::string& key) {
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "HeadObject", calls, [&] { return bucket + ", " + key; });
  frame.Trace(tracer_, g_traceEvents, key);
  ORVIK_DEBUG_POINT("ObjectStore.HeadObject");
  return Guarded("HeadObject", bucket, key, [&] {
    const auto client = GetClientRef();
    return AzureLowLevelHelper::BlobPropertiesAsync(*client->blobClient, bucket, key, GetSelf(),
                                                    NewCancellationToken())
        ->Get(*this);
  });
}

void AzureStore::DeleteObject(const std::string& bucket, const std::string& key) {
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "DeleteObject", calls, [&] { return bucket + ", " + key; });
  frame.Trace(tracer_, g_traceEvents, key);
  ORVIK_DEBUG_POINT("ObjectStore.DeleteObject");
  Guarded("DeleteObject", bucket, key, [&] {
    const auto client = GetClientRef();
    AzureLowLevelHelper::DeleteBlobAsync(*client->blobClient, bucket, key, GetSelf(), NewCancellationToken())
        ->Get(*this);
  });
}

// Returns a single page. With a context the caller repeats the call while `truncated` is set, and
// the marker inside leads to the next page; with null it gets the first page and no hint that more
// follow.
std::vector<ObjectInfo> AzureStore::ListObjects(const std::string& bucket, const std::string& prefix,
                                                ListObjectsContext* context) {
  ORVIK_PROFILE_FUNCTION();
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "ListObjects", calls, [&] { return bucket + ", " + prefix; });
  ORVIK_DEBUG_POINT("ObjectStore.ListObjects");
  return Guarded("ListObjects", bucket, "", [&] {
    const auto client = GetClientRef();
    return AzureLowLevelHelper::ListBlobsAsync(*client->blobClient, bucket, prefix, context, GetSelf(),
                                               NewCancellationToken())
        ->Get(*this);
  });
}

// -- Containers ------------------------------------------------------------------

void AzureStore::CreateBucket(const std::string& bucket, const std::string& objectPrefix) {
  ORVIK_PROFILE_FUNCTION();
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "CreateBucket", calls, [&] { return bucket; });
  // An existing container counts as success, so the call can be repeated.
  if (BucketExists(bucket, objectPrefix)) {
    return;
  }
  try {
    // Runs outside Guarded and without a token: a reset does not cancel the creation, and the
    // errors have to be translated by hand below.
    const auto client = GetClientRef();
    // The result is dropped on purpose: false means the container appeared after the check above,
    // which is just as good.
    static_cast<void>(AzureLowLevelHelper::CreateContainerAsync(*client->blobClient, bucket, GetSelf())->Get(*this));
  } catch (const AzureRequestException& e) {
    // An existing container is not an error for this request, so the conflict left over is one
    // whose deletion has not finished.
    if (e.HttpStatus() == 409) {
      ORVIK_THROW(ObjectStoreException("Cannot create bucket because it's currently being deleted.", 1));
    }
    HandleCommonException(e, "CreateBucket", bucket, "");
  }
}

void AzureStore::EmptyBucket(const std::string& bucket) {
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "EmptyBucket", calls, [&] { return bucket; });
  ListObjectsContext context;
  // Each page is deleted in full before the next is asked for by marker; 2500 blobs take at least
  // three pages of up to 1000. The first deletion that fails ends the loop with its exception, and
  // what was deleted before stays deleted.
  do {
    for (const ObjectInfo& object : ListObjects(bucket, "", &context)) {
      DeleteObject(bucket, object.key);
    }
  } while (context.truncated);
}

void AzureStore::DeleteBucket(const std::string& bucket, const std::string& objectPrefix) {
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "DeleteBucket", calls, [&] { return bucket; });
  // Checked first so that a missing container is reported as such, and not by the listing or the
  // deletion further down.
  if (!BucketExists(bucket, objectPrefix)) {
    if (Log().IsEnabled(LogLevel::kTrace)) {
      ORVIK_LOG_TRACE(Log(), "DeleteBucket for " << bucket << " throws an exception (BucketNotFoundException).");
    }
    ORVIK_THROW(BucketNotFoundException(), bucket);
  }
  // Deleting a container deletes every blob in it. A container may be shared
  // by kelsums under prefixes of their own, so it goes only when it holds
  // nothing at all, whatever the prefix.
  if (!ListObjects(bucket, "", nullptr).empty()) {
    if (Log().IsEnabled(LogLevel::kTrace)) {
      ORVIK_LOG_TRACE(Log(), "DeleteBucket for " << bucket << " throws an exception (BucketNotEmptyException).");
    }
    ORVIK_THROW(BucketNotEmptyException("Bucket is not empty!", 1), bucket);
  }
  try {
    // As with creation, no token is passed, so a reset does not cancel the deletion once it has
    // started.
    const auto client = GetClientRef();
    AzureLowLevelHelper::DeleteContainerAsync(*client->blobClient, bucket, GetSelf())->Get(*this);
  } catch (const AzureRequestException& e) {
    HandleCommonException(e, "DeleteBucket", bucket, "");
  }
}

std::function<Actor*()> MakeAzureStoreBuilder(bool useDevelopmentStorage,
                                              const ObjectStoreProviderConfig& providerConfig,
                                              bool generateSasTokens, bool readOnly,
                                              std::string developmentStorage) {
  // Captures copies of all arguments, the configuration included, so the builder can run after
  // they are gone and more than once. Each call returns a new actor by plain pointer, which the
  // caller takes over.
  return [=]() -> Actor* {
    if (readOnly) {
      return new ReadOnlyObjectStore<AzureStore, 0>(useDevelopmentStorage, providerConfig, generateSasTokens,
                                                    developmentStorage);
    }
    return new AzureStore(useDevelopmentStorage, providerConfig, generateSasTokens, developmentStorage);
  };
}
