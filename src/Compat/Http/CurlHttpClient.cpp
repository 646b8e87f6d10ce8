#include "Compat/Http/CurlHttpClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Common/Logging/Logger.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Utils/CloseOnExecFiles.h"
#include "Common/Utils/OwnThreads.h"

namespace Aws {
namespace Http {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// libcurl opens its sockets inheritable: a child process started meanwhile
// would hold the connection (and its peer's end open) for as long as it
// runs. Each socket is made close-on-exec as it is created.
curl_socket_t OpenCloseOnExecSocket(void*, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN) {
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The Unix sockets of the process that a child process would inherit.
std::vector<int> InheritableUnixSockets() {
  std::vector<int> found;
  for (const int fd : InheritableDescriptors()) {
    struct stat status {};
    int domain = 0;
    socklen_t length = sizeof(domain);
    if (::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) &&
        ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX) {
      found.push_back(fd);
    }
  }
  return found;
}

// Held while a multi handle's wake-up sockets are made or closed. The scan
// below takes the inheritable Unix sockets that appear across one
// curl_multi_init for that handle's own: another client's handle made,
// marked or closed on another thread meanwhile would slip a socket into the
// wrong side of the comparison (a pair closed after the first scan frees
// descriptor numbers the new pair then takes, which the comparison would
// count as old and leave inheritable).
ThreadMutex& MultiHandleSocketsMutex() {
  static ThreadMutex* const mutex = new ThreadMutex();
  return *mutex;
}

// A multi handle whose wake-up sockets no child process inherits. libcurl
// makes the pair of Unix sockets that wakes the handle's wait inheritable,
// with no hook to make them otherwise, and they are the only descriptors
// curl_multi_init makes: the inheritable Unix sockets that appear across it
// are made close-on-exec at once (those that were there before are left as
// they are, whoever holds them).
CURLM* NewMultiHandle() {
  GlobalInit();
  ThreadMutexLock lock(MultiHandleSocketsMutex());
  const std::vector<int> before = InheritableUnixSockets();
  CURLM* const multi = curl_multi_init();
  for (const int fd : InheritableUnixSockets()) {
    if (std::find(before.begin(), before.end(), fd) == before.end()) {
      ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
  }
  return multi;
}

// The text of a transfer that ended at a redirect it did not follow (one
// hop past the limit, or to a scheme other than http and https), naming
// where it led; none for any other end.
std::optional<std::string> RefusedRedirect(CURL* easy, CURLcode result) {
  if (result != CURLE_TOO_MANY_REDIRECTS && result != CURLE_UNSUPPORTED_PROTOCOL) {
    return std::nullopt;
  }
  long hops = 0;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &hops);
  char* next = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  if (result == CURLE_TOO_MANY_REDIRECTS) {
    return "Redirect not followed, one hop past the " + std::to_string(hops) + " followed" +
           (next != nullptr ? std::string(": to ") + next : std::string());
  }
  // The scheme of the request itself is refused before anything is sent.
  if (hops == 0 && next == nullptr) {
    return std::nullopt;
  }
  const char* target = next != nullptr ? next : effective;
  return std::string("Redirect not followed, to a scheme other than http and https") +
         (target != nullptr ? std::string(": to ") + target : std::string());
}

}  // namespace

class CurlHttpClient::Impl {
 public:
  explicit Impl(const Client::ClientConfiguration& configuration);
  ~Impl();

  void Submit(const std::shared_ptr<HttpRequest>& request, ResponseHandler handler);

 private:
  struct Transfer {
    std::shared_ptr<HttpRequest> request;
    std::shared_ptr<HttpResponse> response;
    ResponseHandler handler;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    bool cancelled = false;
    bool bodyTooLarge = false;
    // Set at the first byte of the body, once the status is known.
    bool bodyStarted = false;
    bool timedOut = false;
    // Set once the request has a connection and is on its way: the stall
    // limit counts from then, not while it waits for a connection.
    bool underWay = false;
    long idleLimitMs = 0;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastActivity;
    char error[CURL_ERROR_SIZE] = {};
  };

