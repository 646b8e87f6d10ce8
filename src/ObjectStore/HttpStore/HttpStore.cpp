/*
 * Runs each read as a task on a lazily created thread pool while the calling actor method waits
 * for the task's result. The task works with copies of the accessor and reset flag that were
 * current when it was created, so both can be replaced while it runs. A reset marks the old flag,
 * installs a fresh one, builds a new accessor through the stored factory and cancels the old
 * accessor. Configuration calls update the stored parameters and factory as well as the live
 * accessor, so that an accessor built by a later reset carries the same settings.
 */
#include "ObjectStore/HttpStore/HttpStore.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Profile/Profiler.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "DevSupport/DebugPointManager.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/Common/OperationFrame.h"
#include "ObjectStore/HttpStore/S3HttpErrorHandler.h"

namespace {

// Shared by the three reads: one sequence of trace events for the store.
std::atomic<uint64_t> g_traceEvents{0};

// Fields other than these two keep the defaults that HttpClientParams declares.
HttpClientParams ParamsWith(const TcpProxyConfig& proxy, bool verifySsl) {
  HttpClientParams params;
  params.proxy = proxy;
  params.verifySsl = verifySsl;
  return params;
}

// Tells an MD5 from other etag texts: a 32-digit hexadecimal text passes, while one with a suffix
// such as "-2" fails on its length and its '-'.
bool IsMd5Text(const std::string& text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string Md5Hex(MemRange data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.Data(), data.Size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so that the byte 0x3f becomes "3f" and the text keeps its usual digit
    // order.
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0xf]);
  }
  return text;
}

// The logger of what a store logs before it has an actor host, shared by
// every store of the process.
const Logger& ClassLogger() {
  static const Logger logger("HttpStore");
  return logger;
}

[[noreturn]] void ThrowMismatch(const std::string& expected, const std::string& actual) {
  ORVIK_THROW(
      HttpStoreInvalidChecksumException("Expected checksum " + expected + " , actual checksum: " + actual, 0));
}

}  // namespace

HttpStore::HttpStore(const ObjectStoreConcurrency& concurrency, const TcpProxyConfig& proxy,
                     const std::optional<RemoteCacheConfiguration>& remoteCacheConfig, bool verifySsl,
                     ActorRef configManager)
    : HttpStore(concurrency, ParamsWith(proxy, verifySsl), remoteCacheConfig, std::move(configManager)) {}

HttpStore::HttpStore(const ObjectStoreConcurrency& concurrency, const HttpClientParams& params,
                     const std::optional<RemoteCacheConfiguration>& remoteCacheConfig, ActorRef configManager)
    : params_(params),
      configManager_(std::move(configManager)),
      concurrency_(concurrency),
      tracer_(&EventTracerManager::Instance().GetTracer("httpstore")),
      resetFlag_(std::make_shared<std::atomic<bool>>(false)) {
  // The lambda copies the cache configuration but reads params_ through this at each call, so an
  // accessor built after Reconfigure gets the new proxy. The factory must therefore not be called
  // once the store is gone.
  accessorFactory_ = [this, remoteCacheConfig] { return CreateAccessor(params_, remoteCacheConfig); };
  accessor_ = accessorFactory_();
  const Logger& logger = ClassLogger();
  if (logger.IsEnabled(LogLevel::kInfo)) {
    const auto address = params_.proxy.endpoint.address();
    // A proxy host whose endpoint address is still unspecified is logged as no proxy.
    if (!params_.proxy.host.empty() && !address.is_unspecified()) {
      // An IPv6 address needs brackets to keep its colons apart from the port's: ::1 with port
      // 3128 is shown as [::1]:3128.
      const std::string shown = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
      ORVIK_LOG_INFO(logger,
                     "Build HttpStore with proxy endpoint " << shown << ":" << params_.proxy.endpoint.port());
    } else {
      ORVIK_LOG_INFO(logger, "Build HttpStore with no proxy");
    }
  }
}

HttpStore::HttpStore(const ObjectStoreConcurrency& concurrency, std::shared_ptr<HttpObjectAccessorBase> accessor,
                     ActorRef configManager)
    : accessor_(std::move(accessor)),
      configManager_(std::move(configManager)),
      concurrency_(concurrency),
      tracer_(&EventTracerManager::Instance().GetTracer("httpstore")),
      resetFlag_(std::make_shared<std::atomic<bool>>(false)) {
  // The factory holds its own reference to the caller's accessor and returns that same object each
  // time, which ResetConnections detects by comparing pointers.
  accessorFactory_ = [accessor = accessor_] { return accessor; };
}

