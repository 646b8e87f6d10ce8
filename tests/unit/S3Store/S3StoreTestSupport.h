// What the S3 store's tests share: one S3 server for the whole program (each
// test works in buckets of its own), an actor system, stores built by the
// store's own factory, and an S3 client that fills buckets quickly.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CallableTestSupport.h"
#include "Compat/S3/S3Client.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "ObjectStore/S3Store/S3Store.h"
#include "S3rverPeer.h"

namespace s3_test {

/// The server of this test program, started on first use.
inline S3rverPeer& Peer() {
  // An object, not a leaked pointer: the server and its directory go with
  // the test program.
  static const bool sdkReady = (AwsSdkManager::InitApi(), true);
  static S3rverPeer peer(ORVIK_S3RVER_LAUNCHER);
  (void)sdkReady;
  return peer;
}

inline ObjectStoreConnectionParams Params(const std::string& endpoint,
                                          const std::string& id = S3rverPeer::kAccessKeyId,
                                          const std::string& secret = S3rverPeer::kSecretKey) {
  return {{"provider", "aws"},  {"region", "us-east-1"}, {"endpoint", endpoint},
          {"protocol", "http"}, {"accessKeyId", id},     {"secretKey", secret}};
}

/// A bucket name no other test uses.
inline std::string UniqueBucket(const std::string& stem) {
  static std::atomic<int> next{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++next);
}

class S3StoreFixture : public callable_test::SystemFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(Peer().Ready()) << "The S3 server did not start: run ./dev deps"; }

  ActorRef MakeStore(const ObjectStoreConnectionParams& params, bool readOnly = false, S3StoreTimings timings = {},
                     ObjectStoreConcurrency concurrency = {16, 16}) {
    static std::atomic<int> next{0};
    storeName_ = "S3Store" + std::to_string(++next);
    return system_.CreateActorOf(system_.GetDispatcher(), storeName_,
                                 MakeS3StoreBuilder(ObjectStoreProviderConfig(params), concurrency,
                                                    StorageClass::Standard, std::nullopt, readOnly, timings));
  }
  ActorRef MakeStore() { return MakeStore(Params(Peer().Endpoint())); }

  template <typename M, typename... Args>
  static auto On(const ActorRef& store, M method, Args&&... args) {
    return CallExternal(0, store, method, std::forward<Args>(args)...);
  }

  /// A bucket created through `store`.
  std::string NewBucket(const ActorRef& store, const std::string& stem) {
    const std::string bucket = UniqueBucket(stem);
    On(store, &ObjectStore::CreateBucket, bucket, std::string());
    return bucket;
  }

  static void Put(const ActorRef& store, const std::string& bucket, const std::string& key,
                  const std::string& data) {
    On(store, &ObjectStore::PutObject, bucket, key, MemRange(data.data(), data.size()),
       ObjectStoreRetryStrategy::RetryWithTimeout);
  }

  /// `size` bytes from `offset` on, as the store reads them.
  static std::string Get(const ActorRef& store, const std::string& bucket, const std::string& key, uint64_t offset,
                         size_t size) {
    std::vector<char> memory(size);
    BasicMutableBuffer buffer(memory.data(), memory.size());
    const MemRange read = On(store, &ObjectStore::GetObject, bucket, key, &buffer, offset, GetObjectOptions());
    EXPECT_EQ(read.Data(), memory.data());
    return std::string(read.Data(), read.Size());
  }

  /// The name of the store made last, which is also its logger's.
  std::string storeName_;

  static std::vector<std::string> Keys(const std::vector<ObjectInfo>& objects) {
    std::vector<std::string> keys;
    for (const ObjectInfo& object : objects) {
      keys.push_back(object.key);
    }
    return keys;
  }
};

/// A client of the layer below the store, for filling buckets in parallel.
inline std::unique_ptr<Aws::S3::S3Client> MakeClient(const std::string& endpoint, unsigned connections = 16) {
  Aws::Client::ClientConfiguration configuration;
  configuration.scheme = Aws::Http::Scheme::HTTP;
  configuration.endpointOverride = endpoint;
  configuration.region = "us-east-1";
  configuration.maxConnections = connections;
  // Requests queued behind the connection limit count as idle to the HTTP
  // client: a fill of a thousand objects waits longer than a stall would.
  configuration.requestTimeoutMs = 120000;
  return std::make_unique<Aws::S3::S3Client>(
      Aws::Auth::AWSCredentials(S3rverPeer::kAccessKeyId, S3rverPeer::kSecretKey), configuration,
      Aws::Client::AWSAuthV4Signer::PayloadSigningPolicy::Never, false);
}

/// Writes one-byte objects under `keys` in parallel; the number that failed
/// (the first failure is reported).
inline int PutMany(const std::string& endpoint, const std::string& bucket, const std::vector<std::string>& keys) {
  auto client = MakeClient(endpoint);
  std::atomic<size_t> remaining{keys.size()};
  std::atomic<int> failures{0};
  std::promise<void> done;
  for (const std::string& key : keys) {
    Aws::S3::Model::PutObjectRequest request;
    request.SetBucket(bucket);
    request.SetKey(key);
    request.SetBody(std::make_shared<std::stringstream>("x"));
    request.SetContentLength(1);
    client->PutObjectAsync(request, [&, key](const Aws::S3::S3Client*, const Aws::S3::Model::PutObjectRequest&,
                                             Aws::S3::Model::PutObjectOutcome outcome,
                                             const std::shared_ptr<const Aws::Client::AsyncCallerContext>&) {
      if (!outcome.IsSuccess() && failures++ == 0) {
        ADD_FAILURE() << key << ": " << outcome.GetError().GetExceptionName() << " "
                      << outcome.GetError().GetMessage();
      }
      if (--remaining == 0) {
        done.set_value();
      }
    });
  }
  if (!keys.empty()) {
    done.get_future().wait();
  }
  return failures;
}

}  // namespace s3_test
