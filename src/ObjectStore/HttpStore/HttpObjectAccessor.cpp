#include "ObjectStore/HttpStore/HttpObjectAccessor.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <sstream>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Compat/Client/ClientConfiguration.h"
#include "Compat/Http/CurlHttpClient.h"
#include "Compat/Http/HttpRequest.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"

namespace {

bool EqualsUpper(const std::string& value, std::string_view upper) {
  return value.size() == upper.size() && std::equal(value.begin(), value.end(), upper.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == b;
         });
}

bool ParseUnsigned(std::string_view text, uint64_t* out) {
  if (text.empty()) {
    return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return error == std::errc() && end == text.data() + text.size();
}

constexpr long kFollowedRedirects = 5;

uint16_t DefaultPort(Aws::Http::Scheme scheme) { return scheme == Aws::Http::Scheme::HTTPS ? 443 : 80; }

}  // namespace

// -- Request builders ------------------------------------------------------------------

Aws::Http::URI MakeRequestUri(const std::string& url) {
  // The URI keeps its path decoded and encodes it once on the way out, so
  // decoding once more here would turn "%2520" into a space; and a '+' is a
  // plain character in a path, never a space.
  return Aws::Http::URI(url);
}

HttpClientRequest DefaultHttpRequestBuilder::BuildRequest(const Aws::Http::URI& uri, BasicMutableBuffer* buffer,
                                                          uint64_t offset) const {
  HttpClientRequest request(uri);
  request.SetResponseBuffer(buffer);
  request.headers.emplace("range", MakeRangeHeaderValue(offset, buffer->Size()));
  return request;
}

HostOverrideHttpRequestBuilder::HostOverrideHttpRequestBuilder(bool useHttps, const std::string& address)
    : useHttps_(useHttps), overrideAddress_(address) {}

std::string HostOverrideHttpRequestBuilder::GetTargetHost(const Aws::Http::URI& uri) {
  std::string host = uri.GetAuthority();
  if (host.find(':') != std::string::npos) {
    host = "[" + host + "]";
  }
  if (uri.GetPort() != DefaultPort(uri.GetScheme())) {
    host += ":" + std::to_string(uri.GetPort());
  }
  return host;
}

std::string HostOverrideHttpRequestBuilder::GetSchemeName(const Aws::Http::URI& uri) {
  return uri.GetScheme() == Aws::Http::Scheme::HTTPS ? "https" : "http";
}

HttpClientRequest HostOverrideHttpRequestBuilder::BuildRequest(const Aws::Http::URI& uri, BasicMutableBuffer* buffer,
                                                               uint64_t offset) const {
  Aws::Http::URI redirected = uri;
  redirected.SetScheme(useHttps_ ? Aws::Http::Scheme::HTTPS : Aws::Http::Scheme::HTTP);
  redirected.SetAuthority(overrideAddress_.GetAuthority());
  redirected.SetPort(overrideAddress_.GetPort());
  HttpClientRequest request = DefaultHttpRequestBuilder::BuildRequest(redirected, buffer, offset);
  request.headers.emplace("host", GetTargetHost(uri));
  request.headers.emplace("orvik-http-scheme", GetSchemeName(uri));
  request.headers.emplace("orvik-http-store", "1");
  return request;
}

// -- Results ---------------------------------------------------------------------------

HttpResult::HttpResult(std::shared_ptr<Aws::Http::HttpRequest> request,
                       std::shared_ptr<Aws::Http::HttpResponse> response)
    : request_(std::move(request)), response_(std::move(response)) {}

bool HttpResult::HasClientError() const { return response_->HasClientError(); }

Aws::Http::ClientErrorType HttpResult::GetClientErrorType() const { return response_->GetClientErrorType(); }

const std::string& HttpResult::GetClientErrorMessage() const { return response_->GetClientErrorMessage(); }

bool HttpResult::IsSuccess() const {
  const int32_t status = GetRawStatusCode();
  return !HasClientError() && status >= 200 && status <= 299;
}

int32_t HttpResult::GetRawStatusCode() const { return static_cast<int32_t>(response_->GetResponseCode()); }

int32_t HttpResult::GetStatusCode() const {
  const int32_t status = GetRawStatusCode();
  return status == -1 ? 503 : status;
}

