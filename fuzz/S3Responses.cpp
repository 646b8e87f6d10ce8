// fuzz-links: Compat
// Feeds outside bytes to the reading of S3 answers: the first two bytes pick
// the HTTP status, the rest is the body the server sent (an error document
// or a listing, and a Content-Range). Every answer gives an outcome: a
// listing's entries, or an error record whose payload is at most what was
// received; a ranged read takes only an answer that holds its range.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "Compat/Http/HttpRequest.h"
#include "Compat/Http/HttpResponse.h"
#include "Compat/S3/S3Responses.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const int status = 100 + (data[0] | (data[1] << 8)) % 500;
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto request = std::make_shared<Aws::Http::HttpRequest>(Aws::Http::URI("http://127.0.0.1/bucket"),
                                                          Aws::Http::HttpMethod::HTTP_GET);
  Aws::Http::HttpResponse response(request);
  response.SetResponseCode(static_cast<Aws::Http::HttpResponseCode>(status));
  auto* stream = new std::stringstream();
  stream->write(body.data(), static_cast<std::streamsize>(body.size()));
  response.SetResponseBody(stream);
  response.AddHeader("content-length", body.substr(0, 20));

  const Aws::S3::Model::ListObjectsOutcome listing = Aws::S3::ListObjectsOutcomeFromResponse(response);
  if (listing.IsSuccess()) {
    Check(status >= 200 && status < 300);
    for (const Aws::S3::Model::Object& object : listing.GetResult().GetContents()) {
      Check(object.GetKey().size() <= body.size());
    }
  } else {
    Check(listing.GetError().GetPayload().size() <= body.size());
  }
  const Aws::S3::S3Error error = Aws::S3::ErrorFromResponse(response);
  Check(error.GetPayload().size() <= body.size());
  Check(error.GetMessage().size() <= body.size() + 32);
  const Aws::S3::Model::HeadObjectOutcome head = Aws::S3::HeadObjectOutcomeFromResponse(response);
  Check(head.IsSuccess() == (status >= 200 && status < 300));

  // The answer to a ranged read: the body's first line is its Content-Range,
  // the rest its content. It is taken only where it holds no byte outside
  // the range.
  constexpr int64_t kFirst = 4;
  constexpr int64_t kLast = 99;
  request->SetHeaderValue("range", "bytes=" + std::to_string(kFirst) + "-" + std::to_string(kLast));
  const size_t lineEnd = std::min(body.find('\n'), body.size());
  const std::string content = lineEnd < body.size() ? body.substr(lineEnd + 1) : std::string();
  Aws::Http::HttpResponse rangedResponse(request);
  rangedResponse.SetResponseCode(static_cast<Aws::Http::HttpResponseCode>(status));
  auto* rangedStream = new std::stringstream();
  rangedStream->write(content.data(), static_cast<std::streamsize>(content.size()));
  rangedResponse.SetResponseBody(rangedStream);
  rangedResponse.AddHeader("content-range", body.substr(0, lineEnd));
  rangedResponse.AddHeader("content-length", std::to_string(content.size()));
  const Aws::S3::Model::GetObjectOutcome ranged = Aws::S3::GetObjectOutcomeFromResponse(rangedResponse);
  if (ranged.IsSuccess()) {
    Check(status == 206);
    Check(ranged.GetResult().GetContentLength() <= kLast - kFirst + 1);
  }
  return 0;
}
