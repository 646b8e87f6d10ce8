// The object store of an in-memory kelsum: buckets and objects live in the
// process's memory and nothing survives it. It answers the store interfaces
// like any other back end, with the same error classes, so that the chain
// above it (scheduler, block pipeline) cannot tell it from a remote store;
// the connection and scheduler controls have nothing to act on and do
// nothing.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/CallableActor.h"
#include "Common/Buffers/MutableBuffer.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"

class Logger;

class MemObjectStore
    : public CallableActor<ObjectStore, ObjectStoreConfig, ObjectStoreSchedulerBase, RemoteCacheControl> {
 public:
  /// One stored object: its bytes (the buffer's size is the object's size)
  /// and the time it was first put.
  class Object : public MutableBuffer {
   public:
    Object() : created(std::chrono::system_clock::now()) {}
    const std::chrono::system_clock::time_point created;
  };

  /// Keys compare byte-wise (std::string's order), the shorter first when
  /// one is a prefix of the other.
  using ObjectMap = std::map<std::string, std::shared_ptr<Object>>;

  /// A page of a listing holds at most this many entries.
  static constexpr size_t kListPageSize = 25;

  /// With a non-empty `bucketName` the store starts with that bucket, empty.
  explicit MemObjectStore(const std::string& bucketName);

  // ObjectStore
  Type GetType() const override;
  /// Uses no state: may be called before the actor starts.
  std::string ConstructBucketName(std::string prefix, std::string kelsumId) const override;
  bool BucketExists(const std::string& bucket, const std::string& objectPrefix) override;
  /// An existing bucket stays as it is.
  void CreateBucket(const std::string& bucket, const std::string& objectPrefix) override;
  void EmptyBucket(const std::string& bucket) override;
  /// BucketNotEmptyException "Bucket is not empty!" while it holds objects.
  void DeleteBucket(const std::string& bucket, const std::string& objectPrefix) override;
  /// Copies min(object size - offset, buffer size) bytes to the start of the
  /// buffer, whose size does not change; an offset at or past the end reads
  /// nothing.
  MemRange GetObject(const std::string& bucket, const std::string& key, BasicMutableBuffer* buffer, uint64_t offset,
                     GetObjectOptions options) override;
  /// Never creates the bucket; an overwrite keeps the first put's time.
  void PutObject(const std::string& bucket, const std::string& key, MemRange data,
                 ObjectStoreRetryStrategy strategy) override;
  ObjectInfo HeadObject(const std::string& bucket, const std::string& key) override;
  /// A missing key is an error here (ObjectNotFoundException).
  void DeleteObject(const std::string& bucket, const std::string& key) override;
  /// Pages of kListPageSize entries in byte-wise key order; a full page
  /// ends the walk even when nothing would follow it.
  std::vector<ObjectInfo> ListObjects(const std::string& bucket, const std::string& prefix,
                                      ListObjectsContext* context) override;

  // ObjectStoreConfig: the parameters are only kept for GetConnectionParams.
  void Reconfigure(const ConnectionParams& params) override;
  void SetConcurrency(const ObjectStoreConcurrency& concurrency) override;
  void ResetConnections() override;
  ConnectionParams GetConnectionParams() const override;

  // ObjectStoreSchedulerBase: nothing to schedule or probe.
  void Ping() override;
  void CheckConnectionState() override;
  void ClockTick() override;
  ObjectStorePerformance GetPerformance() const override;
  /// Every field zero or false.
  ObjectStoreInfo GetInfo() override;
  ConnectionState GetConnectionState() const override;
  void SetGetConfig(const ObjectStoreSchedulerConfig& config) override;
  void SetPutConfig(const ObjectStoreSchedulerConfig& config) override;
  void SetMaxRetryTime(uint64_t milliseconds) override;
  void Connect() override;
  void Disconnect() override;
  void TryReconfigureProxySettings() override;
  void OnProxyResolved() override;

  /// NotImplementedException "This operation is not implemented.": this
  /// store is never read through a remote cache.
  void ChangedRemoteCacheConfiguration(const std::optional<RemoteCacheConfiguration>& configuration) override;

 private:
  std::shared_ptr<ObjectMap> FindBucket(const std::string& bucket) const;
  std::shared_ptr<ObjectMap> GetOrCreateBucket(const std::string& bucket);
  std::shared_ptr<Object> GetOrCreateObject(const std::string& bucket, const std::string& key);
  /// The object, or null when the key is absent; BucketNotFoundException
  /// when the bucket is.
  std::shared_ptr<Object> GetObject(const std::string& bucket, const std::string& key) const;
  const Logger& GetStoreLogger() const;

  std::map<std::string, std::shared_ptr<ObjectMap>> buckets_;
  ConnectionParams parameters_;
};