  void Run();
  bool Start(Transfer& transfer);
  void Finish(std::unique_ptr<Transfer> transfer, CURLcode result);
  void Fail(std::unique_ptr<Transfer> transfer, ClientErrorType type, const std::string& message);
  void Deliver(std::unique_ptr<Transfer> transfer);
  CURL* TakeEasy();
  void ReleaseEasy(CURL* easy);

  static bool Continue(Transfer& transfer) noexcept;
  static size_t OnRead(char* buffer, size_t size, size_t count, void* data);
  static size_t OnWrite(char* buffer, size_t size, size_t count, void* data);
  static size_t OnHeader(char* buffer, size_t size, size_t count, void* data);
  static int OnProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  const Client::ClientConfiguration configuration_;
  const Logger logger_;
  CURLM* const multi_;

  ThreadMutex mutex_;
  std::vector<std::unique_ptr<Transfer>> pending_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;

  // Touched by the client's thread only.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
  std::vector<CURL*> idleEasy_;

  std::thread thread_;
};

CurlHttpClient::Impl::Impl(const Client::ClientConfiguration& configuration)
    : configuration_(configuration), logger_(Logger("AWS"), "Http"), multi_(NewMultiHandle()) {
  if (configuration_.maxConnections > 0) {
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(configuration_.maxConnections));
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(configuration_.maxConnections));
  }
  thread_ = StartOwnThread([this] { Run(); });
}

