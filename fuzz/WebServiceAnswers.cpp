// fuzz-links: Common Poco::JSON Poco::Foundation
// fuzz-sources: src/WebService/WebServiceAnswer.cpp
// Feeds outside bytes to the reading of the web service's answers: the body
// as the three result kinds and as the error document of a 400 answer.
// Whatever came, reading fails only with the JSON library's own exceptions,
// a value read is of the kind asked for, and the error text is the body
// itself unless the body is an object with a non-empty "errors" list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "FuzzCheck.h"
#include "WebService/WebServiceAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> answer(body);
  try {
    Check(!WebServiceAnswer::ToObject(answer).isNull());
  } catch (const Poco::Exception&) {
  }
  try {
    Check(!WebServiceAnswer::ToArray(answer).isNull());
  } catch (const Poco::Exception&) {
  }
  try {
    WebServiceAnswer::CheckJson(answer);
  } catch (const Poco::Exception&) {
  }
  const std::string text = WebServiceAnswer::ErrorMessageFromBody(body);
  if (text != body) {
    // Only a readable error list changes the text, and then every message
    // ends with its line feed.
    Check(body.find("errors") != std::string::npos);
    Check(text.empty() || text.back() == '\n');
  }
  return 0;
}
