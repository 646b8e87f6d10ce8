// What the HTTP and S3 object stores share of plain HTTP: the description of
// one request and its conversion into the HTTP client's request, response
// bodies into caller memory or nowhere, the Range value, which statuses are
// worth retrying, URLs cut before their query for logs, and the scheme
// towards the remote cache.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "Common/Buffers/MemRange.h"
#include "Compat/Http/HttpRequest.h"

class BasicMutableBuffer;
class Logger;
struct RemoteCacheConfiguration;

/// True exactly for 408, 429 and 500 to 599.
bool IsRetriableHttpStatus(int32_t statusCode);

/// The URL up to, not including, its first '?': a presigned URL's query
/// holds its signature, which never goes into a log line or an error text.
std::string_view StripUrlQuery(std::string_view url);

/// Whether the stores reach the remote cache over https: as its location
/// says, for the S3 store's requests and the HTTP store's reads alike. Over
/// plain http the cache and the network see each request whole, a
/// presigned URL's signature and an S3 request's signed headers included;
/// the first use of each such location in the process is logged at warning
/// level on `logger`.
bool UsesHttpsToRemoteCache(const RemoteCacheConfiguration& configuration, const Logger& logger);

/// "bytes=<offset>-<offset + size - 1>"; `size` is at least 1.
std::string MakeRangeHeaderValue(uint64_t offset, uint64_t size);

/// One plain HTTP request to object storage. A value used by one thread at a
/// time; the memory given to SetBody and SetResponseBuffer must stay valid
/// until the request has completed.
struct HttpClientRequest {
  explicit HttpClientRequest(Aws::Http::URI uri);

  /// The response body goes in place into the buffer's current range.
  void SetResponseBuffer(BasicMutableBuffer* buffer);
  /// The response body is read and dropped.
  void SetSinkResponseBody();
  /// The body streams from `range` without being copied.
  void SetBody(MemRange range);
  /// The HTTP client's request: "content-type" and "content-length" when
  /// there is a body, then `headers` (which may override both).
  std::shared_ptr<Aws::Http::HttpRequest> CreateHttpRequest(Aws::Http::HttpMethod method) const;

  Aws::Http::URI uri;
  std::string contentType;
  uint64_t contentLength = 0;
  bool hasContentLength = false;
  std::shared_ptr<std::iostream> body;
  std::map<std::string, std::string> headers;
  Aws::IOStreamFactory responseStreamFactory;
};
