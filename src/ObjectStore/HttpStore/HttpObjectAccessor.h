// Plain HTTP reads of objects named by URL: presigned object-storage URLs
// and the links behind external files. The request builders shape the one
// ranged GET of a read (straight to the URL, or to the remote cache, which
// fetches the URL itself); the accessor performs single exchanges on the
// calling thread and turns every unsuccessful answer over to an error
// handler that throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/Buffers/MemRange.h"
#include "Compat/Http/HttpResponse.h"
#include "Compat/Http/HttpTypes.h"
#include "Compat/Http/URI.h"
#include "ObjectStore/Common/ObjectStoreHttpHelpers.h"
#include "ObjectStore/HttpStore/HttpClientParams.h"
#include "ObjectStore/Interface/ObjectStore.h"

class BasicMutableBuffer;

namespace Aws {
namespace Client {
struct ClientConfiguration;
}
namespace Http {
class CurlHttpClient;
class HttpRequest;
}  // namespace Http
}  // namespace Aws

/// The URI of a URL text as every request takes it. The path is kept as the
/// URL spells it once its %XX escapes are decoded: a '+' stays a '+' (in a
/// path it is an ordinary character, and object keys hold it), so the
/// request reaches exactly the object the URL names.
Aws::Http::URI MakeRequestUri(const std::string& url);

/// Shapes the ranged GET of one read. Immutable; one builder serves reads on
/// several threads at once.
class HttpRequestBuilder {
 public:
  virtual ~HttpRequestBuilder() = default;
  /// The read of `buffer`'s current size (at least 1) from `offset` on,
  /// its body written straight into the buffer.
  virtual HttpClientRequest BuildRequest(const Aws::Http::URI& uri, BasicMutableBuffer* buffer,
                                         uint64_t offset) const = 0;
};

/// Sends the read to the URL itself.
class DefaultHttpRequestBuilder : public HttpRequestBuilder {
 public:
  HttpClientRequest BuildRequest(const Aws::Http::URI& uri, BasicMutableBuffer* buffer,
                                 uint64_t offset) const override;
};

/// Sends the read to the remote cache: to its host and port, naming the
/// target's host in "host", its scheme in "Orvik-Http-Scheme" and marking the
/// request with "Orvik-Http-Store: 1". The cache gets the query whole, a
/// presigned URL's signature included; over https or plain http as
/// UsesHttpsToRemoteCache decides for every store alike.
class HostOverrideHttpRequestBuilder : public DefaultHttpRequestBuilder {
 public:
  /// `address`: scheme, host and port in URL form, or host[:port]; only the
  /// host and the port are used (the port defaults to that of the address's
  /// own scheme, 80 without one). InvalidArgumentException for an address
  /// the URI parser refuses.
  HostOverrideHttpRequestBuilder(bool useHttps, const std::string& address);

  HttpClientRequest BuildRequest(const Aws::Http::URI& uri, BasicMutableBuffer* buffer,
                                 uint64_t offset) const override;

  /// The "host" a request for `uri` carries: the host name, with ":" and the
  /// port when it is not the scheme's default.
  static std::string GetTargetHost(const Aws::Http::URI& uri);
  /// "https" or "http".
  static std::string GetSchemeName(const Aws::Http::URI& uri);

 private:
  bool useHttps_;
  Aws::Http::URI overrideAddress_;
};

/// The outcome of one executed request. Made by the accessor and used by the
/// one call that made it.
class HttpResult {
 public:
  HttpResult(std::shared_ptr<Aws::Http::HttpRequest> request, std::shared_ptr<Aws::Http::HttpResponse> response);

  bool HasClientError() const;
  /// The client error's kind; NONE without one.
  Aws::Http::ClientErrorType GetClientErrorType() const;
  const std::string& GetClientErrorMessage() const;
  /// No client error and a status from 200 to 299.
  bool IsSuccess() const;
  /// The status; a request that got no answer (-1) is reported as 503.
  int32_t GetStatusCode() const;
  /// The status as received, -1 without an answer.
  int32_t GetRawStatusCode() const;
  bool HasHeader(const std::string& name) const;
  /// "" when absent.
  std::string GetHeader(const std::string& name) const;
  /// Names in lower case, ordered by name.
  Aws::Http::HeaderValueCollection GetHeaders() const;
  /// The response body as text: at most "content-length" bytes when the
  /// response has one (a body received into a caller's buffer would read on
  /// past it), else the whole stream.
  std::string GetBodyText() const;
  /// "content-length" as a decimal number, 0 when absent or unreadable.
  int64_t GetContentLength() const;
  /// The body bytes written into the response's stream (a chunked answer
  /// announces no length).
  uint64_t GetBodyBytesReceived() const;
  RemoteCacheStatus GetCacheStatus() const;
  /// "etag" with every double quote removed; nothing when absent.
  std::optional<std::string> GetETag() const;
  /// The request URI with its query: never for a log line.
  std::string GetUrl() const;
  std::string GetMethodName() const;
  bool IsRetriable() const;
  /// The size of the whole resource: the total of "content-range" when the
  /// response has one, else "content-length".
  std::optional<uint64_t> GetTotalSize() const;
  /// What this response alone tells of the resource's size.
  std::optional<HttpFileSizeResult> GetFileSizeResult() const;

