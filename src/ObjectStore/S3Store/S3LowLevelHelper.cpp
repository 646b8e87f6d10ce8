#include "ObjectStore/S3Store/S3LowLevelHelper.h"

#include <algorithm>
#include <cctype>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Utils/Utf8.h"
#include "ObjectStore/Common/MemRangeStream.h"
#include "ObjectStore/Common/ObjectStoreHttpHelpers.h"

namespace {

using Aws::S3::S3Error;
using Aws::S3::S3Errors;

S3Error Rewritten(const S3Error& error) {
  if (error.GetErrorType() == S3Errors::UNKNOWN && Utf8ToLower(error.GetExceptionName()) == "slowdown") {
    return S3Error(S3Errors::SLOW_DOWN, "SlowDown", error.GetMessage(), true);
  }
  return error;
}

int64_t ToNanoseconds(const Aws::Utils::DateTime& time) { return time.Millis() * 1000000; }

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  const std::string_view other(b);
  return a.size() == other.size() && std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

template <typename R>
std::pair<S3LowLevelHelper::QueryRef<R>, S3LowLevelHelper::FutureRef<R>> MakeQuery(
    const std::weak_ptr<ActorRefBase>& sender) {
  auto future = std::make_shared<Future<R>>();
  auto query = std::make_shared<Query<R>>(sender, std::unique_ptr<Message>(), FutureMessageRef(future));
  return {std::move(query), std::move(future)};
}

}  // namespace

S3StoreErrorException::S3StoreErrorException(const S3Error& error)
    : S3StoreException(error.GetMessage(), 1), error_(Rewritten(error)) {}

std::string S3ErrorTypeToString(S3Errors type) {
#define ORVIK_S3_ERROR_NAME(name, number) \
  case S3Errors::name:                    \
    text = #name;                         \
    break;
  std::string text;
  switch (type) {
    ORVIK_AWS_CORE_ERRORS(ORVIK_S3_ERROR_NAME)
    ORVIK_S3_ERROR_NAME(BUCKET_ALREADY_EXISTS, 129)
    ORVIK_S3_ERROR_NAME(BUCKET_ALREADY_OWNED_BY_YOU, 130)
    ORVIK_S3_ERROR_NAME(INVALID_OBJECT_STATE, 131)
    ORVIK_S3_ERROR_NAME(NO_SUCH_BUCKET, 132)
    ORVIK_S3_ERROR_NAME(NO_SUCH_KEY, 133)
    ORVIK_S3_ERROR_NAME(NO_SUCH_UPLOAD, 134)
    ORVIK_S3_ERROR_NAME(OBJECT_ALREADY_IN_ACTIVE_TIER, 135)
    ORVIK_S3_ERROR_NAME(OBJECT_NOT_IN_ACTIVE_TIER, 136)
  }
#undef ORVIK_S3_ERROR_NAME
  return text + "(" + std::to_string(static_cast<int>(type)) + ")";
}

std::exception_ptr S3LowLevelHelper::FailureOf(const S3Error& error, const ResetFlag& resetFlag) {
  if (IsConnectionReset(resetFlag)) {
    return ORVIK_MAKE_EXCEPTION_PTR(ObjectStoreConnectionResetException());
  }
  return ORVIK_MAKE_EXCEPTION_PTR(S3StoreErrorException(error));
}

Aws::S3::Model::GetObjectRequest S3LowLevelHelper::CreateGetObjectRequest(const std::string& bucket,
                                                                          const std::string& key,
                                                                          BasicMutableBuffer* buffer,
                                                                          unsigned long offset) {
  Aws::S3::Model::GetObjectRequest request;
  request.SetBucket(bucket);
  request.SetKey(key);
  request.SetRange(MakeRangeHeaderValue(offset, buffer->Size()));
  request.SetResponseStreamFactory([buffer] { return new MemRangeStream(buffer->GetBuffer()); });
  return request;
}

