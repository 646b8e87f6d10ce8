// What the developer routes share: exact parameter lookup and JSON replies.
#pragma once

#include <iosfwd>
#include <string>

#include "Common/Utils/PocoJsonFwd.h"
#include "Rest/HttpParameters.h"

namespace DevSupportInternal {

/// The value of the first parameter named exactly `name` (letter case
/// included), or null when there is none. A present empty value counts.
const std::string* FindExactParameter(const HttpParameters& parameters, const std::string& name);

/// Writes `object` with an indent of 4 (`pretty`) or without any white space.
void WriteJson(std::ostream* out, const Poco::JSON::Object& object, bool pretty);

}  // namespace DevSupportInternal
