#include "ObjectStore/Common/ObjectStoreHttpHelpers.h"

#include <set>
#include <sstream>
#include <streambuf>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Logging/Logger.h"
#include "Common/ThreadAnnotations.h"
#include "ObjectStore/Common/MemRangeStream.h"
#include "ObjectStore/Interface/ObjectStore.h"

namespace {

// Takes every byte written and keeps none; reads end at once.
class SinkStreamBuf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::eq_int_type(c, traits_type::eof()) ? 0 : c; }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

class SinkStream : public std::iostream {
 public:
  SinkStream() : std::iostream(nullptr) { rdbuf(&buffer_); }

 private:
  SinkStreamBuf buffer_;
};

const Aws::IOStreamFactory& DefaultResponseStreamFactory() {
  static const Aws::IOStreamFactory factory = [] { return new std::stringstream(); };
  return factory;
}

// The plain-http locations of the remote cache warned of in this process;
// never destroyed, so a store that ends at exit still finds it.
struct PlainCacheLocations {
  ThreadMutex mutex;
  std::set<std::string> locations GUARDED_BY(mutex);
};

PlainCacheLocations& WarnedPlainCacheLocations() {
  static PlainCacheLocations* const warned = new PlainCacheLocations();
  return *warned;
}

}  // namespace

bool IsRetriableHttpStatus(int32_t statusCode) {
  const auto code = static_cast<uint32_t>(statusCode);
  return code == 408 || code == 429 || (code >= 500 && code <= 599);
}

std::string_view StripUrlQuery(std::string_view url) { return url.substr(0, url.find('?')); }

bool UsesHttpsToRemoteCache(const RemoteCacheConfiguration& configuration, const Logger& logger) {
  if (configuration.https) {
    return true;
  }
  // Every store of the chain (the object stores and the HTTP stores, direct
  // and through the cache) takes the configuration, again at each change and
  // reset: one line per location tells it.
  PlainCacheLocations& warned = WarnedPlainCacheLocations();
  bool first = false;
  {
    ThreadMutexLock lock(warned.mutex);
    first = warned.locations.insert(configuration.location).second;
  }
  if (first) {
    ORVIK_LOG_WARNING(logger, "The remote cache at " << configuration.location
                                                     << " is reached over plain http: it and the network see every "
                                                        "request through it unencrypted, signatures included");
  }
  return false;
}

std::string MakeRangeHeaderValue(uint64_t offset, uint64_t size) {
  return "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + size - 1);
}

HttpClientRequest::HttpClientRequest(Aws::Http::URI uri)
    : uri(std::move(uri)), responseStreamFactory(DefaultResponseStreamFactory()) {}

void HttpClientRequest::SetResponseBuffer(BasicMutableBuffer* buffer) {
  responseStreamFactory = [buffer] { return new MemRangeStream(buffer->GetBuffer()); };
}

void HttpClientRequest::SetSinkResponseBody() {
  responseStreamFactory = [] { return new SinkStream(); };
}

void HttpClientRequest::SetBody(MemRange range) {
  hasContentLength = true;
  contentLength = range.Size();
  body = std::make_shared<MemRangeStream>(range);
}

std::shared_ptr<Aws::Http::HttpRequest> HttpClientRequest::CreateHttpRequest(Aws::Http::HttpMethod method) const {
  auto request = std::make_shared<Aws::Http::HttpRequest>(uri, method);
  request->SetResponseStreamFactory(responseStreamFactory);
  if (body != nullptr) {
    request->SetHeaderValue("content-type", contentType);
    request->AddContentBody(body);
    body->seekg(0, std::ios_base::end);
    const auto measured = static_cast<long long>(body->tellg());
    body->seekg(0, std::ios_base::beg);
    const std::string length = hasContentLength ? std::to_string(contentLength) : std::to_string(measured);
    request->SetHeaderValue("content-length", length);
  }
  for (const auto& [name, value] : headers) {
    request->SetHeaderValue(name, value);
  }
  return request;
}
