// The actor that serves object storage on an S3-compatible service. Each
// call becomes one or a few S3 requests, started through S3LowLevelHelper and
// awaited on the actor's own stack, so the actor serves other calls while a
// request is in flight. Every bucket it uses holds an empty marker object
// (MakeBucketMarkerKey) that claims it: probed and written by BucketExists,
// hidden from listings, deleted with the bucket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/CallableActor.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "ObjectStore/S3Store/S3LowLevelHelper.h"

class EventTracer;

namespace Aws {
namespace S3 {
class S3Client;
}
}  // namespace Aws

/// The store's times: how long it waits for the service to catch up (a
/// created bucket answering, an emptied bucket listing nothing), as a pause
/// between probes and the number of probes before it gives up; and the
/// client's time-outs (no data moving for the request time-out, no
/// connection within the connect time-out).
struct S3StoreTimings {
  int64_t pauseMs = 1000;
  uint32_t maxEvaluations = 120;
  long requestTimeoutMs = 30000;
  long connectTimeoutMs = 10000;
};

class S3Store : public CallableActor<ObjectStore, ObjectStoreConfig, RemoteCacheControl> {
 public:
  /// Makes no request: the client is built when the actor starts. A
  /// read-only store never writes to the service (see BucketExists).
  S3Store(const ObjectStoreProviderConfig& providerConfig, const ObjectStoreConcurrency& concurrency,
          StorageClass storageClass, const std::optional<RemoteCacheConfiguration>& remoteCacheConfig,
          S3StoreTimings timings = {});
  ~S3Store() override;

  void OnStart() override;
  void OnStop() override;

  // ObjectStore
  Type GetType() const override;
  std::string ConstructBucketName(std::string prefix, std::string kelsumId) const override;
  /// Probes the marker object. When the probe fails, a writing store claims
  /// the bucket by writing the marker (false when the bucket is missing); a
  /// read-only store lists the bucket instead and writes nothing.
  bool BucketExists(const std::string& bucket, const std::string& objectPrefix) override;
  void CreateBucket(const std::string& bucket, const std::string& objectPrefix) override;
  void EmptyBucket(const std::string& bucket) override;
  void DeleteBucket(const std::string& bucket, const std::string& objectPrefix) override;
  MemRange GetObject(const std::string& bucket, const std::string& key, BasicMutableBuffer* buffer, uint64_t offset,
                     GetObjectOptions options) override;
  void PutObject(const std::string& bucket, const std::string& key, MemRange data,
                 ObjectStoreRetryStrategy strategy) override;
  ObjectInfo HeadObject(const std::string& bucket, const std::string& key) override;
  void DeleteObject(const std::string& bucket, const std::string& key) override;
  std::vector<ObjectInfo> ListObjects(const std::string& bucket, const std::string& prefix,
                                      ListObjectsContext* context) override;

  // ObjectStoreConfig
  /// Refused (InvalidArgumentException, nothing changed) when exactly one of
  /// the access key id and the secret key is given.
  void Reconfigure(const ConnectionParams& params) override;
  void SetConcurrency(const ObjectStoreConcurrency& concurrency) override;
  void ResetConnections() override;
  /// Carries the credentials in clear text: passed on, never logged.
  ConnectionParams GetConnectionParams() const override;

  // RemoteCacheControl
  void ChangedRemoteCacheConfiguration(const std::optional<RemoteCacheConfiguration>& configuration) override;

 protected:
  void SetReadOnly() { readOnly_ = true; }
  /// Evaluates `condition` until it holds, pausing between evaluations (the
  /// actor serves other calls meanwhile); warns after every 10 false ones and
  /// throws ObjectStoreException (retriable) after the limit.
  bool WaitForOperation(const std::function<bool()>& condition);

 private:
  void CreateClient();
  /// The current client; ObjectStoreAuthException when there is none (the
  /// credentials were given by half).
  std::shared_ptr<Aws::S3::S3Client> Client(const char* operation) const;
  const Logger& Log() const;
  void WaitForBucketToEmpty(const std::string& bucket);
  std::string TryHandleCommonException(const S3StoreErrorException& e, const std::string& operation,
                                       const std::string& name) const;
  [[noreturn]] void HandleS3Exception(const S3StoreErrorException& e, const std::string& operation,
                                      const std::string& name) const;
  [[noreturn]] void HandleS3PutException(const S3StoreErrorException& e, const std::string& operation,
                                         const std::string& key, const std::string& bucket) const;
  [[noreturn]] void AwaitHandleS3GetException(const S3StoreErrorException& e, const std::string& operation,
                                              const std::string& bucket, const std::string& key);
  [[noreturn]] void AwaitHandleResourceNotFoundException(const std::string& bucket, const std::string& key);

  EventTracer* tracer_;
  ObjectStoreProviderConfig providerConfig_;
  ObjectStoreConcurrency concurrency_;
  StorageClass storageClass_;
  std::optional<RemoteCacheConfiguration> remoteCacheConfig_;
  std::shared_ptr<Aws::S3::S3Client> client_;
  ResetFlag resetFlag_;
  S3StoreTimings timings_;
  bool readOnly_ = false;
};

/// What kelsum initialisation hands the actor system: a writing S3Store, or
/// for read-only access ReadOnlyObjectStore<S3Store, 0>.
std::function<Actor*()> MakeS3StoreBuilder(const ObjectStoreProviderConfig& providerConfig,
                                           const ObjectStoreConcurrency& concurrency, StorageClass storageClass,
                                           const std::optional<RemoteCacheConfiguration>& remoteCacheConfig,
                                           bool readOnly, S3StoreTimings timings = {});
