// The actor interfaces through which everything on the data path reaches
// object storage, and the records they exchange. Every stage between the
// block pipeline and a storage service (stores, router, scheduler) serves
// some of them; callers send method-call messages and await the futures, so
// a forwarding stage cannot be told from a store.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/Buffers/MemRange.h"

class BasicMutableBuffer;
class ObjectStoreException;

/// One stored object, as heads and listings report it.
struct ObjectInfo {
  std::string key;
  /// Nanoseconds since the Unix epoch.
  int64_t lastModified = 0;
  uint64_t size = 0;
};

/// Whether the scheduler may repeat a failed read or write; the stores ignore
/// it. Only zero and non-zero are told apart.
enum class ObjectStoreRetryStrategy : uint8_t {
  NoRetry = 0,
  RetryWithTimeout = 1,
};

struct GetObjectOptions {
  ObjectStoreRetryStrategy retryStrategy = ObjectStoreRetryStrategy::RetryWithTimeout;
  /// The read must go through the remote cache.
  bool cacheOnly = false;
  /// When not null: whether the read went through the remote cache.
  bool* servedByCache = nullptr;
  /// When not null and the answer tells: whether the remote cache had it.
  bool* cacheHit = nullptr;
};

/// The continuation of a listing, owned by the caller.
struct ListObjectsContext {
  bool truncated = false;
  /// The listing starts after this key; the last key of a truncated page.
  std::string marker;
};

/// What the remote cache said of a read in "x-amz-meta-cache-status".
enum class RemoteCacheStatus : uint8_t {
  /// The header is absent or holds anything but "hit" or "miss".
  None = 0,
  Hit = 1,
  Miss = 2,
};

/// One ranged read by URL.
struct HttpObject {
  RemoteCacheStatus cacheStatus = RemoteCacheStatus::None;
  /// The start of the caller's buffer and the count of body bytes received
  /// into it (also of an answer sent chunked, which announces no length).
  MemRange data;
  /// The response's "etag" without its double quotes; empty without one.
  std::optional<std::string> checksum;
  /// The size of the whole object when the response tells it.
  std::optional<uint64_t> totalSize;
};

struct HeadObjectResult {
  /// The response's content length, 0 without one.
  uint64_t size = 0;
  /// The response's "etag" without its double quotes.
  std::optional<std::string> checksum;
};

/// The size of a resource by URL, with a status in place of an exception
/// for failures at the HTTP level.
struct HttpFileSizeResult {
  enum Status : int32_t {
    Found = 0,
    /// Refused with a client-error status other than 416.
    Unavailable = 1,
    /// No HTTP answer at all.
    Unreachable = 2,
    /// Answers came, but none told the size.
    Undetermined = 3,
  };

  Status status = Found;
  /// 0 unless `status` is Found.
  uint64_t size = 0;
  bool operator==(const HttpFileSizeResult&) const = default;
};

/// The connection limits of a store.
struct ObjectStoreConcurrency {
  uint32_t maxDownloadConns = 0;
  uint32_t maxUploadConns = 0;
  bool operator==(const ObjectStoreConcurrency&) const = default;
};

enum class StorageClass : uint8_t {
  Standard = 0,
  IntelligentTiering = 1,
};

/// The value whose text form is exactly `text`; InvalidArgumentException
/// "Unknown storage class: " with the text otherwise.
StorageClass StorageClassFromString(const std::string& text);
/// "standard" or "intelligentTiering"; AssertionFailedException "Unknown
/// storage class" for any other value.
std::string StorageClassToString(StorageClass storageClass);

/// Where the remote cache is; absent (as an optional) while it is off.
struct RemoteCacheConfiguration {
  std::string location;
  bool https = false;
  bool operator==(const RemoteCacheConfiguration&) const = default;
};

class ObjectStore {
 public:
  /// The kind of store at the end of a chain of stages.
  enum class Type : uint8_t {
    S3 = 0,
    Azure = 1,
    Memory = 2,
  };

  class ErrorRetryPolicy;
  class RetryAllErrors;
  class RetryOnlyRetriableErrors;

  virtual ~ObjectStore() = default;