CurlHttpClient::Impl::~Impl() {
  {
    ThreadMutexLock lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  for (CURL* easy : idleEasy_) {
    curl_easy_cleanup(easy);
  }
  ThreadMutexLock lock(MultiHandleSocketsMutex());
  curl_multi_cleanup(multi_);
}

void CurlHttpClient::Impl::Submit(const std::shared_ptr<HttpRequest>& request, ResponseHandler handler) {
  auto transfer = std::make_unique<Transfer>();
  transfer->request = request;
  transfer->response = std::make_shared<HttpResponse>(request);
  transfer->handler = std::move(handler);
  transfer->start = std::chrono::steady_clock::now();
  ORVIK_LOG_DEBUG(logger_, HttpMethodName(request->GetMethod())
                               << " " << request->GetUri().GetURIString(false) << " submitted");
  {
    ThreadMutexLock lock(mutex_);
    if (!stopping_) {
      pending_.push_back(std::move(transfer));
    }
  }
  if (transfer) {
    Fail(std::move(transfer), ClientErrorType::CLIENT_SHUT_DOWN, "The HTTP client is shutting down");
    return;
  }
  curl_multi_wakeup(multi_);
}

void CurlHttpClient::Impl::Run() {
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> incoming;
    bool stopping = false;
    {
      ThreadMutexLock lock(mutex_);
      incoming.swap(pending_);
      stopping = stopping_;
    }
    if (stopping) {
      for (auto& transfer : incoming) {
        Fail(std::move(transfer), ClientErrorType::CLIENT_SHUT_DOWN, "The HTTP client is shutting down");
      }
      break;
    }
    for (auto& transfer : incoming) {
      bool started = false;
      try {
        started = Start(*transfer);
      } catch (...) {
        // A response stream factory that throws fails its own request only.
      }
      if (!started) {
        Fail(std::move(transfer), ClientErrorType::NETWORK_CONNECTION, "Cannot start the request");
        continue;
      }
      CURL* easy = transfer->easy;
      active_.emplace(easy, std::move(transfer));
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      const auto found = active_.find(message->easy_handle);
      if (found == active_.end()) {
        continue;
      }
      std::unique_ptr<Transfer> transfer = std::move(found->second);
      active_.erase(found);
      Finish(std::move(transfer), message->data.result);
    }
    // Wakes for socket activity, curl's own timers or a new submission.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  auto remaining = std::move(active_);
  active_.clear();
  for (auto& [easy, transfer] : remaining) {
    Fail(std::move(transfer), ClientErrorType::CLIENT_SHUT_DOWN, "The HTTP client is shutting down");
  }
}

CURL* CurlHttpClient::Impl::TakeEasy() {
  if (idleEasy_.empty()) {
    return curl_easy_init();
  }
  CURL* easy = idleEasy_.back();
  idleEasy_.pop_back();
  curl_easy_reset(easy);
  return easy;
}

void CurlHttpClient::Impl::ReleaseEasy(CURL* easy) {
  // A reset handle keeps its TLS session cache, so new connections to the
  // same peer resume their sessions.
  idleEasy_.push_back(easy);
}

bool CurlHttpClient::Impl::Start(Transfer& transfer) {
  CURL* easy = TakeEasy();
  if (easy == nullptr) {
    return false;
  }
  transfer.easy = easy;
  const HttpRequest& request = *transfer.request;
  const IOStreamFactory& factory = request.GetResponseStreamFactory();
  transfer.response->SetResponseBody(factory ? factory() : new std::stringstream());

  curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
  curl_easy_setopt(easy, CURLOPT_URL, request.GetUri().GetURIString(true).c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenCloseOnExecSocket);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (configuration_.maxRedirects > 0) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, configuration_.maxRedirects);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (!configuration_.userAgent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, configuration_.userAgent.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, configuration_.connectTimeoutMs);
  // Stalls are timed here rather than by libcurl's low-speed check, which
  // averages over seconds: a peer that stops after a fast start would get
  // several seconds more than the configured limit.
  transfer.idleLimitMs = configuration_.requestTimeoutMs;
  transfer.lastActivity = std::chrono::steady_clock::now();
  if (configuration_.httpRequestTimeoutMs > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, configuration_.httpRequestTimeoutMs);
  }
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, configuration_.verifySSL ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, configuration_.verifySSL ? 2L : 0L);
  if (!configuration_.caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, configuration_.caFile.c_str());
  }
  if (!configuration_.caPath.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, configuration_.caPath.c_str());
  }
  if (!configuration_.proxyHost.empty()) {
    const std::string host = configuration_.proxyHost.find(':') != std::string::npos
                                 ? "[" + configuration_.proxyHost + "]"
                                 : configuration_.proxyHost;
    const std::string proxy = std::string(SchemeName(configuration_.proxyScheme)) + "://" + host + ":" +
                              std::to_string(configuration_.proxyPort);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    if (!configuration_.proxyUserName.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, configuration_.proxyUserName.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, configuration_.proxyPassword.c_str());
    }
  } else {
    // Not the environment's proxy either: the configuration is the whole truth.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  const bool hasBody = request.GetContentBody() != nullptr;
  curl_off_t length = -1;
  if (request.HasHeader("content-length")) {
    const std::string& text = request.GetHeaderValue("content-length");
    curl_off_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && value >= 0) {
      length = value;
    }
  }
  if (hasBody) {
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Impl::OnRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
  }
  switch (request.GetMethod()) {
    case HttpMethod::HTTP_GET:
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::HTTP_HEAD:
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      break;
    case HttpMethod::HTTP_POST:
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, hasBody ? length : curl_off_t{0});
      break;
    case HttpMethod::HTTP_PUT:
    case HttpMethod::HTTP_PATCH:
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, hasBody ? length : curl_off_t{0});
      if (request.GetMethod() == HttpMethod::HTTP_PATCH) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PATCH");
      }
      break;
    case HttpMethod::HTTP_DELETE:
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }

  // libcurl's own additions that nobody signed or asked for are switched off.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  if (!request.HasHeader("content-type")) {
    headers = curl_slist_append(headers, "Content-Type:");
  }
  for (const auto& [name, value] : request.GetHeaders()) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  transfer.headers = headers;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    curl_slist_free_all(transfer.headers);
    transfer.headers = nullptr;
    ReleaseEasy(easy);
    transfer.easy = nullptr;
    return false;
  }
  return true;
}

