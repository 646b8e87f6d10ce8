// The actor that serves object storage on Azure Blob storage: buckets are
// containers, objects block blobs. Each call starts one request through
// AzureLowLevelHelper and awaits it on the actor's own stack, so the actor
// serves other calls (a reset among them) while a request is in flight.
// Requests are signed with the account key; the short-lived account SAS that
// the store may publish for other parties is never used by the store itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/CallableActor.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/Interface/ObjectStore.h"

class AzureRequestException;
struct AzureCancellationToken;
class EventTracer;

namespace pplx {
class cancellation_token_source;
}

/// The store's periodic work, sent by the store to itself.
class AzureStoreInternal {
 public:
  virtual ~AzureStoreInternal() = default;
  /// One attempt to generate and publish an account SAS; schedules the next.
  virtual void ScheduledGenerateSasToken() = 0;
};

class AzureStore : public CallableActor<ObjectStore, ObjectStoreConfig, AzureStoreInternal, RemoteCacheControl> {
 public:
  /// The emulator's own account and addresses.
  static constexpr const char* kDevelopmentStorage = "UseDevelopmentStorage=true";

  /// Neither connects nor checks the parameters: the client is built when
  /// the actor starts. With `useDevelopmentStorage` the account is the one
  /// `developmentStorage` names (a connection string, see
  /// azure::storage::cloud_storage_account::parse) and `providerConfig` is
  /// not read for it.
  AzureStore(bool useDevelopmentStorage, const ObjectStoreProviderConfig& providerConfig, bool generateSasTokens,
             std::string developmentStorage = kDevelopmentStorage);
  ~AzureStore() override;

  void OnStart() override;
  void OnStop() override;

  // ObjectStore
  Type GetType() const override;
  std::string ConstructBucketName(std::string prefix, std::string kelsumId) const override;
  bool BucketExists(const std::string& bucket, const std::string& objectPrefix) override;
  void CreateBucket(const std::string& bucket, const std::string& objectPrefix) override;
  void EmptyBucket(const std::string& bucket) override;
  /// Deletes the container only when it holds no blob at all, of any
  /// prefix: another kelsum's blobs in a shared container are never deleted
  /// with it (BucketNotEmptyException, nothing deleted).
  void DeleteBucket(const std::string& bucket, const std::string& objectPrefix) override;
  /// A missing container is BucketNotFoundException (retriable), as for
  /// every other operation; a missing blob ObjectNotFoundException.
  MemRange GetObject(const std::string& bucket, const std::string& key, BasicMutableBuffer* buffer, uint64_t offset,
                     GetObjectOptions options) override;
  void PutObject(const std::string& bucket, const std::string& key, MemRange data,
                 ObjectStoreRetryStrategy strategy) override;
  ObjectInfo HeadObject(const std::string& bucket, const std::string& key) override;
  void DeleteObject(const std::string& bucket, const std::string& key) override;
  std::vector<ObjectInfo> ListObjects(const std::string& bucket, const std::string& prefix,
                                      ListObjectsContext* context) override;

  // ObjectStoreConfig
  void Reconfigure(const ConnectionParams& params) override;
  void SetConcurrency(const ObjectStoreConcurrency& concurrency) override;
  /// Requests in flight are cancelled and fail with
  /// ObjectStoreConnectionResetException; later ones use a new client.
  void ResetConnections() override;
  /// Carries the account key in clear text: passed on, never logged.
  ConnectionParams GetConnectionParams() const override;

  // AzureStoreInternal
  void ScheduledGenerateSasToken() override;

  // RemoteCacheControl
  void ChangedRemoteCacheConfiguration(const std::optional<RemoteCacheConfiguration>& configuration) override;

  /// Seconds a generated token is valid, and between two attempts.
  static int64_t SasTokenValidity();
  static int64_t SasTokenRefreshInterval();

  /// The account SAS the store publishes: read and create on blob objects,
  /// valid until `expiry`; plain HTTP allowed only when the account's
  /// address is on loopback. Empty before the first client was built.
  std::string MakeSasToken(std::time_t expiry) const;

 protected:
  struct AzureClient;
  using ResetFlag = ConnectionResetFlag;

  bool ShouldRetryOnReset(const AzureRequestException& e, unsigned attempt) const;

 private:
  void CreateClient();
  std::shared_ptr<AzureClient> GetClientRef() const;
  std::unique_ptr<AzureCancellationToken> NewCancellationToken() const;
  void PutBlobWithRetry(const std::string& container, const std::string& blob, MemRange data);
  void GenerateSasToken();
  const Logger& Log() const;
  [[noreturn]] void HandleCommonException(const AzureRequestException& e, const std::string& operation,
                                          const std::string& bucket, const std::string& key) const;
  /// Runs `request` as one guarded request of `operation`: the reset check
  /// before it, a cancellation turned into a reset when the flag was set
  /// meanwhile, an Azure error first offered to `special` (which may throw)
  /// and then mapped.
  template <typename Request>
  auto Guarded(const char* operation, const std::string& bucket, const std::string& key, Request&& request,
               const std::function<void(const AzureRequestException&)>& special = {});

  EventTracer* tracer_;
  ObjectStoreProviderConfig providerConfig_;
  std::shared_ptr<AzureClient> client_;
  std::shared_ptr<pplx::cancellation_token_source> cancellationSource_;
  ResetFlag resetFlag_;
  bool useDevelopmentStorage_;
  bool generateSasTokens_;
  std::string developmentStorage_;
  ActorRef configManager_;
};

/// What kelsum initialisation hands the actor system: a writing AzureStore,
/// or for read-only access ReadOnlyObjectStore<AzureStore, 0>.
std::function<Actor*()> MakeAzureStoreBuilder(bool useDevelopmentStorage,
                                              const ObjectStoreProviderConfig& providerConfig,
                                              bool generateSasTokens, bool readOnly,
                                              std::string developmentStorage = AzureStore::kDevelopmentStorage);
