// fuzz-links: HttpStore
// Feeds outside bytes to the HTTP store's reading of an answer: the first two
// bytes pick the status, then four lines give the "etag", "content-range",
// "content-length" and "x-amz-meta-cache-status" values (an empty line: no
// such header), and the rest is the body, received into a caller's buffer of
// 64 bytes as a read receives it. Whatever came, the error handler throws one
// of the store's two exceptions, whose text names the URL without its query,
// the size judged is 0 unless found, and no value read shows more than was
// received.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Compat/Http/HttpRequest.h"
#include "Compat/Http/HttpResponse.h"
#include "FuzzCheck.h"
#include "ObjectStore/Common/HttpStoreClientException.h"
#include "ObjectStore/Common/MemRangeStream.h"
#include "ObjectStore/HttpStore/HttpObjectAccessor.h"
#include "ObjectStore/HttpStore/S3HttpErrorHandler.h"

namespace {

std::string_view NextLine(std::string_view& rest) {
  const size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const int status = 100 + (data[0] | (data[1] << 8)) % 500;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto request = std::make_shared<Aws::Http::HttpRequest>(Aws::Http::URI("http://127.0.0.1/object?sig=x"),
                                                          Aws::Http::HttpMethod::HTTP_GET);
  auto response = std::make_shared<Aws::Http::HttpResponse>(request);
  response->SetResponseCode(static_cast<Aws::Http::HttpResponseCode>(status));
  for (const char* name : {"etag", "content-range", "content-length", "x-amz-meta-cache-status"}) {
    const std::string_view value = NextLine(rest);
    if (!value.empty()) {
      response->AddHeader(name, std::string(value));
    }
  }
  const std::string body(rest);
  std::vector<char> memory(64);
  BasicMutableBuffer buffer(memory.data(), memory.size());
  auto* stream = new MemRangeStream(buffer.GetBuffer());
  stream->write(body.data(), static_cast<std::streamsize>(std::min(body.size(), memory.size())));
  response->SetResponseBody(stream);
  const HttpResult result(request, response);

  Check(result.GetBodyText().size() <= memory.size());
  if (const auto etag = result.GetETag()) {
    Check(etag->find('"') == std::string::npos);
  }
  const std::optional<HttpFileSizeResult> judged = result.GetFileSizeResult();
  if (judged) {
    Check(judged->status == HttpFileSizeResult::Found || judged->status == HttpFileSizeResult::Unavailable);
    Check(judged->status == HttpFileSizeResult::Found || judged->size == 0);
    Check(judged->status != HttpFileSizeResult::Found || (status >= 200 && status <= 299));
  }
  const S3ErrorInfo info = S3ErrorInfo::Parse(body);
  Check(info.code.size() <= body.size() && info.message.size() <= body.size());
  if (!result.IsSuccess()) {
    bool thrown = false;
    try {
      S3HttpErrorHandler()(result);
    } catch (const ExpiredPresignedUrlException& e) {
      thrown = e.Flag() == 0;
    } catch (const HttpStoreClientException& e) {
      // The text names the URL without its query; the letters of the query
      // may still show where the answer's own code or message spells them.
      const std::string_view what = e.what();
      thrown = e.StatusCode() == status && e.ErrorCode().size() <= body.size() &&
               what.find("URL: http://127.0.0.1/object\n") != std::string_view::npos &&
               (what.find("sig=x") == std::string_view::npos || body.find("sig=x") != std::string::npos);
    }
    Check(thrown);
  }
  return 0;
}
