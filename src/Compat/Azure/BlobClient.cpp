#include "Compat/Azure/BlobClient.h"

#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <cpprest/http_client.h>
#include <pplx/threadpool.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Utils/OwnThreads.h"

// Every socket(2) of the HTTP library, whose calls are renamed to this one at
// its build (cmake/Dependencies.cmake): opened close-on-exec, so that no
// child process started meanwhile holds a connection to the store. Defined
// here, beside the library's only user, so that every program that links
// the library has it.
extern "C" int OrvikCloseOnExecSocket(int domain, int type, int protocol) {
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

namespace azure {
namespace storage {

namespace {

namespace http = web::http;

constexpr const char* kTimeLimitMessage = "The operation exceeded its time limit";

// A write into a connection the peer has closed.
bool IsConnectionDrop(const std::error_code& code) {
  const std::error_condition condition = code.default_error_condition();
  return condition == std::errc::broken_pipe || condition == std::errc::connection_reset;
}

struct RequestSpec {
  http::method method;
  std::string container;
  std::optional<std::string> blob;
  std::vector<std::pair<std::string, std::string>> query;
  std::map<std::string, std::string> headers;
  std::optional<concurrency::streams::istream> body;
  uint64_t bodyLength = 0;
  std::optional<concurrency::streams::ostream> responseStream;
};

std::string HeaderValue(const http::http_headers& headers, const std::string& name) {
  std::string value;
  headers.match(name, value);
  return value;
}

}  // namespace

struct cloud_blob_client::impl {
 private:
  // Cancels the requests that outlive their time limit. One thread per
  // client, asleep until the earliest limit; cancelling runs without the lock,
  // as cancellation runs the request's continuations.
  class DeadlineWatcher {
   public:
    using Clock = std::chrono::steady_clock;

    DeadlineWatcher() : thread_(StartOwnThread([this] { Run(); })) {}
    ~DeadlineWatcher() {
      {
        ThreadMutexLock lock(mutex_);
        stopping_ = true;
      }
      changed_.notify_all();
      thread_.join();
    }

    uint64_t Add(Clock::time_point deadline, pplx::cancellation_token_source source) {
      uint64_t id;
      {
        ThreadMutexLock lock(mutex_);
        id = ++lastId_;
        entries_.emplace(std::make_pair(deadline, id), std::move(source));
      }
      changed_.notify_all();
      return id;
    }
    void Remove(Clock::time_point deadline, uint64_t id) {
      ThreadMutexLock lock(mutex_);
      entries_.erase(std::make_pair(deadline, id));
    }

   private:
    void Run() {
      ThreadMutexLock lock(mutex_);
      while (!stopping_) {
        if (entries_.empty()) {
          changed_.wait(lock.Native());
          continue;
        }
        const auto first = entries_.begin();
        // A copy: the wait lets go of the lock, and a request that ends
        // meanwhile removes its entry, while the wait reads the time it was
        // given again on waking.
        const Clock::time_point deadline = first->first.first;
        if (Clock::now() < deadline) {
          changed_.wait_until(lock.Native(), deadline);
          continue;
        }
        pplx::cancellation_token_source source = first->second;
        entries_.erase(first);
        lock.Native().unlock();
        source.cancel();
        lock.Native().lock();
      }
    }

    ThreadMutex mutex_;
    std::condition_variable changed_;
    bool stopping_ GUARDED_BY(mutex_) = false;
    uint64_t lastId_ GUARDED_BY(mutex_) = 0;
    std::map<std::pair<Clock::time_point, uint64_t>, pplx::cancellation_token_source> entries_ GUARDED_BY(mutex_);
    std::thread thread_;
  };

 public:
  impl(const cloud_storage_account& account, blob_request_options options)
      : account(account), options(options), http(BaseUri(account), Config(options)) {}

  static web::uri BaseUri(const cloud_storage_account& account) {
    Aws::Http::URI base = account.blob_endpoint();
    base.SetPath("");
    base.SetQueryString("");
    return web::uri(base.GetURIString());
  }
  static http::client::http_client_config Config(const blob_request_options& options) {
    http::client::http_client_config config;
    config.set_timeout(options.noactivity_timeout);
    // Bodies move in pieces of this size, each one a continuation on the
    // thread pool: the default 64 KiB makes a 4 MiB block 64 hand-overs and
    // halves the read rate.
    config.set_chunksize(1 << 20);
    // An answer that points elsewhere is a failure like any other answer
    // above 2xx: following it would hand the request's signed headers to
    // another address. Following is also where the HTTP library copies a
    // request's headers after it has sent the request, while its thread
    // that reads the answer changes them.
    config.set_max_redirects(0);
    return config;
  }

  // Signs and sends the request; the task ends with the answer's headers
  // (and, for a success, its body read) or with a storage_exception.
  pplx::task<http::http_response> Send(RequestSpec spec, const pplx::cancellation_token& cancel) {
    Aws::Http::URI uri = account.blob_endpoint();
    uri.AddPathSegment(spec.container);
    if (spec.blob) {
      // No segment would name the container itself.
      if (spec.blob->empty()) {
        ORVIK_THROW(InvalidArgumentException("A blob name cannot be empty"));
      }
      uri.AddPathSegments(*spec.blob);
    }
    for (const auto& [name, value] : spec.query) {
      uri.AddQueryStringParameter(name, value);
    }
    uri.AddQueryStringParameter("timeout", std::to_string(options.server_timeout.count()));

    shared_key_request signing{spec.method, uri, spec.headers};
    signing.headers["x-ms-date"] = FormatHttpDate(std::time(nullptr));
    signing.headers["x-ms-version"] = kStorageVersion;
    if (spec.body) {
      signing.headers["content-length"] = std::to_string(spec.bodyLength);
      signing.headers["content-type"] = "application/octet-stream";
    } else if (spec.method == http::methods::PUT) {
      signing.headers["content-length"] = "0";
    }

    http::http_request request(spec.method);
    request.set_request_uri(web::uri(uri.GetURLEncodedPath() + uri.GetQueryString()));
    for (const auto& [name, value] : signing.headers) {
      if (name != "content-length" && name != "content-type") {
        request.headers().add(name, value);
      }
    }
    request.headers().add("Authorization", SharedKeyAuthorization(account.credentials(), signing));
    if (spec.body) {
      request.set_body(*spec.body, spec.bodyLength, "application/octet-stream");
    } else if (spec.method == http::methods::PUT) {
      request.headers().set_content_length(0);
    }
    if (spec.responseStream) {
      request.set_response_stream(*spec.responseStream);
    }

    pplx::cancellation_token linked = cancel;
    pplx::cancellation_token_source limit = cancel.is_cancelable()
                                                ? pplx::cancellation_token_source::create_linked_source(linked)
                                                : pplx::cancellation_token_source();
    const auto deadline = DeadlineWatcher::Clock::now() + options.maximum_execution_time;
    const uint64_t watch = watcher.Add(deadline, limit);
    const pplx::cancellation_token token = limit.get_token();
    return Request(request, token, spec.body, spec.body ? spec.body->tell() : decltype(spec.body->tell()){},
                   kConnectionRetries)
        .then([token](http::http_response response) {
          // The body of a success is awaited here; an error's body is read by
          // the caller (when it did not go to a caller's stream).
          if (response.status_code() >= 300) {
            return pplx::task_from_result(response);
          }
          return response.content_ready();
        })
        .then([this, deadline, watch, cancel, token](pplx::task<http::http_response> task) {
          watcher.Remove(deadline, watch);
          try {
            return task.get();
          } catch (const pplx::task_canceled&) {
            ThrowCancelled(cancel, token, nullptr);
          } catch (const http::http_exception& e) {
            ThrowCancelled(cancel, token, std::current_exception());
          }
        });
  }

  // The HTTP layer sends a request again on a new connection when a kept
  // connection turns out closed by the server while it reads the answer,
  // not when writing the body already fails on it (servers close idle
  // connections). Such a request goes out again, from the start of its
  // body, each failed connection being dropped; the connections kept are
  // few, so a handful of tries reaches a new one.
  static constexpr int kConnectionRetries = 4;
  pplx::task<http::http_response> Request(const http::http_request& request, const pplx::cancellation_token& token,
                                          std::optional<concurrency::streams::istream> body,
                                          concurrency::streams::istream::pos_type start, int retries) {
    return http.request(request, token)
        .then([this, request, token, body, start, retries](pplx::task<http::http_response> sent) {
          try {
            return pplx::task_from_result(sent.get());
          } catch (const http::http_exception& e) {
            if (!body || retries == 0 || token.is_canceled() || !IsConnectionDrop(e.error_code())) {
              throw;
            }
            body->seek(start);
            return Request(request, token, body, start, retries - 1);
          }
        });
  }

  // The caller's cancellation stays a cancellation; the time limit's, and a
  // failure of the HTTP layer, become a request without an answer.
  [[noreturn]] static void ThrowCancelled(const pplx::cancellation_token& cancel,
                                          const pplx::cancellation_token& limit, std::exception_ptr inner) {
    if (cancel.is_canceled()) {
      throw pplx::task_canceled();
    }
    if (limit.is_canceled() || inner == nullptr) {
      throw storage_exception(kTimeLimitMessage, request_result{});
    }
    try {
      std::rethrow_exception(inner);
    } catch (const std::exception& e) {
      throw storage_exception(e.what(), request_result{}, inner);
    }
  }

  cloud_storage_account account;
  blob_request_options options;
  http::client::http_client http;
  DeadlineWatcher watcher;
};

namespace {

// The storage_exception of an error answer, its body read when it has one
// that did not go to a caller's stream.
pplx::task<void> Fail(http::http_response response, bool bodyToCaller) {
  const int status = response.status_code();
  const std::string code = HeaderValue(response.headers(), "x-ms-error-code");
  const std::string reason = response.reason_phrase();
  if (bodyToCaller) {
    return pplx::create_task(
        [status, code, reason] { throw storage_exception(reason, ParseErrorResponse(status, code, "")); });
  }
  return response.extract_utf8string(true).then([status, code, reason](pplx::task<std::string> body) {
    std::string text;
    try {
      text = body.get();
    } catch (const std::exception&) {
      // The answer's status and code still tell what failed.
    }
    throw storage_exception(reason, ParseErrorResponse(status, code, text));
  });
}

}  // namespace

cloud_blob_client::cloud_blob_client(const cloud_storage_account& account, blob_request_options options)
    : impl_(std::make_shared<impl>(account, options)) {}

cloud_blob_container cloud_blob_client::get_container_reference(const std::string& name) const {
  return cloud_blob_container(impl_, name);
}

const blob_request_options& cloud_blob_client::default_request_options() const { return impl_->options; }

pplx::task<bool> cloud_blob_container::exists_async(const pplx::cancellation_token& token) const {
  RequestSpec spec{http::methods::HEAD, name_, std::nullopt, {{"restype", "container"}}, {}, {}, 0, {}};
  return client_->Send(std::move(spec), token).then([](http::http_response response) {
    if (response.status_code() == http::status_codes::NotFound) {
      return pplx::task_from_result(false);
    }
    if (response.status_code() >= 300) {
      return Fail(response, false).then([] { return false; });
    }
    return pplx::task_from_result(true);
  });
}

pplx::task<bool> cloud_blob_container::create_if_not_exists_async(const pplx::cancellation_token& token) const {
  RequestSpec spec{http::methods::PUT, name_, std::nullopt, {{"restype", "container"}}, {}, {}, 0, {}};
  return client_->Send(std::move(spec), token).then([](http::http_response response) {
    if (response.status_code() == http::status_codes::Conflict &&
        HeaderValue(response.headers(), "x-ms-error-code") == "ContainerAlreadyExists") {
      return pplx::task_from_result(false);
    }
    if (response.status_code() >= 300) {
      return Fail(response, false).then([] { return false; });
    }
    return pplx::task_from_result(true);
  });
}

pplx::task<void> cloud_blob_container::delete_container_async(const pplx::cancellation_token& token) const {
  RequestSpec spec{http::methods::DEL, name_, std::nullopt, {{"restype", "container"}}, {}, {}, 0, {}};
  return client_->Send(std::move(spec), token).then([](http::http_response response) {
    return response.status_code() >= 300 ? Fail(response, false) : pplx::task_from_result();
  });
}

pplx::task<list_blob_result_segment> cloud_blob_container::list_blobs_segmented_async(
    const std::string& prefix, int maxResults, const continuation_token& token,
    const pplx::cancellation_token& cancel) const {
  RequestSpec spec{
      http::methods::GET, name_, std::nullopt, {{"restype", "container"}, {"comp", "list"}}, {}, {}, 0, {}};
  if (!prefix.empty()) {
    spec.query.emplace_back("prefix", prefix);
  }
  if (!token.empty()) {
    spec.query.emplace_back("marker", token.next_marker);
  }
  spec.query.emplace_back("maxresults", std::to_string(maxResults));
  return client_->Send(std::move(spec), cancel).then([](http::http_response response) {
    if (response.status_code() >= 300) {
      return Fail(response, false).then([] { return list_blob_result_segment{}; });
    }
    return response.extract_utf8string(true).then([](const std::string& body) { return ParseBlobListing(body); });
  });
}

cloud_block_blob cloud_blob_container::get_block_blob_reference(const std::string& name) const {
  return cloud_block_blob(*this, name);
}

pplx::task<size_t> cloud_block_blob::download_range_to_stream_async(concurrency::streams::ostream target,
                                                                    uint64_t offset, uint64_t length,
                                                                    const pplx::cancellation_token& token) const {
  RequestSpec spec{http::methods::GET, container_.name_, name_, {}, {}, {}, 0, target};
  spec.headers["x-ms-range"] =
      "bytes=" + std::to_string(offset) + "-" + (length == 0 ? std::string() : std::to_string(offset + length - 1));
  return container_.client_->Send(std::move(spec), token).then([](http::http_response response) {
    if (response.status_code() >= 300) {
      return Fail(response, true).then([] { return size_t{0}; });
    }
    return pplx::task_from_result(static_cast<size_t>(response.headers().content_length()));
  });
}

pplx::task<void> cloud_block_blob::download_attributes_async(const pplx::cancellation_token& token) {
  RequestSpec spec{http::methods::HEAD, container_.name_, name_, {}, {}, {}, 0, {}};
  return container_.client_->Send(std::move(spec), token)
      .then([properties = properties_](http::http_response response) {
        if (response.status_code() >= 300) {
          return Fail(response, false);
        }
        properties->size = response.headers().content_length();
        const std::time_t modified = ParseHttpDate(HeaderValue(response.headers(), "Last-Modified"));
        properties->last_modified = modified < 0 ? 0 : modified;
        properties->etag = HeaderValue(response.headers(), "ETag");
        return pplx::task_from_result();
      });
}

pplx::task<void> cloud_block_blob::upload_from_stream_async(concurrency::streams::istream source, uint64_t length,
                                                            const pplx::cancellation_token& token) const {
  if (length == UINT64_MAX) {
    length = static_cast<uint64_t>(source.streambuf().in_avail());
  }
  RequestSpec spec{
      http::methods::PUT, container_.name_, name_, {}, {{"x-ms-blob-type", "BlockBlob"}}, source, length, {}};
  return container_.client_->Send(std::move(spec), token).then([](http::http_response response) {
    return response.status_code() >= 300 ? Fail(response, false) : pplx::task_from_result();
  });
}

pplx::task<void> cloud_block_blob::delete_blob_async(const pplx::cancellation_token& token) const {
  RequestSpec spec{http::methods::DEL, container_.name_, name_, {}, {}, {}, 0, {}};
  return container_.client_->Send(std::move(spec), token).then([](http::http_response response) {
    return response.status_code() >= 300 ? Fail(response, false) : pplx::task_from_result();
  });
}

void InitializeThreadPool(size_t threads) { crossplat::threadpool::initialize_with_threads(threads); }

}  // namespace storage
}  // namespace azure
