#include "Common/Exceptions.h"

#include <sstream>

HttpException::HttpException(std::string url, std::string method, int32_t statusCode, Headers headers,
                             std::string body, BodyInText bodyInText)
    : std::runtime_error(FailureText(url, method, statusCode, headers, body, bodyInText)),
      url_(std::move(url)),
      method_(std::move(method)),
      statusCode_(statusCode),
      headers_(std::move(headers)),
      body_(std::move(body)) {}

std::string HttpException::FailureText(const std::string& url, const std::string& method, int32_t statusCode,
                                       const Headers& headers, const std::string& body, BodyInText bodyInText) {
  std::ostringstream text;
  text << "HTTP failure:\n"
       << "    Request:\n"
       << "        URL: " << url << "\n"
       << "        Method: " << method << "\n"
       << "    Response:\n"
       << "        Code: " << statusCode << "\n"
       << "        Headers: ";
  for (const auto& [name, value] : headers) {
    text << name << ":" << value << ";";
  }
  text << "\n"
       << "        Body: ";
  if (bodyInText == BodyInText::Shown) {
    text << body;
  } else {
    text << "(withheld, " << body.size() << " bytes)";
  }
  return text.str();
}