bool HttpResult::HasHeader(const std::string& name) const { return response_->HasHeader(name); }

std::string HttpResult::GetHeader(const std::string& name) const {
  return response_->HasHeader(name) ? response_->GetHeader(name) : std::string();
}

Aws::Http::HeaderValueCollection HttpResult::GetHeaders() const { return response_->GetHeaders(); }

std::string HttpResult::GetBodyText() const {
  std::iostream& body = response_->GetResponseBody();
  body.clear();
  body.seekg(0, std::ios_base::beg);
  body.clear();
  std::string text;
  if (HasHeader("content-length")) {
    const auto length = static_cast<size_t>(std::max<int64_t>(GetContentLength(), 0));
    text.resize(std::min<size_t>(length, 1 << 20));
    body.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(std::max<std::streamsize>(body.gcount(), 0)));
  } else {
    text.assign(std::istreambuf_iterator<char>(body), std::istreambuf_iterator<char>());
  }
  body.clear();
  return text;
}

uint64_t HttpResult::GetBodyBytesReceived() const {
  std::iostream& body = response_->GetResponseBody();
  body.clear();
  const std::streamoff written = body.tellp();
  body.clear();
  return written > 0 ? static_cast<uint64_t>(written) : 0;
}

int64_t HttpResult::GetContentLength() const {
  uint64_t value = 0;
  if (!ParseUnsigned(GetHeader("content-length"), &value)) {
    return 0;
  }
  return static_cast<int64_t>(value);
}

RemoteCacheStatus HttpResult::GetCacheStatus() const {
  if (!HasHeader("x-amz-meta-cache-status")) {
    return RemoteCacheStatus::None;
  }
  const std::string value = GetHeader("x-amz-meta-cache-status");
  if (EqualsUpper(value, "HIT")) {
    return RemoteCacheStatus::Hit;
  }
  if (EqualsUpper(value, "MISS")) {
    return RemoteCacheStatus::Miss;
  }
  return RemoteCacheStatus::None;
}

std::optional<std::string> HttpResult::GetETag() const {
  if (!HasHeader("etag")) {
    return std::nullopt;
  }
  std::string tag = GetHeader("etag");
  std::erase(tag, '"');
  return tag;
}

std::string HttpResult::GetUrl() const { return request_->GetUri().GetURIString(true); }

std::string HttpResult::GetMethodName() const { return Aws::Http::HttpMethodName(request_->GetMethod()); }

bool HttpResult::IsRetriable() const {
  switch (GetStatusCode()) {
    case 408:
    case 419:
    case 429:
    case 440:
    case 500:
    case 503:
    case 504:
    case 509:
    case 598:
    case 599:
      return true;
    default:
      return false;
  }
}

std::optional<uint64_t> ParseContentRangeTotal(const std::string& value) {
  const size_t slash = value.rfind('/');
  if (slash == std::string::npos) {
    return std::nullopt;
  }
  uint64_t total = 0;
  if (!ParseUnsigned(std::string_view(value).substr(slash + 1), &total)) {
    return std::nullopt;
  }
  return total;
}

std::optional<uint64_t> HttpResult::GetTotalSize() const {
  if (HasHeader("content-range")) {
    return ParseContentRangeTotal(GetHeader("content-range"));
  }
  uint64_t length = 0;
  if (HasHeader("content-length") && ParseUnsigned(GetHeader("content-length"), &length)) {
    return length;
  }
  return std::nullopt;
}

