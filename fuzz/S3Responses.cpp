// fuzz-links: Compat
// Feeds outside bytes to the reading of S3 answers: the first two bytes pick
// the HTTP status, the rest is the body the server sent (an error document
// or a listing). Every answer gives an outcome: a listing's entries, or an
// error record whose payload is at most what was received.
#include <cstddef>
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
  return 0;
}
