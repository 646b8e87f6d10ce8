// The Azure store's requests to Azure Blob storage. Each call starts one
// request and returns at once the future that the store's actor awaits; the
// request's outcome comes back to the actor as an ordinary message, so no
// store code runs on the HTTP layer's threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <pplx/pplxtasks.h>

#include "Actors/PromiseMessage.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Exceptions.h"
#include "ObjectStore/Interface/ObjectStore.h"

namespace azure {
namespace storage {
class cloud_blob_client;
class storage_exception;
}  // namespace storage
}  // namespace azure

class BasicMutableBuffer;

/// The AzureException of one failed request, with what the answer said: the
/// service's error code (also what()), a readable account of the failure,
/// the HTTP status (0 without an answer) and, for a failure of the HTTP layer
/// itself, its error condition. Retriable, as every AzureException.
class AzureRequestException : public AzureException {
 public:
  AzureRequestException(std::string errorCode, std::string details, int32_t httpStatus,
                        std::optional<std::error_condition> innerCondition);
  const char* what() const noexcept override { return errorCode_.c_str(); }
  const std::string& ErrorCode() const { return errorCode_; }
  const std::string& Details() const { return details_; }
  int32_t HttpStatus() const { return httpStatus_; }
  const std::optional<std::error_condition>& InnerCondition() const { return innerCondition_; }

  /// The exception of a failed request of the blob layer.
  static AzureRequestException FromStorageError(const azure::storage::storage_exception& error);

 private:
  std::string errorCode_;
  std::string details_;
  int32_t httpStatus_;
  std::optional<std::error_condition> innerCondition_;
};

/// One cancellable request's token; a null pointer in its place means the
/// call cannot be cancelled.
struct AzureCancellationToken {
  pplx::cancellation_token token = pplx::cancellation_token::none();
};

class AzureLowLevelHelper {
 public:
  using Client = azure::storage::cloud_blob_client;
  using Token = std::unique_ptr<AzureCancellationToken>;

  /// Reads min(buffer size, what the blob holds from `offset`) bytes into
  /// the buffer's memory; the range is {the buffer's data, the count}.
  static std::shared_ptr<Future<MemRange>> GetBlobAsync(Client& client, const std::string& container,
                                                        const std::string& blob, BasicMutableBuffer* buffer,
                                                        uint64_t offset, const ActorRefWeak& sender, Token token);
  /// The info carries `blob` as its key.
  static std::shared_ptr<Future<ObjectInfo>> BlobPropertiesAsync(Client& client, const std::string& container,
                                                                 const std::string& blob, const ActorRefWeak& sender,
                                                                 Token token);
  /// One page of at most 1000 blobs from the context's marker (the first
  /// page when it is null); a context gets whether more follow and where.
  static std::shared_ptr<Future<std::vector<ObjectInfo>>> ListBlobsAsync(Client& client,
                                                                         const std::string& container,
                                                                         const std::string& prefix,
                                                                         ListObjectsContext* context,
                                                                         const ActorRefWeak& sender, Token token);
  /// Uploads the range, read in place, as the whole blob.
  static std::shared_ptr<Future<void>> PutBlobAsync(Client& client, const std::string& container,
                                                    const std::string& blob, MemRange data,
                                                    const ActorRefWeak& sender, Token token);
  static std::shared_ptr<Future<void>> DeleteBlobAsync(Client& client, const std::string& container,
                                                       const std::string& blob, const ActorRefWeak& sender,
                                                       Token token);
  static std::shared_ptr<Future<bool>> ContainerExistsAsync(Client& client, const std::string& container,
                                                            const ActorRefWeak& sender, Token token);
  /// True when created, false when it existed; never cancellable.
  static std::shared_ptr<Future<bool>> CreateContainerAsync(Client& client, const std::string& container,
                                                            const ActorRefWeak& sender);
  /// Never cancellable.
  static std::shared_ptr<Future<void>> DeleteContainerAsync(Client& client, const std::string& container,
                                                            const ActorRefWeak& sender);

  /// Sizes the HTTP layer's thread pool once per process; a later call with
  /// another count throws InternalErrorException "The Azure SDK thread pool
  /// is not resizable!".
  static void InitApi(uint32_t threads);
  /// Once per process: InternalErrorException "Azure SDK needs to be
  /// shutdown only once per process lifetime" on a second call.
  static void ShutdownApi();
};