S3LowLevelHelper::FutureRef<MemRange> S3LowLevelHelper::GetObjectAsync(
    const Aws::S3::S3Client& client, const std::string& bucket, const std::string& key, BasicMutableBuffer* buffer,
    unsigned long offset, std::weak_ptr<ActorRefBase> sender, bool* remoteCacheHit, const ResetFlag& resetFlag) {
  auto [query, future] = MakeQuery<MemRange>(sender);
  auto request =
      std::make_unique<Aws::S3::Model::GetObjectRequest>(CreateGetObjectRequest(bucket, key, buffer, offset));
  AttachCancelHandlerPerChunks(request.get(), resetFlag);
  client.GetObjectAsync(*request, [query = query, buffer, remoteCacheHit, resetFlag](
                                      const Aws::S3::S3Client*, const Aws::S3::Model::GetObjectRequest&,
                                      Aws::S3::Model::GetObjectOutcome outcome,
                                      const std::shared_ptr<const Aws::Client::AsyncCallerContext>&) {
    const std::function<MemRange(const Aws::S3::Model::GetObjectOutcome&)> builder =
        [buffer, remoteCacheHit](const Aws::S3::Model::GetObjectOutcome& done) {
          if (remoteCacheHit != nullptr) {
            const Aws::S3::Model::Metadata& metadata = done.GetResult().GetMetadata();
            if (const auto found = metadata.find("cache-status"); found != metadata.end()) {
              *remoteCacheHit = EqualsIgnoringCase(found->second, "HIT");
            }
          }
          const auto length = std::min<uint64_t>(
              static_cast<uint64_t>(std::max<int64_t>(done.GetResult().GetContentLength(), 0)), buffer->Size());
          return MemRange(buffer->Data(), length);
        };
    CompleteQuery(outcome, query, builder, resetFlag);
  });
  return future;
}

S3LowLevelHelper::FutureRef<void> S3LowLevelHelper::PutObjectAsync(
    const Aws::S3::S3Client& client, const std::string& bucket, const std::string& key, const MemRange& payload,
    Aws::S3::Model::StorageClass storageClass, std::weak_ptr<ActorRefBase> sender, const ResetFlag& resetFlag) {
  auto [query, future] = MakeQuery<void>(sender);
  auto request = std::make_unique<Aws::S3::Model::PutObjectRequest>();
  request->SetBucket(bucket);
  request->SetKey(key);
  request->SetBody(std::make_shared<MemRangeStream>(payload));
  request->SetContentLength(static_cast<int64_t>(payload.Size()));
  request->SetContentType("application/octet-stream");
  request->SetStorageClass(storageClass);
  AttachCancelHandlerPerChunks(request.get(), resetFlag);
  client.PutObjectAsync(*request,
                        [query = query, resetFlag](const Aws::S3::S3Client*, const Aws::S3::Model::PutObjectRequest&,
                                                   Aws::S3::Model::PutObjectOutcome outcome,
                                                   const std::shared_ptr<const Aws::Client::AsyncCallerContext>&) {
                          CompleteQuery(outcome, query, resetFlag);
                        });
  return future;
}

S3LowLevelHelper::FutureRef<ObjectInfo> S3LowLevelHelper::HeadObjectAsync(const Aws::S3::S3Client& client,
                                                                          const std::string& bucket,
                                                                          const std::string& key,
                                                                          std::weak_ptr<ActorRefBase> sender,
                                                                          const ResetFlag& resetFlag) {
  auto [query, future] = MakeQuery<ObjectInfo>(sender);
  auto request = std::make_unique<Aws::S3::Model::HeadObjectRequest>();
  request->SetBucket(bucket);
  request->SetKey(key);
  AttachCancelHandlerPerChunks(request.get(), resetFlag);
  client.HeadObjectAsync(
      *request, [query = query, key, resetFlag](const Aws::S3::S3Client*, const Aws::S3::Model::HeadObjectRequest&,
                                                Aws::S3::Model::HeadObjectOutcome outcome,
                                                const std::shared_ptr<const Aws::Client::AsyncCallerContext>&) {
        const std::function<ObjectInfo(const Aws::S3::Model::HeadObjectOutcome&)> builder =
            [&key](const Aws::S3::Model::HeadObjectOutcome& done) {
              return ObjectInfo{key, ToNanoseconds(done.GetResult().GetLastModified()),
                                static_cast<uint64_t>(std::max<int64_t>(done.GetResult().GetContentLength(), 0))};
            };
        CompleteQuery(outcome, query, builder, resetFlag);
      });
  return future;
}

S3LowLevelHelper::FutureRef<void> S3LowLevelHelper::DeleteObjectAsync(const Aws::S3::S3Client& client,
                                                                      const std::string& bucket,
                                                                      const std::string& key,
                                                                      std::weak_ptr<ActorRefBase> sender,
                                                                      const ResetFlag& resetFlag) {
  auto [query, future] = MakeQuery<void>(sender);
  auto request = std::make_unique<Aws::S3::Model::DeleteObjectRequest>();
  request->SetBucket(bucket);
  request->SetKey(key);
  AttachCancelHandlerPerChunks(request.get(), resetFlag);
  client.DeleteObjectAsync(
      *request, [query = query, resetFlag](const Aws::S3::S3Client*, const Aws::S3::Model::DeleteObjectRequest&,
                                           Aws::S3::Model::DeleteObjectOutcome outcome,
                                           const std::shared_ptr<const Aws::Client::AsyncCallerContext>&) {
        CompleteQuery(outcome, query, resetFlag);
      });
  return future;
}