HttpStore::~HttpStore() {
  resetFlag_.reset();
  configManager_.reset();
  pool_.reset();
}

// Needs the actor host, so the constructors and the static functions they reach use ClassLogger
// instead.
const Logger& HttpStore::Log() const { return GetHost()->GetLogger(); }

void HttpStore::OnStart() {
  CallableActor::OnStart();
  // Registration returns the current settings. Until they are applied, externalFilesEnabled_ stays
  // 0 and reads are refused.
  const Config::SettingList settings =
      AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::RegisterObserver,
                GetHost()->GetName(), std::string("FileSystem"));
  OnConfigChanged(settings);
}

void HttpStore::OnStop() {
  // The pool's destructor waits for the exchanges running on its threads,
  // before any caller it drops resumes and lets its buffer go.
  std::unique_ptr<Pool> pool = std::move(pool_);
  pool.reset();
  // The accessor's HTTP client runs a thread of its own: it ends with the
  // stop, not whenever the last reference to this stopped actor goes.
  accessor_.reset();
  // The factory may itself own the accessor, as it does for a store built around a caller's one,
  // so resetting accessor_ alone would not release it.
  accessorFactory_ = nullptr;
  CallableActor::OnStop();
}

// -- Reads -------------------------------------------------------------------------------

void HttpStore::CheckExternalFilesEnabled() const {
  // Only the value 1 lets a read through; 0 (unset), 2 (false) and any other number refuse it
  // before a pool or task is made.
  if (externalFilesEnabled_ != 1) {
    ORVIK_THROW(ObjectStoreOperationCancelledException("Operation was cancelled!", 1));
  }
}

// A pool without threads would never answer: a limit of 0 (the default of
// the concurrency record) runs one exchange at a time instead.
uint32_t HttpStore::PoolThreads() const { return std::max<uint32_t>(concurrency_.maxDownloadConns, 1); }

// Creates the pool at the first read, sized from the concurrency in force then. A SetConcurrency
// before that only needs to store its value.
void HttpStore::EnsurePool() {
  if (pool_ == nullptr) {
    pool_ = std::make_unique<Pool>();
    pool_->Resize(PoolThreads());
  }
}

MemRange HttpStore::GetObject(const std::string& url, const std::optional<std::string>& expectedChecksum,
                              BasicMutableBuffer* buffer, uint64_t offset, GetObjectOptions options) {
  ORVIK_PROFILE_FUNCTION();
  CheckExternalFilesEnabled();
  EnsurePool();
  // The query of a presigned URL carries its signature, so logs and traces get the shortened text
  // while the task gets the full URL.
  const std::string shownUrl(StripUrlQuery(url));
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "GetObject", calls, [&] {
    return shownUrl + ", " + std::to_string(offset) + ", " + std::to_string(buffer->Size());
  });
  frame.Trace(tracer_, g_traceEvents, shownUrl, offset, static_cast<uint64_t>(buffer->Size()));
  ORVIK_DEBUG_POINT("HttpStore.GetObject");
  // Waiting here keeps url and buffer alive for the task, which refers to both without copying
  // them.
  const HttpStoreTaskResult result = pool_->AwaitTask(FetchRangeAsync(url, buffer, offset));
  const HttpObject& object = std::get<HttpObject>(result);
  // The bytes are already in the caller's buffer at this point, so after a checksum exception its
  // content must not be used.
  VerifyChecksum(expectedChecksum, object.checksum);
  // An MD5 covers the whole object, so only a read that returned all of it can be checked. With a
  // total of 1000, a read from offset 0 returning 1000 bytes is hashed; one returning 400 bytes,
  // or one without a known total, relies on the etag comparison alone.
  if (offset == 0 && object.totalSize.has_value() && *object.totalSize == object.data.Size()) {
    VerifyContent(expectedChecksum, object.data);
  }
  // Written only after the checks pass; a failed read leaves the caller's flag untouched.
  if (options.cacheHit != nullptr) {
    *options.cacheHit = object.cacheStatus == RemoteCacheStatus::Hit;
  }
  return object.data;
}

