/*
 * Starts Azure Blob requests and turns each outcome into the answer of a query whose future the
 * caller holds. A request method prepares its reference, streams and token, then hands Run a
 * starter and a completion; Run attaches ProcessResult, which completes the query on success and
 * fails it with an exception otherwise. Buffers, data and list contexts are used by raw pointer
 * until the future is answered, so the caller keeps them alive. InitApi and ShutdownApi guard
 * process-wide state with a once flag and atomics.
 */
#include "ObjectStore/AzureStore/AzureLowLevelHelper.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

#include <cpprest/http_client.h>
#include <cpprest/rawptrstream.h>

#include "Actors/MethodCallMessage.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Logging/Logger.h"
#include "Compat/Azure/BlobClient.h"

namespace {

using namespace azure::storage;

// The result is a copy tied to the same source, so the caller's unique_ptr may be destroyed when
// the helper returns and the request stays cancellable.
pplx::cancellation_token TokenOf(const AzureLowLevelHelper::Token& token) {
  return token == nullptr ? pplx::cancellation_token::none() : token->token;
}

const Logger& DefaultLogger() {
  static const Logger logger("Azure");
  return logger;
}

template <typename T>
std::shared_ptr<Query<T>> MakeQuery(const ActorRefWeak& sender) {
  auto future = std::make_shared<Future<T>>();
  return std::make_shared<Query<T>>(sender, nullptr, FutureMessageRef(future));
}

// Turns the finished request into the query's answer; `complete` takes the
// task's result (which raises a cancellation) and completes the query.
template <typename T, typename R>
void ProcessResult(const std::function<void(Query<T>&, pplx::task<R>&)>& complete,
                   const std::shared_ptr<Query<T>>& query, pplx::task<R> task) {
  try {
    // wait() rethrows a failure but merely returns a status for a cancelled task; the cancellation
    // is thrown by the get() inside `complete`, which therefore has to stay within this try block.
    task.wait();
    complete(*query, task);
  } catch (const storage_exception& e) {
    query->Fail(ORVIK_MAKE_EXCEPTION_PTR(AzureRequestException::FromStorageError(e)));
  } catch (const pplx::task_canceled&) {
    query->Fail(ORVIK_MAKE_EXCEPTION_PTR(ObjectStoreOperationCancelledException("Operation was cancelled!")));
  } catch (const std::exception& e) {
    // The two types handled above derive from std::exception as well, so this handler must come
    // last. What arrives here is passed on unchanged, without a translation.
    ORVIK_LOG_ERROR(DefaultLogger(), "Unknown Azure exception occurred: " << e.what());
    query->Fail(std::current_exception());
  }
}

template <typename T>
void CompleteWith(Query<T>& query, T value) {
  query.Complete(std::make_unique<ResultMessage<T>>(std::move(value)));
}

// The task has no value, yet get() is needed: without it a cancelled request would be completed as
// a success.
void CompleteVoid(Query<void>& query, pplx::task<void>& task) {
  task.get();
  query.Complete(std::make_unique<ResultMessage<void>>());
}

void CompleteBool(Query<bool>& query, pplx::task<bool>& task) { CompleteWith(query, task.get()); }

// The last-modified time is converted from whole seconds to nanoseconds: 5 becomes 5000000000.
ObjectInfo InfoOf(const std::string& name, const blob_properties& properties) {
  return ObjectInfo{name,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::seconds(static_cast<int64_t>(properties.last_modified)))
                        .count(),
                    properties.size};
}

// Starts `start`'s request with its continuation; returns the future.
template <typename T, typename R>
std::shared_ptr<Future<T>> Run(const ActorRefWeak& sender, const std::function<pplx::task<R>()>& start,
                               std::function<void(Query<T>&, pplx::task<R>&)> complete) {
  // The future is taken from the query before the request starts; the continuation then shares
  // ownership of the query until it is answered. If start() itself throws, the exception goes
  // straight to the caller and not through the future.
  const std::shared_ptr<Query<T>> query = MakeQuery<T>(sender);
  std::shared_ptr<Future<T>> future = query->GetFuture();
  // Taking the task instead of its value makes this continuation run after failure and
  // cancellation too; one that took the value would be skipped and the future left unanswered.
  start().then([query, complete = std::move(complete)](pplx::task<R> task) {
    ProcessResult<T, R>(complete, query, std::move(task));
  });
  return future;
}

std::once_flag g_initOnce;
// Holds 0 until InitApi has sized the pool, then the count that later calls must match.
std::atomic<uint32_t> g_threads{0};
std::atomic<bool> g_shutDown{false};

}  // namespace

