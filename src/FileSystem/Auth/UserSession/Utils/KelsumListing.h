// What the client reads of the web service's answers about a workspace and
// its kelsums by name: the workspace id of the configuration answer and the
// entry of one kelsum in the workspace's listing. Kept apart from the client
// actor so that the reading of outside bytes can be fuzzed on its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "WebService/WebServiceFetcherBase.h"

namespace Auth {

/// What the kelsum listing says about one kelsum.
struct FetchedKelsumInfo {
  std::string kelsumId;
  std::string discoveryServiceEndpoint;
  /// In array order; an entry that is no string is taken as its text.
  std::vector<std::string> hubDataEndpoints;
};

/// The "id" of a workspace-configuration answer as text; none for a null
/// answer or an "id" that is missing or does not convert.
std::optional<std::string> ReadWorkspaceId(const JsonObjectPtr& answer);

/// The first element of `listing` whose "name" equals `kelsumName` byte for
/// byte; empty fields when none does. The JSON library's null-pointer error
/// for a null listing, an element that is no object or a match without a
/// "hubDataEndpoints" array; its conversion error for a "name", "id",
/// "discoveryServiceEndpoint" or endpoint that does not convert to text.
FetchedKelsumInfo FindKelsumByName(const JsonArrayPtr& listing, const std::string& kelsumName);

}  // namespace Auth
