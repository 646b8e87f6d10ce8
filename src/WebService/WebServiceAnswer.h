// How the web service's answers are read: the JSON value of a 2xx body and
// the error text of a 400 answer. Kept apart from the fetcher so that the
// reading of outside bytes can be tested and fuzzed on its own.
#pragma once

#include <optional>
#include <string>

#include "WebService/WebServiceFetcherBase.h"

namespace WebServiceAnswer {

/// The body as a JSON object; the JSON library's parse error for a body that
/// is no JSON, its extraction error for no body (202, 204, empty) or another
/// JSON type.
JsonObjectPtr ToObject(const std::optional<std::string>& body);
/// The same for a JSON array.
JsonArrayPtr ToArray(const std::optional<std::string>& body);
/// Only checks that a body, when there is one, is JSON.
void CheckJson(const std::optional<std::string>& body);

/// The "message" texts of the "errors" list of a 400 answer, each followed by
/// a line feed; the body unchanged when it holds no such list, the list is
/// empty, or anything of it cannot be read.
std::string ErrorMessageFromBody(const std::string& body);

}  // namespace WebServiceAnswer