AzureRequestException::AzureRequestException(std::string errorCode, std::string details, int32_t httpStatus,
                                             std::optional<std::error_condition> innerCondition)
    : AzureException("AzureException", 1),
      errorCode_(std::move(errorCode)),
      details_(std::move(details)),
      httpStatus_(httpStatus),
      innerCondition_(innerCondition) {}

// With extended message M, what() W and status 404 the details read "M; W; http error code: 404";
// with an empty message they begin at W. A cause from the HTTP layer appends its code, category
// and message.
AzureRequestException AzureRequestException::FromStorageError(const storage_exception& error) {
  const request_result& result = error.result();
  std::string details = result.extended_error_message;
  if (!details.empty()) {
    details += "; ";
  }
  details += error.what();
  details += "; http error code: " + std::to_string(result.http_status_code);
  std::optional<std::error_condition> inner;
  if (error.inner_exception() != nullptr) {
    try {
      // Rethrowing is the way to learn the type behind an exception_ptr; the handlers below take
      // it up again.
      std::rethrow_exception(error.inner_exception());
    } catch (const web::http::http_exception& e) {
      const std::error_code& code = e.error_code();
      details += "; inner code: " + std::to_string(code.value()) + "; error category: " + code.category().name() +
                 "; additional details: " + code.category().message(code.value()) +
                 "; response present: " + (result.is_response_available ? "1" : "0");
      // Mapped from the category's own code to a portable condition, the form in which AzureStore
      // compares it with EPIPE and ECONNRESET.
      inner = code.category().default_error_condition(code.value());
    } catch (const std::exception&) {
      // Another kind adds nothing to the account.
    }
  }
  return AzureRequestException(result.extended_error_code, details, result.http_status_code, inner);
}

// The buffer's address and size are read once, here, and the request writes through that address:
// the buffer must be neither freed nor resized before the future is answered.
std::shared_ptr<Future<MemRange>> AzureLowLevelHelper::GetBlobAsync(Client& client, const std::string& container,
                                                                    const std::string& blob,
                                                                    BasicMutableBuffer* buffer, uint64_t offset,
                                                                    const ActorRefWeak& sender, Token token) {
  char* data = buffer->Data();
  const uint64_t size = buffer->Size();
  const cloud_block_blob reference = client.get_container_reference(container).get_block_blob_reference(blob);
  // Written in place: the stream is the buffer's own memory, sized to it.
  concurrency::streams::rawptr_buffer<uint8_t> memory(reinterpret_cast<uint8_t*>(data), size, std::ios::out);
  concurrency::streams::ostream target = memory.create_ostream();
  const pplx::cancellation_token cancel = TokenOf(token);
  // Run calls the starter before it returns, so that lambda may capture locals by reference. The
  // completion runs later and has to copy what it uses; its copy of `target` also keeps the stream
  // alive until the download ends.
  return Run<MemRange, size_t>(
      sender,
      [&] {
        // An empty buffer reads nothing; an open range would ask for the rest.
        if (size == 0) {
          return pplx::task_from_result(size_t{0});
        }
        return reference.download_range_to_stream_async(target, offset, size, cancel);
      },
      [data, target](Query<MemRange>& query, pplx::task<size_t>& task) {
        // The range covers what was read, not the whole buffer: 100 bytes of room with 30 left in
        // the blob give a length of 30.
        CompleteWith(query, MemRange(data, task.get()));
      });
}

std::shared_ptr<Future<ObjectInfo>> AzureLowLevelHelper::BlobPropertiesAsync(
    Client& client, const std::string& container, const std::string& blob, const ActorRefWeak& sender, Token token) {
  // Shared because the request stores its answer in the reference itself: the completion reads the
  // properties from that same object after this method has returned.
  auto reference =
      std::make_shared<cloud_block_blob>(client.get_container_reference(container).get_block_blob_reference(blob));
  const pplx::cancellation_token cancel = TokenOf(token);
  return Run<ObjectInfo, void>(
      sender, [&] { return reference->download_attributes_async(cancel); },
      [reference, blob](Query<ObjectInfo>& query, pplx::task<void>& task) {
        // Has to precede properties(): a cancelled request throws here instead of being answered
        // with attributes that were not fetched.
        task.get();
        CompleteWith(query, InfoOf(blob, reference->properties()));
      });
}