HeadObjectResult HttpStore::HeadObject(const std::string& url) {
  ORVIK_PROFILE_FUNCTION();
  CheckExternalFilesEnabled();
  EnsurePool();
  const std::string shownUrl(StripUrlQuery(url));
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "HeadObject", calls, [&] { return shownUrl; });
  frame.Trace(tracer_, g_traceEvents, shownUrl);
  ORVIK_DEBUG_POINT("HttpStore.HeadObject");
  return std::get<HeadObjectResult>(pool_->AwaitTask(FetchHeadAsync(url)));
}

HttpFileSizeResult HttpStore::FetchHttpFileSize(const std::string& url) {
  ORVIK_PROFILE_FUNCTION();
  CheckExternalFilesEnabled();
  EnsurePool();
  const std::string shownUrl(StripUrlQuery(url));
  static std::atomic<uint64_t> calls{0};
  OperationFrame frame(Log(), "FetchHttpFileSize", calls, [&] { return shownUrl; });
  frame.Trace(tracer_, g_traceEvents, shownUrl);
  return std::get<HttpFileSizeResult>(pool_->AwaitTask(FetchHttpFileSizeAsync(url)));
}

HttpStore::Pool::TaskRef HttpStore::FetchRangeAsync(const std::string& url, BasicMutableBuffer* buffer,
                                                    uint64_t offset) {
  // The copies keep a replaced accessor alive until its tasks end; the URL
  // and the buffer outlive the task, whose caller awaits it.
  return pool_->CreateTask(GetSelf(),
                           [accessor = accessor_, flag = resetFlag_, &url, buffer, offset]() -> HttpStoreTaskResult {
                             // A task that was still queued when its generation was reset ends
                             // here without sending a request.
                             ThrowIfConnectionReset(flag);
                             try {
                               return accessor->GetObject(MakeRequestUri(url), buffer, offset);
                             } catch (...) {
                               // A reset cancels running transfers, which then fail with some
                               // transport error. Checking the flag first reports the reset as the
                               // cause; without a reset the original exception goes on unchanged.
                               // A read that completes despite a reset is still returned.
                               ThrowIfConnectionReset(flag);
                               throw;
                             }
                           });
}

HttpStore::Pool::TaskRef HttpStore::FetchHeadAsync(const std::string& url) {
  return pool_->CreateTask(GetSelf(), [accessor = accessor_, flag = resetFlag_, &url]() -> HttpStoreTaskResult {
    ThrowIfConnectionReset(flag);
    try {
      return accessor->HeadObject(MakeRequestUri(url));
    } catch (...) {
      ThrowIfConnectionReset(flag);
      throw;
    }
  });
}

HttpStore::Pool::TaskRef HttpStore::FetchHttpFileSizeAsync(const std::string& url) {
  return pool_->CreateTask(GetSelf(), [accessor = accessor_, flag = resetFlag_, &url]() -> HttpStoreTaskResult {
    ThrowIfConnectionReset(flag);
    HttpFileSizeResult result;
    try {
      result = accessor->FetchHttpFileSize(MakeRequestUri(url));
    } catch (...) {
      ThrowIfConnectionReset(flag);
      throw;
    }
    // The size probe does not pass bad answers to the error handler, so a transfer cut off by a
    // reset could look like an ordinary result. The flag is therefore checked after success too.
    ThrowIfConnectionReset(flag);
    return result;
  });
}

void HttpStore::VerifyChecksum(const std::optional<std::string>& expected,
                               const std::optional<std::string>& actual) {
  if (!expected.has_value()) {
    return;
  }
  if (!actual.has_value()) {
    ORVIK_THROW(HttpStoreInvalidChecksumException("Failed to get checksum", 0));
  }
  // Compares exactly, letter case included, unlike VerifyContent.
  if (*expected != *actual) {
    ThrowMismatch(*expected, *actual);
  }
}

void HttpStore::VerifyContent(const std::optional<std::string>& expected, MemRange data) {
  // An expected value that is not an MD5 text says nothing about the bytes and is skipped without
  // an error.
  if (!expected.has_value() || !IsMd5Text(*expected)) {
    return;
  }
  const std::string actual = Md5Hex(data);
  // The computed digits are lower case, so only the expected side is folded: "AB..." matches
  // "ab...".
  if (!std::equal(actual.begin(), actual.end(), expected->begin(), expected->end(),
                  [](char a, char e) { return a == std::tolower(static_cast<unsigned char>(e)); })) {
    ThrowMismatch(*expected, actual);
  }
}

