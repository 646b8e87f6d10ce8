// The actor that reads objects named by a full URL: presigned object-storage
// URLs and the plain HTTP links behind external files, straight from the URL
// or through the remote cache. It does no HTTP itself: each read is one
// blocking exchange of its accessor, run on a thread of its task pool while
// the call waits on its own stack, so any number of reads overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Actors/CallableActor.h"
#include "ConfigManager/Configurable.h"
#include "ObjectStore/HttpStore/Helpers/AwsThreadPool.h"
#include "ObjectStore/HttpStore/HttpClientParams.h"
#include "ObjectStore/HttpStore/HttpObjectAccessor.h"
#include "ObjectStore/Interface/ObjectStore.h"

class EventTracer;

/// What a task of the pool yields: a GET, a HEAD, a size probe.
using HttpStoreTaskResult = std::variant<HttpObject, HeadObjectResult, HttpFileSizeResult>;

/// Every read fails with ObjectStoreOperationCancelledException until the
/// setting "ExternalFilesEnabled" of the target "FileSystem" is 1, which the
/// store learns from the configuration manager at its start and on every
/// change. A connection reset ends a generation: requests of that
/// generation that fail (and size probes of it whatever their outcome) end
/// with ObjectStoreConnectionResetException. The store never repeats a
/// request; its callers decide.
class HttpStore
    : public CallableActor<HttpObjectStore, ObjectStoreConfig, RemoteCacheControl, Config::ConfigObserver> {
 public:
  /// The form kelsum initialisation builds: HTTPS, 25 connections, 3000 ms
  /// without data, 1000 ms to connect, the given proxy and certificate check.
  HttpStore(const ObjectStoreConcurrency& concurrency, const TcpProxyConfig& proxy,
            const std::optional<RemoteCacheConfiguration>& remoteCacheConfig, bool verifySsl,
            ActorRef configManager);
  /// The same with every client parameter given.
  HttpStore(const ObjectStoreConcurrency& concurrency, const HttpClientParams& params,
            const std::optional<RemoteCacheConfiguration>& remoteCacheConfig, ActorRef configManager);
  /// With the caller's accessor, which a connection reset keeps (there is no
  /// other to make) until a remote-cache change installs a real factory.
  HttpStore(const ObjectStoreConcurrency& concurrency, std::shared_ptr<HttpObjectAccessorBase> accessor,
            ActorRef configManager);
  ~HttpStore() override;

  /// Registers with the configuration manager for "FileSystem" and applies
  /// its settings.
  void OnStart() override;
  /// Shuts the pool down: running exchanges end, waiting callers get
  /// "Dropped.".
  void OnStop() override;

  // HttpObjectStore
  /// With an expected checksum the read fails with
  /// HttpStoreInvalidChecksumException unless the response's etag equals it,
  /// and, when the read covers the whole object and the checksum is an MD5
  /// (32 hexadecimal digits, as object storage gives for objects written in
  /// one piece), unless the MD5 of the bytes received equals it too: a
  /// cache or a proxy that hands out other bytes under the right etag is
  /// caught there.
  MemRange GetObject(const std::string& url, const std::optional<std::string>& expectedChecksum,
                     BasicMutableBuffer* buffer, uint64_t offset, GetObjectOptions options) override;
  HeadObjectResult HeadObject(const std::string& url) override;
  HttpFileSizeResult FetchHttpFileSize(const std::string& url) override;

  // ObjectStoreConfig
  /// Takes the outgoing proxy of the parameters; nothing else of them.
  void Reconfigure(const ConnectionParams& params) override;
  /// Resizes the pool when the download limit changes (dropping the waiting
  /// reads); the upload limit is kept and not used. A download limit of 0
  /// gives the pool one thread.
  void SetConcurrency(const ObjectStoreConcurrency& concurrency) override;
  void ResetConnections() override;
  /// NotImplementedException: the store has no connection parameters.
  ConnectionParams GetConnectionParams() const override;

  // RemoteCacheControl
  /// Later reads go to the remote cache (or straight to the URL without a
  /// configuration); reads under way keep their route.
  void ChangedRemoteCacheConfiguration(const std::optional<RemoteCacheConfiguration>& configuration) override;

  // Config::ConfigObserver
  void OnConfigChanged(const Config::SettingList& settings) override;

  /// The checksum comparison of GetObject: nothing without an expected value;
  /// "Failed to get checksum" without an actual one; "Expected checksum <e>
  /// , actual checksum: <a>" when they differ in any byte.
  static void VerifyChecksum(const std::optional<std::string>& expected, const std::optional<std::string>& actual);
  /// The byte check of GetObject: throws the mismatch text with the MD5 of
  /// `data` as the actual value when `expected` is an MD5 other than it.
  static void VerifyContent(const std::optional<std::string>& expected, MemRange data);

  static std::unique_ptr<HttpRequestBuilder> CreateRequestBuilder(
      const std::optional<RemoteCacheConfiguration>& configuration);
  static std::shared_ptr<HttpObjectAccessorBase> CreateAccessor(
      const HttpClientParams& params, const std::optional<RemoteCacheConfiguration>& configuration);

 private:
  using Pool = AwsThreadPool<HttpStoreTaskResult>;

  void EnsurePool();
  uint32_t PoolThreads() const;
  Pool::TaskRef FetchRangeAsync(const std::string& url, BasicMutableBuffer* buffer, uint64_t offset);
  Pool::TaskRef FetchHeadAsync(const std::string& url);
  Pool::TaskRef FetchHttpFileSizeAsync(const std::string& url);
  void CheckExternalFilesEnabled() const;
  const Logger& Log() const;

  // Owner actor only.
  HttpClientParams params_;
  std::function<std::shared_ptr<HttpObjectAccessorBase>()> accessorFactory_;
  std::shared_ptr<HttpObjectAccessorBase> accessor_;
  std::unique_ptr<Pool> pool_;
  ActorRef configManager_;
  ObjectStoreConcurrency concurrency_;
  EventTracer* tracer_;
  uint8_t externalFilesEnabled_ = 0;
  // Shared with the tasks of the current generation, which only read it.
  ConnectionResetFlag resetFlag_;
};