S3LowLevelHelper::FutureRef<std::vector<ObjectInfo>> S3LowLevelHelper::ListObjectsAsync(
    const Aws::S3::S3Client& client, const std::string& bucket, const std::string& prefix,
    ListObjectsContext* context, std::weak_ptr<ActorRefBase> sender, const ResetFlag& resetFlag) {
  auto [query, future] = MakeQuery<std::vector<ObjectInfo>>(sender);
  auto request = std::make_unique<Aws::S3::Model::ListObjectsRequest>();
  request->SetBucket(bucket);
  if (!prefix.empty()) {
    request->SetPrefix(prefix);
  }
  if (context != nullptr && !context->marker.empty()) {
    request->SetMarker(context->marker);
  }
  AttachCancelHandlerPerChunks(request.get(), resetFlag);
  client.ListObjectsAsync(*request, [query = query, context, resetFlag](
                                        const Aws::S3::S3Client*, const Aws::S3::Model::ListObjectsRequest&,
                                        Aws::S3::Model::ListObjectsOutcome outcome,
                                        const std::shared_ptr<const Aws::Client::AsyncCallerContext>&) {
    const std::function<std::vector<ObjectInfo>(const Aws::S3::Model::ListObjectsOutcome&)> builder =
        [context](const Aws::S3::Model::ListObjectsOutcome& done) {
          const Aws::S3::Model::ListObjectsResult& result = done.GetResult();
          std::vector<ObjectInfo> page;
          page.reserve(result.GetContents().size());
          for (const Aws::S3::Model::Object& object : result.GetContents()) {
            page.push_back(ObjectInfo{object.GetKey(), ToNanoseconds(object.GetLastModified()),
                                      static_cast<uint64_t>(std::max<int64_t>(object.GetSize(), 0))});
          }
          if (context != nullptr) {
            context->truncated = result.GetIsTruncated();
            // A truncated page without entries would have no last key: the
            // marker stays, so the next page starts where this one did.
            if (!context->truncated) {
              context->marker.clear();
            } else if (!page.empty()) {
              context->marker = page.back().key;
            }
          }
          return page;
        };
    CompleteQuery(outcome, query, builder, resetFlag);
  });
  return future;
}

Aws::S3::Model::CreateBucketRequest S3LowLevelHelper::CreateCreateBucketRequest(const std::string& provider,
                                                                                bool locationConstraint,
                                                                                const std::string& region,
                                                                                const std::string& bucket) {
  Aws::S3::Model::CreateBucketRequest request;
  request.SetACL(Aws::S3::Model::BucketCannedACL::private_);
  request.SetBucket(bucket);
  const bool send = Utf8ToLower(provider) == "aws" ? !region.empty() && region != "us-east-1"
                                                   : locationConstraint && !region.empty();
  if (send) {
    Aws::S3::Model::CreateBucketConfiguration configuration;
    configuration.SetLocationConstraint(region);
    request.SetCreateBucketConfiguration(std::move(configuration));
  }
  return request;
}

S3LowLevelHelper::FutureRef<void> S3LowLevelHelper::CreateBucketAsync(
    const Aws::S3::S3Client& client, const std::string& provider, bool locationConstraint, const std::string& region,
    const std::string& bucket, std::weak_ptr<ActorRefBase> sender) {
  auto [query, future] = MakeQuery<void>(sender);
  auto request = std::make_unique<Aws::S3::Model::CreateBucketRequest>(
      CreateCreateBucketRequest(provider, locationConstraint, region, bucket));
  client.CreateBucketAsync(*request,
                           [query = query](const Aws::S3::S3Client*, const Aws::S3::Model::CreateBucketRequest&,
                                           Aws::S3::Model::CreateBucketOutcome outcome,
                                           const std::shared_ptr<const Aws::Client::AsyncCallerContext>&) {
                             CompleteQuery(outcome, query, ResetFlag());
                           });
  return future;
}

S3LowLevelHelper::FutureRef<void> S3LowLevelHelper::DeleteBucketAsync(const Aws::S3::S3Client& client,
                                                                      const std::string& bucket,
                                                                      std::weak_ptr<ActorRefBase> sender) {
  auto [query, future] = MakeQuery<void>(sender);
  auto request = std::make_unique<Aws::S3::Model::DeleteBucketRequest>();
  request->SetBucket(bucket);
  client.DeleteBucketAsync(*request,
                           [query = query](const Aws::S3::S3Client*, const Aws::S3::Model::DeleteBucketRequest&,
                                           Aws::S3::Model::DeleteBucketOutcome outcome,
                                           const std::shared_ptr<const Aws::Client::AsyncCallerContext>&) {
                             CompleteQuery(outcome, query, ResetFlag());
                           });
  return future;
}
