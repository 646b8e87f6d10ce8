#include "FileSystem/Auth/Types/PrincipalTypes.h"

#include <cctype>
#include <ostream>

#include <Poco/JSON/Object.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace Auth {

namespace {

bool EqualsIgnoringCase(const std::string& text, const char* word) {
  const std::string expected(word);
  if (text.size() != expected.size()) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(expected[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

PrincipalType PrincipalTypeFromString(const std::string& text) {
  if (EqualsIgnoringCase(text, "user")) {
    return PrincipalType::User;
  }
  if (EqualsIgnoringCase(text, "group")) {
    return PrincipalType::Group;
  }
  ORVIK_THROW(InvalidArgumentException("Invalid principal type: " + text));
}

std::string PrincipalTypeToString(PrincipalType type) {
  switch (type) {
    case PrincipalType::User:
      return "user";
    case PrincipalType::Group:
      return "group";
  }
  return std::to_string(static_cast<unsigned>(type));
}

std::string PrincipalKeyToString(const PrincipalKey& key) { return key.name; }

std::string DescribePrincipalKey(const PrincipalKey& key) {
  return PrincipalKeyToString(key) + " [" + PrincipalTypeToString(key.type) + "]";
}

void PrincipalKeyToJson(const PrincipalKey& key, Poco::JSON::Object& object) {
  object.set("name", key.name);
  object.set("provider", key.provider);
  object.set("type", PrincipalTypeToString(key.type));
}

std::ostream& operator<<(std::ostream& stream, const PrincipalKey& key) {
  return stream << PrincipalKeyToString(key);
}

}  // namespace Auth
