// The layer between the S3 store's actor and the S3 client: each operation
// starts the client's asynchronous call and hands back a future that the
// calling actor awaits; the client's handler (on one of its threads) turns
// the outcome into a result or an exception and completes the query behind
// that future. Object bodies stream straight from and into caller memory.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Actors/PromiseMessage.h"
#include "Common/Buffers/MemRange.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Compat/S3/S3Client.h"
#include "ObjectStore/Interface/ObjectStore.h"

class BasicMutableBuffer;

/// An S3StoreException that carries the service's error record. Retriable.
/// An error of unknown type named "slowdown" in any letter case is kept as
/// SLOW_DOWN ("SlowDown", retryable), so that it is told apart from other
/// unknown errors.
class S3StoreErrorException : public S3StoreException {
 public:
  explicit S3StoreErrorException(const Aws::S3::S3Error& error);

  const Aws::S3::S3Error& GetError() const { return error_; }

 private:
  Aws::S3::S3Error error_;
};

/// "SLOW_DOWN(19)"; a value without a name gives only "(25)".
std::string S3ErrorTypeToString(Aws::S3::S3Errors type);

/// One generation of a store's connections: set once, when the store resets
/// them; never cleared (the store makes a new one instead).
using ResetFlag = ConnectionResetFlag;

class S3LowLevelHelper {
 public:
  template <typename R>
  using QueryRef = std::shared_ptr<Query<R>>;
  template <typename R>
  using FutureRef = std::shared_ptr<Future<R>>;

  // The client, the buffer, the payload, the hit flag and the context must
  // stay valid until the returned future has completed; the sender is the
  // actor that awaits it. A reset flag that is set stops a transfer at its
  // next chunk, and its failure is then a connection reset.

  /// Reads `buffer`'s size from `offset` on into the buffer; the result is
  /// the buffer's data with the number of bytes received.
  static FutureRef<MemRange> GetObjectAsync(const Aws::S3::S3Client& client, const std::string& bucket,
                                            const std::string& key, BasicMutableBuffer* buffer, unsigned long offset,
                                            std::weak_ptr<ActorRefBase> sender, bool* remoteCacheHit,
                                            const ResetFlag& resetFlag);
  static FutureRef<void> PutObjectAsync(const Aws::S3::S3Client& client, const std::string& bucket,
                                        const std::string& key, const MemRange& payload,
                                        Aws::S3::Model::StorageClass storageClass,
                                        std::weak_ptr<ActorRefBase> sender, const ResetFlag& resetFlag);
  static FutureRef<ObjectInfo> HeadObjectAsync(const Aws::S3::S3Client& client, const std::string& bucket,
                                               const std::string& key, std::weak_ptr<ActorRefBase> sender,
                                               const ResetFlag& resetFlag);
  static FutureRef<void> DeleteObjectAsync(const Aws::S3::S3Client& client, const std::string& bucket,
                                           const std::string& key, std::weak_ptr<ActorRefBase> sender,
                                           const ResetFlag& resetFlag);
  /// One page after the context's marker; the context (may be null) then
  /// tells whether more follow and where they start.
  static FutureRef<std::vector<ObjectInfo>> ListObjectsAsync(const Aws::S3::S3Client& client,
                                                             const std::string& bucket, const std::string& prefix,
                                                             ListObjectsContext* context,
                                                             std::weak_ptr<ActorRefBase> sender,
                                                             const ResetFlag& resetFlag);
  static FutureRef<void> CreateBucketAsync(const Aws::S3::S3Client& client, const std::string& provider,
                                           bool locationConstraint, const std::string& region,
                                           const std::string& bucket, std::weak_ptr<ActorRefBase> sender);
  static FutureRef<void> DeleteBucketAsync(const Aws::S3::S3Client& client, const std::string& bucket,
                                           std::weak_ptr<ActorRefBase> sender);

  static Aws::S3::Model::GetObjectRequest CreateGetObjectRequest(const std::string& bucket, const std::string& key,
                                                                 BasicMutableBuffer* buffer, unsigned long offset);
  /// The request of CreateBucketAsync, with its location constraint.
  static Aws::S3::Model::CreateBucketRequest CreateCreateBucketRequest(const std::string& provider,
                                                                       bool locationConstraint,
                                                                       const std::string& region,
                                                                       const std::string& bucket);

  template <typename O>
  static void CompleteQuery(const O& outcome, const QueryRef<void>& query, const ResetFlag& resetFlag) {
    if (outcome.IsSuccess()) {
      query->Complete(std::make_unique<ResultMessage<void>>());
      return;
    }
    query->Fail(FailureOf(outcome.GetError(), resetFlag));
  }

  template <typename R, typename O>
  static void CompleteQuery(const O& outcome, const QueryRef<R>& query, const std::function<R(const O&)>& builder,
                            const ResetFlag& resetFlag) {
    if (outcome.IsSuccess()) {
      query->Complete(std::make_unique<ResultMessage<R>>(builder(outcome)));
      return;
    }
    query->Fail(FailureOf(outcome.GetError(), resetFlag));
  }

 private:
  /// A connection reset when the flag is set, else the service's error.
  static std::exception_ptr FailureOf(const Aws::S3::S3Error& error, const ResetFlag& resetFlag);
  template <typename Request>
  static void AttachCancelHandlerPerChunks(Request* request, const ResetFlag& resetFlag) {
    if (resetFlag == nullptr) {
      return;
    }
    request->SetContinueRequestHandler([resetFlag](const Aws::Http::HttpRequest*) { return !resetFlag->load(); });
  }
};