std::shared_ptr<Future<std::vector<ObjectInfo>>> AzureLowLevelHelper::ListBlobsAsync(
    Client& client, const std::string& container, const std::string& prefix, ListObjectsContext* context,
    const ActorRefWeak& sender, Token token) {
  const cloud_blob_container reference = client.get_container_reference(container);
  const continuation_token from{context == nullptr ? std::string() : context->marker};
  const pplx::cancellation_token cancel = TokenOf(token);
  return Run<std::vector<ObjectInfo>, list_blob_result_segment>(
      sender, [&] { return reference.list_blobs_segmented_async(prefix, 1000, from, cancel); },
      [context](Query<std::vector<ObjectInfo>>& query, pplx::task<list_blob_result_segment>& task) {
        // Throws before the context is touched, so after a failed or cancelled page the marker
        // still leads to that page.
        const list_blob_result_segment segment = task.get();
        std::vector<ObjectInfo> infos;
        infos.reserve(segment.results.size());
        for (const list_blob_item& item : segment.results) {
          infos.push_back(InfoOf(item.name, item.properties));
        }
        // Updated before the query is completed, because the caller reads `truncated` and `marker`
        // as soon as its future is answered.
        if (context != nullptr) {
          context->truncated = !segment.next.empty();
          context->marker = segment.next.next_marker;
        }
        CompleteWith(query, std::move(infos));
      });
}

std::shared_ptr<Future<void>> AzureLowLevelHelper::PutBlobAsync(Client& client, const std::string& container,
                                                                const std::string& blob, MemRange data,
                                                                const ActorRefWeak& sender, Token token) {
  const cloud_block_blob reference = client.get_container_reference(container).get_block_blob_reference(blob);
  // Wraps the caller's bytes without copying them; they must stay in place and unchanged until the
  // future is answered.
  concurrency::streams::rawptr_buffer<uint8_t> memory(reinterpret_cast<const uint8_t*>(data.Data()), data.Size());
  const concurrency::streams::istream source = memory.create_istream();
  const pplx::cancellation_token cancel = TokenOf(token);
  return Run<void, void>(
      sender, [&] { return reference.upload_from_stream_async(source, UINT64_MAX, cancel); }, &CompleteVoid);
}

std::shared_ptr<Future<void>> AzureLowLevelHelper::DeleteBlobAsync(Client& client, const std::string& container,
                                                                   const std::string& blob,
                                                                   const ActorRefWeak& sender, Token token) {
  const cloud_block_blob reference = client.get_container_reference(container).get_block_blob_reference(blob);
  const pplx::cancellation_token cancel = TokenOf(token);
  return Run<void, void>(
      sender, [&] { return reference.delete_blob_async(cancel); }, &CompleteVoid);
}

std::shared_ptr<Future<bool>> AzureLowLevelHelper::ContainerExistsAsync(Client& client, const std::string& container,
                                                                        const ActorRefWeak& sender, Token token) {
  const cloud_blob_container reference = client.get_container_reference(container);
  const pplx::cancellation_token cancel = TokenOf(token);
  return Run<bool, bool>(
      sender, [&] { return reference.exists_async(cancel); }, &CompleteBool);
}

std::shared_ptr<Future<bool>> AzureLowLevelHelper::CreateContainerAsync(Client& client, const std::string& container,
                                                                        const ActorRefWeak& sender) {
  const cloud_blob_container reference = client.get_container_reference(container);
  // No token is passed, so cancelling the store's other requests leaves this one running.
  return Run<bool, bool>(
      sender, [&] { return reference.create_if_not_exists_async(); }, &CompleteBool);
}

std::shared_ptr<Future<void>> AzureLowLevelHelper::DeleteContainerAsync(Client& client, const std::string& container,
                                                                        const ActorRefWeak& sender) {
  const cloud_blob_container reference = client.get_container_reference(container);
  return Run<void, void>(
      sender, [&] { return reference.delete_container_async(); }, &CompleteVoid);
}

void AzureLowLevelHelper::InitApi(uint32_t threads) {
  // A concurrent first caller waits here until the pool is sized, so the check below reads a
  // settled count. Should InitializeThreadPool throw, the flag stays unset and the next call tries
  // again.
  std::call_once(g_initOnce, [threads] {
    InitializeThreadPool(threads);
    g_threads.store(threads);
  });
  // 65 followed by 65 passes; 65 followed by 32 throws, since the pool keeps its first size.
  if (g_threads.load() != threads) {
    ORVIK_THROW(InternalErrorException("The Azure SDK thread pool is not resizable!"));
  }
}

void AzureLowLevelHelper::ShutdownApi() {
  // Each client keeps its own connections and releases them with the
  // client; there is no process-wide cache to empty.
  if (g_shutDown.exchange(true)) {
    ORVIK_THROW(InternalErrorException("Azure SDK needs to be shutdown only once per process lifetime"));
  }
}
