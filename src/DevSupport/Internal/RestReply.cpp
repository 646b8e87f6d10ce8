#include "DevSupport/Internal/RestReply.h"

#include <ostream>

#include <Poco/JSON/Object.h>

namespace DevSupportInternal {

const std::string* FindExactParameter(const HttpParameters& parameters, const std::string& name) {
  for (const auto& [parameter_name, value] : parameters) {
    if (parameter_name == name) {
      return &value;
    }
  }
  return nullptr;
}

void WriteJson(std::ostream* out, const Poco::JSON::Object& object, bool pretty) {
  object.stringify(*out, pretty ? 4 : 0);
}

}  // namespace DevSupportInternal
