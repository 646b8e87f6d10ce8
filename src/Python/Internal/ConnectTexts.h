// The texts the Python class Connect reads from its caller: the endpoint of
// a data store ("http://" or "https://" in any case, then a host with an
// optional port and path) and the cursor token of a listing of linked files
// (the data store's key id, "|", and the last file's id or nothing), which
// the caller hands back as it got it, or not.
#pragma once

#include <optional>
#include <string>

#include "FileSystem/ExternalFiles/DataStore.h"

namespace PythonModule::Internal {

struct ParsedEndpoint {
  /// What follows "://", unchanged; empty for the service's default.
  std::string host;
  bool useHttps = true;
};

/// Empty: the service's default over HTTPS. Else std::invalid_argument
/// "Endpoint must include scheme (http:// or https://): ", "Endpoint must
/// include a host after the scheme: " or "Endpoint must use http:// or
/// https:// scheme: ", each followed by the endpoint.
ParsedEndpoint ParseEndpoint(const std::string& endpoint);

/// Empty: from the beginning. std::runtime_error "Invalid cursor token"
/// without "|", with the nil file id or with one wider than the current
/// layout stores; the UUID parser's std::runtime_error for a malformed key id;
/// FileId::FromString's error for a malformed file id.
std::optional<CursorState> ParseCursorToken(const std::string& token);

/// The token of a listing's cursor; the readers' KeyValueParseException for
/// a cursor that holds no index key.
std::string CursorToken(const CursorState& cursor);

}  // namespace PythonModule::Internal