  virtual Type GetType() const = 0;
  virtual std::string ConstructBucketName(std::string prefix, std::string kelsumId) const = 0;
  virtual bool BucketExists(const std::string& bucket, const std::string& objectPrefix) = 0;
  virtual void CreateBucket(const std::string& bucket, const std::string& objectPrefix) = 0;
  virtual void EmptyBucket(const std::string& bucket) = 0;
  virtual void DeleteBucket(const std::string& bucket, const std::string& objectPrefix) = 0;
  /// Reads the object into `buffer` from `offset` on; the range covers what
  /// was read. The buffer is written until the future completes.
  virtual MemRange GetObject(const std::string& bucket, const std::string& key, BasicMutableBuffer* buffer,
                             uint64_t offset, GetObjectOptions options) = 0;
  virtual void PutObject(const std::string& bucket, const std::string& key, MemRange data,
                         ObjectStoreRetryStrategy strategy) = 0;
  virtual ObjectInfo HeadObject(const std::string& bucket, const std::string& key) = 0;
  virtual void DeleteObject(const std::string& bucket, const std::string& key) = 0;
  /// One page of the keys that begin with `prefix`; `context` may be null.
  virtual std::vector<ObjectInfo> ListObjects(const std::string& bucket, const std::string& prefix,
                                              ListObjectsContext* context) = 0;
};

/// Whether a failed call may be tried again. Immutable, shared between
/// threads.
class ObjectStore::ErrorRetryPolicy {
 public:
  virtual bool ShouldRetry(const ObjectStoreException& exception) const = 0;
  virtual ~ErrorRetryPolicy() = default;
};

class ObjectStore::RetryAllErrors : public ObjectStore::ErrorRetryPolicy {
 public:
  bool ShouldRetry(const ObjectStoreException& exception) const override;
};

/// Follows the retriable flag of the exception.
class ObjectStore::RetryOnlyRetriableErrors : public ObjectStore::ErrorRetryPolicy {
 public:
  bool ShouldRetry(const ObjectStoreException& exception) const override;
};

/// Whether the provider (in any letter case) is one whose errors say
/// reliably whether they are worth repeating.
bool IsKnownProvider(const std::string& provider);
/// Retriable errors only for a known provider, every error for any other.
std::shared_ptr<ObjectStore::ErrorRetryPolicy> CreateErrorRetryPolicy(const std::string& provider);

class ObjectStoreConfig {
 public:
  /// (name, value) texts describing a store's provider and connection.
  using ConnectionParams = std::vector<std::pair<std::string, std::string>>;

  virtual ~ObjectStoreConfig() = default;

  /// The list describes the provider anew; missing names take defaults.
  virtual void Reconfigure(const ConnectionParams& params) = 0;
  virtual void SetConcurrency(const ObjectStoreConcurrency& concurrency) = 0;
  /// Requests in flight fail with ObjectStoreConnectionResetException.
  virtual void ResetConnections() = 0;
  virtual ConnectionParams GetConnectionParams() const = 0;
};

/// The flag a store's requests in flight share: ResetConnections sets it,
/// and each request checks it as it ends.
using ConnectionResetFlag = std::shared_ptr<std::atomic<bool>>;
/// True once ResetConnections has set the flag.
bool IsConnectionReset(const ConnectionResetFlag& flag);
/// Throws ObjectStoreConnectionResetException once the flag is set.
void ThrowIfConnectionReset(const ConnectionResetFlag& flag);

class HttpObjectStore {
 public:
  virtual ~HttpObjectStore() = default;

  virtual MemRange GetObject(const std::string& url, const std::optional<std::string>& expectedChecksum,
                             BasicMutableBuffer* buffer, uint64_t offset, GetObjectOptions options) = 0;
  virtual HeadObjectResult HeadObject(const std::string& url) = 0;
  virtual HttpFileSizeResult FetchHttpFileSize(const std::string& url) = 0;
};

class RemoteCacheControl {
 public:
  virtual ~RemoteCacheControl() = default;

  virtual void ChangedRemoteCacheConfiguration(const std::optional<RemoteCacheConfiguration>& configuration) = 0;
};
