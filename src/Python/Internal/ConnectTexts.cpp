/*
 * Turns caller-supplied text into an endpoint or a listing position, and a listing position back
 * into text. ParseCursorToken and CursorToken are inverses around the index key: a key of three
 * elements stands for a data store with no file named yet, and a fourth element holds the last
 * file. Malformed text ends in an exception, while empty text is valid for both parsers.
 */
#include "Python/Internal/ConnectTexts.h"

#include <cctype>
#include <stdexcept>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "Common/FileId/FileId.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "FileSystem/ExternalFiles/ExternalFileRecords.h"
#include "Metadata/KvHelpers/BasePointerKvHelper.h"
#include "Metadata/KvHelpers/KvParse.h"

namespace PythonModule::Internal {

namespace {

/// (18, 11, data-store id): where a generation's linked files begin.
Tuple GenerationPrefix(const boost::uuids::uuid& id) {
  Tuple key;
  key.AppendCompact(TupleElement(ExternalFileRecords::kPrefix))
      .AppendCompact(TupleElement(ExternalFileRecords::kLinkedFilesKind))
      .AppendCompact(TupleElement(id));
  return key;
}

}  // namespace

ParsedEndpoint ParseEndpoint(const std::string& endpoint) {
  if (endpoint.empty()) {
    return {};
  }
  const size_t separator = endpoint.find("://");
  if (separator == std::string::npos) {
    throw std::invalid_argument("Endpoint must include scheme (http:// or https://): " + endpoint);
  }
  std::string scheme = endpoint.substr(0, separator);
  for (char& c : scheme) {
    // A negative char passed to tolower is undefined behaviour, hence the detour through unsigned
    // char for bytes above 127.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  ParsedEndpoint parsed;
  parsed.host = endpoint.substr(separator + 3);
  if (parsed.host.empty()) {
    throw std::invalid_argument("Endpoint must include a host after the scheme: " + endpoint);
  }
  if (scheme == "http") {
    parsed.useHttps = false;
  } else if (scheme != "https") {
    throw std::invalid_argument("Endpoint must use http:// or https:// scheme: " + endpoint);
  }
  return parsed;
}

std::optional<CursorState> ParseCursorToken(const std::string& token) {
  if (token.empty()) {
    return std::nullopt;
  }
  const size_t bar = token.find('|');
  if (bar == std::string::npos) {
    throw std::runtime_error("Invalid cursor token");
  }
  const boost::uuids::uuid id = boost::uuids::string_generator()(token.substr(0, bar));
  const std::string file = token.substr(bar + 1);
  if (file.empty()) {
    // "<uuid>|" names no file, so the listing resumes at the start of that data store's keys.
    return CursorState{GenerationPrefix(id)};
  }
  const FileId last = FileId::FromString(file);
  // No listing stops at the nil id, nor at one wider than the kelsum's
  // layout stores (its key would hold another id, the nil one among them): a
  // token naming either was not handed out.
  if (last.IsNil() || last.GetCounter() > GetMaxVersionCounter() || last.GetNodeId() > GetMaxNodeId()) {
    throw std::runtime_error("Invalid cursor token");
  }
  return CursorState{MakeExternalFileIndexKey(id, last)};
}

std::string CursorToken(const CursorState& cursor) {
  const ConstTuple key(cursor.lastKey);
  std::string token = boost::uuids::to_string(KvElementAt(key, 2).GetUuid()) + "|";
  // Three elements are the bare prefix, whose token ends in "|"; a fourth is the last file's id,
  // which ParseCursorToken reads back.
  if (key.Size() > 3) {
    token += FileId(KvElementAt(key, 3).GetVersion()).ToString();
  }
  return token;
}

}  // namespace PythonModule::Internal