void CurlHttpClient::Impl::Finish(std::unique_ptr<Transfer> transfer, CURLcode result) {
  CURL* easy = transfer->easy;
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  curl_multi_remove_handle(multi_, easy);
  HttpResponse& response = *transfer->response;
  response.SetResponseCode(code > 0 ? static_cast<HttpResponseCode>(code) : HttpResponseCode::REQUEST_NOT_MADE);
  if (result != CURLE_OK) {
    ClientErrorType type = ClientErrorType::NETWORK_CONNECTION;
    if (transfer->cancelled) {
      type = ClientErrorType::REQUEST_CANCELLED;
    } else if (transfer->timedOut) {
      type = ClientErrorType::REQUEST_TIMEOUT;
    } else if (transfer->bodyTooLarge) {
      type = ClientErrorType::BODY_TOO_LARGE;
    } else if (result == CURLE_OPERATION_TIMEDOUT) {
      type = ClientErrorType::REQUEST_TIMEOUT;
    }
    std::string message = curl_easy_strerror(result);
    if (transfer->error[0] != '\0') {
      message += ": ";
      message += transfer->error;
    }
    if (const std::optional<std::string> refused = RefusedRedirect(easy, result)) {
      // Asking again meets the same redirect: no network failure to retry.
      type = ClientErrorType::REDIRECT_REFUSED;
      message = *refused;
    }
    if (transfer->cancelled) {
      message = "Request cancelled by the continue-request handler";
    } else if (transfer->timedOut) {
      message = "No data moved for " + std::to_string(transfer->idleLimitMs) + " ms";
    } else if (type == ClientErrorType::BODY_TOO_LARGE) {
      message = "Response body larger than its stream";
    }
    response.SetClientError(type, std::move(message));
  }
  Deliver(std::move(transfer));
}

void CurlHttpClient::Impl::Fail(std::unique_ptr<Transfer> transfer, ClientErrorType type,
                                const std::string& message) {
  if (transfer->easy != nullptr) {
    curl_multi_remove_handle(multi_, transfer->easy);
  }
  transfer->response->SetClientError(type, message);
  Deliver(std::move(transfer));
}

void CurlHttpClient::Impl::Deliver(std::unique_ptr<Transfer> transfer) {
  if (transfer->headers != nullptr) {
    curl_slist_free_all(transfer->headers);
    transfer->headers = nullptr;
  }
  if (transfer->easy != nullptr) {
    ReleaseEasy(transfer->easy);
    transfer->easy = nullptr;
  }
  const HttpResponse& response = *transfer->response;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - transfer->start);
  ORVIK_LOG_DEBUG(logger_, HttpMethodName(transfer->request->GetMethod())
                               << " " << transfer->request->GetUri().GetURIString(false) << " -> "
                               << static_cast<int>(response.GetResponseCode()) << " in " << elapsed.count() << " ms"
                               << (response.HasClientError() ? ": " + response.GetClientErrorMessage() : ""));
  ResponseHandler handler = std::move(transfer->handler);
  std::shared_ptr<HttpResponse> result = std::move(transfer->response);
  transfer.reset();
  try {
    handler(std::move(result));
  } catch (...) {
    // The handler's failure belongs to the handler; the loop goes on.
  }
}

// libcurl calls back through C frames: nothing may be thrown across them, so
// a callee that throws ends its own transfer instead.
bool CurlHttpClient::Impl::Continue(Transfer& transfer) noexcept {
  const ContinueRequestHandler& handler = transfer.request->GetContinueRequestHandler();
  bool go = true;
  try {
    go = !handler || handler(transfer.request.get());
  } catch (...) {
    go = false;
  }
  if (!go) {
    transfer.cancelled = true;
  }
  return go;
}