 private:
  std::shared_ptr<Aws::Http::HttpRequest> request_;
  std::shared_ptr<Aws::Http::HttpResponse> response_;
};

/// The total of a "content-range" value ("bytes 0-0/1234" gives 1234);
/// nothing for "*" or a text that is no number.
std::optional<uint64_t> ParseContentRangeTotal(const std::string& value);
/// The header map as (name, value) pairs, in map order.
std::vector<std::pair<std::string, std::string>> ToHeaderList(const Aws::Http::HeaderValueCollection& headers);
/// The client configuration the parameters describe.
Aws::Client::ClientConfiguration MakeClientConfiguration(const HttpClientParams& params);

/// Receives the result of an unsuccessful request and throws.
using ErrorResponseHandler = std::function<void(const HttpResult&)>;

/// The accessor the HTTP store holds. The request operations block the
/// calling thread until the exchange is complete; any number of them may
/// run at once on different threads, beside the control operations. Each
/// follows up to 5 redirects, to http or https URLs.
class HttpObjectAccessorBase {
 public:
  virtual ~HttpObjectAccessorBase() = default;

  /// One HEAD; an unsuccessful answer goes to the error handler.
  virtual HeadObjectResult HeadObject(const Aws::Http::URI& uri) = 0;
  /// The size of the resource, judged from a HEAD, a one-byte ranged GET and,
  /// when the range is refused, a plain GET; never the error handler.
  virtual HttpFileSizeResult FetchHttpFileSize(const Aws::Http::URI& uri) = 0;
  /// The ranged read of the request builder into `buffer`. A server that
  /// ignores the range of a read from beyond the first byte (status 200)
  /// fails it with HttpStoreException: its bytes start elsewhere.
  virtual HttpObject GetObject(const Aws::Http::URI& uri, BasicMutableBuffer* buffer, uint64_t offset) = 0;
  virtual void PutObject(const Aws::Http::URI& uri, MemRange data) = 0;
  /// A new client from `params`; requests under way finish on the old one.
  virtual void Reconfigure(const HttpClientParams& params) = 0;
  /// Reads built from now on use `builder`; one being built keeps its own.
  virtual void SetRequestBuilder(std::unique_ptr<HttpRequestBuilder> builder) = 0;
  /// Aborts the transfers of the current client, running or later, for good
  /// (until a Reconfigure).
  virtual void CancelRequests() = 0;
};

/// The one accessor: a client of the HTTP layer, an error handler fixed at
/// construction and a replaceable request builder, each held by an atomic
/// shared pointer so that replacing one never disturbs a request using it.
class HttpObjectAccessor : public HttpObjectAccessorBase {
 public:
  HttpObjectAccessor(ErrorResponseHandler errorHandler, const HttpClientParams& params,
                     std::unique_ptr<HttpRequestBuilder> builder);
  /// With DefaultErrorResponseHandler.
  HttpObjectAccessor(const HttpClientParams& params, std::unique_ptr<HttpRequestBuilder> builder);
  ~HttpObjectAccessor() override;

  HeadObjectResult HeadObject(const Aws::Http::URI& uri) override;
  HttpFileSizeResult FetchHttpFileSize(const Aws::Http::URI& uri) override;
  HttpObject GetObject(const Aws::Http::URI& uri, BasicMutableBuffer* buffer, uint64_t offset) override;
  void PutObject(const Aws::Http::URI& uri, MemRange data) override;
  void Reconfigure(const HttpClientParams& params) override;
  void SetRequestBuilder(std::unique_ptr<HttpRequestBuilder> builder) override;
  void CancelRequests() override;

  /// Throws HttpException with the URL cut before its query and the whole
  /// body.
  static void DefaultErrorResponseHandler(const HttpResult& result);

  struct Client;

 private:
  std::shared_ptr<HttpResult> Execute(const HttpClientRequest& request, Aws::Http::HttpMethod method) const;
  void Check(const HttpResult& result) const;

  std::atomic<std::shared_ptr<Client>> client_;
  const ErrorResponseHandler errorHandler_;
  std::atomic<std::shared_ptr<const HttpRequestBuilder>> requestBuilder_;
};
