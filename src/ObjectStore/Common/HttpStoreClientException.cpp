#include "ObjectStore/Common/HttpStoreClientException.h"

#include "ObjectStore/Common/ObjectStoreHttpHelpers.h"

namespace {

constexpr size_t kShownBody = 256;

std::string FailureText(const std::string& url, const std::string& method, int32_t statusCode,
                        const std::string& body) {
  std::string text = "HTTP failure:\n    Request:\n        URL: ";
  text.append(StripUrlQuery(url)).append("\n        Method: ").append(method);
  text.append("\n    Response:\n        Code: ").append(std::to_string(statusCode));
  text.append("\n        Body: ").append(body, 0, kShownBody);
  if (body.size() > kShownBody) {
    text.append("... (truncated)");
  }
  return text;
}

}  // namespace

HttpStoreClientException::HttpStoreClientException(std::string url, std::string method, int32_t statusCode,
                                                   Headers headers, std::string body, std::string errorCode,
                                                   bool brokenOff)
    : HttpStoreException(FailureText(url, method, statusCode, body),
                         brokenOff || IsRetriableHttpStatus(statusCode) ? 1 : 0),
      url_(std::move(url)),
      method_(std::move(method)),
      statusCode_(statusCode),
      headers_(std::move(headers)),
      body_(std::move(body)),
      errorCode_(std::move(errorCode)) {}