std::optional<HttpFileSizeResult> HttpResult::GetFileSizeResult() const {
  if (HasClientError()) {
    return std::nullopt;
  }
  const int32_t status = GetStatusCode();
  if (status == 416) {
    return std::nullopt;
  }
  if (status >= 400 && status <= 499) {
    return HttpFileSizeResult{HttpFileSizeResult::Unavailable, 0};
  }
  if (IsSuccess()) {
    if (const std::optional<uint64_t> total = GetTotalSize()) {
      return HttpFileSizeResult{HttpFileSizeResult::Found, *total};
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> ToHeaderList(const Aws::Http::HeaderValueCollection& headers) {
  std::vector<std::pair<std::string, std::string>> list;
  list.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    list.emplace_back(name, value);
  }
  return list;
}

Aws::Client::ClientConfiguration MakeClientConfiguration(const HttpClientParams& params) {
  Aws::Client::ClientConfiguration configuration;
  configuration.scheme = params.scheme == 0 ? Aws::Http::Scheme::HTTP : Aws::Http::Scheme::HTTPS;
  configuration.maxConnections = params.maxConnections;
  configuration.requestTimeoutMs = static_cast<long>(params.requestTimeoutMs);
  configuration.connectTimeoutMs = static_cast<long>(params.connectTimeoutMs);
  configuration.httpRequestTimeoutMs = static_cast<long>(params.totalTimeoutMs);
  // Its requests carry no signed headers (a presigned URL holds its
  // signature in the URL itself), and links to external files often point
  // at a server that sends the reader on.
  configuration.maxRedirects = kFollowedRedirects;
  configuration.verifySSL = params.verifySsl;
  configuration.caFile = params.caFile;
  ApplyProxyToClientConfiguration(params.proxy, configuration);
  return configuration;
}

// -- The accessor ----------------------------------------------------------------------

/// One client of the HTTP layer and whether its requests are cancelled for
/// good; requests keep their client alive through their own reference.
struct HttpObjectAccessor::Client {
  explicit Client(const HttpClientParams& params) : http(MakeClientConfiguration(params)) {}

  Aws::Http::CurlHttpClient http;
  std::atomic<bool> disabled{false};
};

HttpObjectAccessor::HttpObjectAccessor(ErrorResponseHandler errorHandler, const HttpClientParams& params,
                                       std::unique_ptr<HttpRequestBuilder> builder)
    : client_((AwsSdkManager::InitApi(), std::make_shared<Client>(params))),
      errorHandler_(std::move(errorHandler)),
      requestBuilder_(std::shared_ptr<const HttpRequestBuilder>(std::move(builder))) {}

HttpObjectAccessor::HttpObjectAccessor(const HttpClientParams& params, std::unique_ptr<HttpRequestBuilder> builder)
    : HttpObjectAccessor(&HttpObjectAccessor::DefaultErrorResponseHandler, params, std::move(builder)) {}

HttpObjectAccessor::~HttpObjectAccessor() {
  requestBuilder_.store(nullptr);
  client_.store(nullptr);
  AwsSdkManager::ShutdownApi();
}

std::shared_ptr<HttpResult> HttpObjectAccessor::Execute(const HttpClientRequest& request,
                                                        Aws::Http::HttpMethod method) const {
  std::shared_ptr<Aws::Http::HttpRequest> httpRequest = request.CreateHttpRequest(method);
  const std::shared_ptr<Client> client = client_.load();
  if (client->disabled.load()) {
    auto response = std::make_shared<Aws::Http::HttpResponse>(httpRequest);
    response->SetResponseBody(new std::stringstream());
    response->SetClientError(Aws::Http::ClientErrorType::REQUEST_CANCELLED, "The client's requests are cancelled");
    return std::make_shared<HttpResult>(std::move(httpRequest), std::move(response));
  }
  // Holds the client itself, not only its flag: the transfer checks it on
  // the client's thread while the accessor may have moved on to another.
  Client* raw = client.get();
  httpRequest->SetContinueRequestHandler([raw](const Aws::Http::HttpRequest*) { return !raw->disabled.load(); });
  std::shared_ptr<Aws::Http::HttpResponse> response = client->http.MakeRequest(httpRequest);
  return std::make_shared<HttpResult>(std::move(httpRequest), std::move(response));
}

void HttpObjectAccessor::Check(const HttpResult& result) const {
  if (!result.IsSuccess()) {
    errorHandler_(result);
  }
}

HeadObjectResult HttpObjectAccessor::HeadObject(const Aws::Http::URI& uri) {
  const std::shared_ptr<HttpResult> result = Execute(HttpClientRequest(uri), Aws::Http::HttpMethod::HTTP_HEAD);
  Check(*result);
  return HeadObjectResult{static_cast<uint64_t>(result->GetContentLength()), result->GetETag()};
}

HttpFileSizeResult HttpObjectAccessor::FetchHttpFileSize(const Aws::Http::URI& uri) {
  const std::shared_ptr<HttpResult> head = Execute(HttpClientRequest(uri), Aws::Http::HttpMethod::HTTP_HEAD);
  if (!head->HasClientError()) {
    const std::optional<HttpFileSizeResult> judged = head->GetFileSizeResult();
    if (judged && judged->status == HttpFileSizeResult::Found) {
      return *judged;
    }
  }
  HttpClientRequest ranged(uri);
  ranged.headers.emplace("range", "bytes=0-0");
  ranged.SetSinkResponseBody();
  const std::shared_ptr<HttpResult> probe = Execute(ranged, Aws::Http::HttpMethod::HTTP_GET);
  if (!probe->HasClientError()) {
    if (probe->GetStatusCode() == 416) {
      HttpClientRequest plain(uri);
      plain.SetSinkResponseBody();
      const std::shared_ptr<HttpResult> whole = Execute(plain, Aws::Http::HttpMethod::HTTP_GET);
      if (!whole->HasClientError()) {
        if (const std::optional<HttpFileSizeResult> judged = whole->GetFileSizeResult()) {
          return *judged;
        }
      }
    } else if (const std::optional<HttpFileSizeResult> judged = probe->GetFileSizeResult()) {
      return *judged;
    }
  }
  if (head->HasClientError() && probe->HasClientError()) {
    return HttpFileSizeResult{HttpFileSizeResult::Unreachable, 0};
  }
  return HttpFileSizeResult{HttpFileSizeResult::Undetermined, 0};
}

HttpObject HttpObjectAccessor::GetObject(const Aws::Http::URI& uri, BasicMutableBuffer* buffer, uint64_t offset) {
  if (buffer->Size() == 0) {
    // A range cannot name no byte at all; there is nothing to fetch.
    return HttpObject{RemoteCacheStatus::None, MemRange(buffer->Data(), 0), std::nullopt, std::nullopt};
  }
  // The builder is held for the whole build, so a replacement made meanwhile
  // waits for this request before the old builder goes.
  const std::shared_ptr<const HttpRequestBuilder> builder = requestBuilder_.load();
  const HttpClientRequest request = builder->BuildRequest(uri, buffer, offset);
  const std::shared_ptr<HttpResult> result = Execute(request, Aws::Http::HttpMethod::HTTP_GET);
  Check(*result);
  if (offset > 0 && result->GetStatusCode() == 200) {
    // A server that ignores the range sends the object from its first byte:
    // taken as the bytes from `offset` on they would be another part of it.
    const std::string url = result->GetUrl();
    ORVIK_THROW(HttpStoreException("The server answered a read from offset " + std::to_string(offset) + " of " +
                                       std::string(StripUrlQuery(url)) + " with the whole object",
                                   0));
  }
  // What arrived, not what "content-length" announced: a chunked answer has
  // none, and a complete answer with one has delivered exactly that much.
  const uint64_t received = result->GetBodyBytesReceived();
  return HttpObject{result->GetCacheStatus(), MemRange(buffer->Data(), std::min<uint64_t>(received, buffer->Size())),
                    result->GetETag(), result->GetTotalSize()};
}

void HttpObjectAccessor::PutObject(const Aws::Http::URI& uri, MemRange data) {
  HttpClientRequest request(uri);
  request.SetBody(data);
  const std::shared_ptr<HttpResult> result = Execute(request, Aws::Http::HttpMethod::HTTP_PUT);
  Check(*result);
}

void HttpObjectAccessor::Reconfigure(const HttpClientParams& params) {
  client_.store(std::make_shared<Client>(params));
}

void HttpObjectAccessor::SetRequestBuilder(std::unique_ptr<HttpRequestBuilder> builder) {
  requestBuilder_.store(std::shared_ptr<const HttpRequestBuilder>(std::move(builder)));
}

void HttpObjectAccessor::CancelRequests() { client_.load()->disabled.store(true); }

void HttpObjectAccessor::DefaultErrorResponseHandler(const HttpResult& result) {
  const std::string url = result.GetUrl();
  ORVIK_THROW(HttpException(std::string(StripUrlQuery(url)), result.GetMethodName(), result.GetStatusCode(),
                            ToHeaderList(result.GetHeaders()), result.GetBodyText()));
}
