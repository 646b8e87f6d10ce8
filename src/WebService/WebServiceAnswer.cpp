#include "WebService/WebServiceAnswer.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

namespace WebServiceAnswer {

namespace {

Poco::Dynamic::Var Parse(const std::optional<std::string>& body) {
  Poco::Dynamic::Var value;
  if (body) {
    value = Poco::JSON::Parser().parse(*body);
  }
  return value;
}

}  // namespace

JsonObjectPtr ToObject(const std::optional<std::string>& body) {
  return Parse(body).extract<Poco::JSON::Object::Ptr>();
}

JsonArrayPtr ToArray(const std::optional<std::string>& body) {
  return Parse(body).extract<Poco::JSON::Array::Ptr>();
}

void CheckJson(const std::optional<std::string>& body) { (void)Parse(body); }

std::string ErrorMessageFromBody(const std::string& body) {
  try {
    const Poco::JSON::Object::Ptr object = Parse(body).extract<Poco::JSON::Object::Ptr>();
    const Poco::JSON::Array::Ptr errors = object.isNull() ? nullptr : object->getArray("errors");
    if (errors.isNull() || errors->size() == 0) {
      return body;
    }
    std::string text;
    for (unsigned i = 0; i < errors->size(); ++i) {
      const Poco::JSON::Object::Ptr entry = errors->get(i).extract<Poco::JSON::Object::Ptr>();
      if (entry.isNull()) {
        return body;
      }
      if (entry->has("message")) {
        text += entry->get("message").convert<std::string>();
        text += '\n';
      }
    }
    return text;
  } catch (...) {
    // Whatever the service sent that is not the error document is its text.
    return body;
  }
}

}  // namespace WebServiceAnswer
