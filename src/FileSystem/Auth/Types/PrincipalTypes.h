// The kind and the identifying key of a principal (a user or a group of a
// kelsum), with the texts that log lines and messages show of them.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include <boost/uuid/uuid.hpp>

namespace Poco::JSON {
class Object;
}  // namespace Poco::JSON

namespace Auth {

/// Stored as one byte.
enum class PrincipalType : uint8_t {
  User = 0,
  Group = 1,
};

/// The 16-byte id of a principal.
using PrincipalId = boost::uuids::uuid;

/// A plain copyable value.
struct PrincipalKey {
  std::string name;
  std::string provider;  ///< the single-sign-on provider; empty when none
  PrincipalType type = PrincipalType::User;
};

/// "user" or "group", compared without regard to case; anything else throws
/// InvalidArgumentException "Invalid principal type: " and the text as given.
PrincipalType PrincipalTypeFromString(const std::string& text);
/// "user", "group", or the decimal number of any other value.
std::string PrincipalTypeToString(PrincipalType type);
/// The key's name alone: what a message naming a principal shows.
std::string PrincipalKeyToString(const PrincipalKey& key);
/// The name, then " [", the type's text and "]", where the kind matters.
std::string DescribePrincipalKey(const PrincipalKey& key);
/// Sets "name", "provider" and "type" (its text) on `object`.
void PrincipalKeyToJson(const PrincipalKey& key, Poco::JSON::Object& object);

/// Writes PrincipalKeyToString.
std::ostream& operator<<(std::ostream& stream, const PrincipalKey& key);

}  // namespace Auth