// -- Configuration -----------------------------------------------------------------------

void HttpStore::Reconfigure(const ConnectionParams& params) {
  ORVIK_LOG_DEBUG(Log(), "Changing connection params...");
  const ObjectStoreProviderConfig provider(params);
  // Stored before the accessor is told, so that accessors built later by the factory use this
  // proxy too.
  params_.proxy = provider.proxy;
  accessor_->Reconfigure(params_);
  ORVIK_LOG_DEBUG(Log(), "Connection params changed.");
}

void HttpStore::SetConcurrency(const ObjectStoreConcurrency& concurrency) {
  // Compared before the old value is overwritten. Resizing drops waiting reads, so an unchanged
  // download limit must not trigger it.
  const bool downloadsChanged = concurrency.maxDownloadConns != concurrency_.maxDownloadConns;
  concurrency_ = concurrency;
  if (pool_ != nullptr && downloadsChanged) {
    pool_->Resize(PoolThreads());
  }
}

void HttpStore::ResetConnections() {
  ORVIK_LOG_NOTICE(Log(), "Resetting HTTP store connections");
  // Set before the old accessor is cancelled below: tasks that fail through the cancellation must
  // already find the flag true to report a reset.
  resetFlag_->exchange(true);
  // Running tasks keep the old flag through their own reference, while later reads start with a
  // clear one.
  resetFlag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<HttpObjectAccessorBase> old = std::move(accessor_);
  accessor_ = accessorFactory_();
  // A store built around the caller's accessor gets the same one back:
  // cancelling it would disable the only accessor there is.
  if (old != accessor_) {
    old->CancelRequests();
  }
}

ObjectStoreConfig::ConnectionParams HttpStore::GetConnectionParams() const {
  ORVIK_THROW(NotImplementedException("This operation is not implemented."));
}

std::unique_ptr<HttpRequestBuilder> HttpStore::CreateRequestBuilder(
    const std::optional<RemoteCacheConfiguration>& configuration) {
  if (configuration.has_value()) {
    // The static logger is used because this also runs from the constructor, before a host exists.
    return std::make_unique<HostOverrideHttpRequestBuilder>(UsesHttpsToRemoteCache(*configuration, ClassLogger()),
                                                            configuration->location);
  }
  return std::make_unique<DefaultHttpRequestBuilder>();
}

std::shared_ptr<HttpObjectAccessorBase> HttpStore::CreateAccessor(
    const HttpClientParams& params, const std::optional<RemoteCacheConfiguration>& configuration) {
  return std::make_shared<HttpObjectAccessor>(S3HttpErrorHandler(), params, CreateRequestBuilder(configuration));
}

void HttpStore::ChangedRemoteCacheConfiguration(const std::optional<RemoteCacheConfiguration>& configuration) {
  // Built first: a location the URI parser refuses changes nothing.
  std::unique_ptr<HttpRequestBuilder> builder = CreateRequestBuilder(configuration);
  // Replacing the factory as well keeps the new route after a connection reset; changing only the
  // live accessor's builder would last until the next one.
  accessorFactory_ = [this, configuration] { return CreateAccessor(params_, configuration); };
  accessor_->SetRequestBuilder(std::move(builder));
}

void HttpStore::OnConfigChanged(const Config::SettingList& settings) {
  for (const Config::Setting& setting : settings) {
    if (setting.name != "ExternalFilesEnabled") {
      continue;
    }
    externalFilesEnabled_ = setting.GetUInt8();
    if (Log().IsEnabled(LogLevel::kDebug)) {
      const char* shown = externalFilesEnabled_ == 0   ? "Unset"
                          : externalFilesEnabled_ == 1 ? "True"
                          : externalFilesEnabled_ == 2 ? "False"
                                                       : "";
      ORVIK_LOG_DEBUG(Log(), "ExternalFilesEnabled set to: " << shown);
    }
    // The first matching setting decides and later duplicates are ignored. A list without it
    // leaves the current value as it was.
    return;
  }
}