size_t CurlHttpClient::Impl::OnRead(char* buffer, size_t size, size_t count, void* data) {
  auto& transfer = *static_cast<Transfer*>(data);
  if (!Continue(transfer)) {
    return CURL_READFUNC_ABORT;
  }
  transfer.lastActivity = std::chrono::steady_clock::now();
  try {
    std::iostream& body = *transfer.request->GetContentBody();
    body.read(buffer, static_cast<std::streamsize>(size * count));
    return static_cast<size_t>(body.gcount());
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

size_t CurlHttpClient::Impl::OnWrite(char* buffer, size_t size, size_t count, void* data) {
  auto& transfer = *static_cast<Transfer*>(data);
  if (!Continue(transfer)) {
    return 0;
  }
  transfer.lastActivity = std::chrono::steady_clock::now();
  const size_t bytes = size * count;
  try {
    if (!transfer.bodyStarted) {
      transfer.bodyStarted = true;
      // The body stream may be caller memory sized for the data asked for;
      // an error document would be cut to that size and lose what tells the
      // error, so it goes into a stream of its own.
      long status = 0;
      curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
      if ((status < 200 || status >= 300) && transfer.request->GetResponseStreamFactory()) {
        transfer.response->SetResponseBody(new std::stringstream());
      }
    }
    std::iostream& body = transfer.response->GetResponseBody();
    body.write(buffer, static_cast<std::streamsize>(bytes));
    if (body) {
      return bytes;
    }
  } catch (...) {
  }
  transfer.bodyTooLarge = true;
  return 0;
}

size_t CurlHttpClient::Impl::OnHeader(char* buffer, size_t size, size_t count, void* data) {
  auto& transfer = *static_cast<Transfer*>(data);
  const size_t bytes = size * count;
  transfer.lastActivity = std::chrono::steady_clock::now();
  const std::string_view line(buffer, bytes);
  if (line.starts_with("HTTP/")) {
    // A new status line (after "100 Continue" or a proxy's answer to
    // CONNECT): only the final response's headers count.
    transfer.response->ClearHeaders();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    try {
      transfer.response->AddHeader(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    } catch (...) {
      return 0;  // out of memory for a header: the transfer ends
    }
  }
  return bytes;
}

int CurlHttpClient::Impl::OnProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Also called while a transfer waits for data (at least once a second), so
  // a reset and the stall limit reach stalled transfers too.
  auto& transfer = *static_cast<Transfer*>(data);
  if (!Continue(transfer)) {
    return 1;
  }
  if (!transfer.underWay) {
    // Queued behind the connection limit (or still connecting, which the
    // connect time-out bounds): no data can move yet.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    transfer.lastActivity = std::chrono::steady_clock::now();
    transfer.underWay = pretransfer > 0;
    return 0;
  }
  if (transfer.idleLimitMs > 0 &&
      std::chrono::steady_clock::now() - transfer.lastActivity > std::chrono::milliseconds(transfer.idleLimitMs)) {
    transfer.timedOut = true;
    return 1;
  }
  return 0;
}

CurlHttpClient::CurlHttpClient(const Client::ClientConfiguration& configuration)
    : impl_(std::make_unique<Impl>(configuration)) {}

CurlHttpClient::~CurlHttpClient() = default;

void CurlHttpClient::MakeRequestAsync(const std::shared_ptr<HttpRequest>& request, ResponseHandler handler) {
  impl_->Submit(request, std::move(handler));
}

std::shared_ptr<HttpResponse> CurlHttpClient::MakeRequest(const std::shared_ptr<HttpRequest>& request) {
  std::promise<std::shared_ptr<HttpResponse>> promise;
  std::future<std::shared_ptr<HttpResponse>> future = promise.get_future();
  impl_->Submit(request,
                [&promise](std::shared_ptr<HttpResponse> response) { promise.set_value(std::move(response)); });
  return future.get();
}

}  // namespace Http
}  // namespace Aws
