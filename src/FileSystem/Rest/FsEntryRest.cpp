/*
 * Looks up single entries and answers with JSON. HttpGet chooses a lookup by sub-path and then by
 * which parameters are present; the three entry lookups differ only in how they find the entry and
 * all end in WriteEntry, which makes a second facade call for the full path. HttpPost hands a list
 * of paths to the facade and wraps the states it returns. Each answer is built completely before
 * it is written, so a failed lookup leaves the stream unwritten.
 */
#include "FileSystem/Rest/FsEntryRest.h"

#include <ostream>
#include <utility>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Pinning/FsEntryStateJson.h"
#include "FileSystem/Rest/RequestParameters.h"

namespace {

constexpr unsigned int kIndent = 4;

// Presence alone counts: a parameter with an empty value is present too.
bool IsPresent(const HttpParameters& parameters, const std::string& name) {
  return FindQueryParameter(parameters, name) != parameters.end();
}

/// The value, which must be present and non-empty; else
/// InvalidArgumentException "Missing `<name>` parameter.".
std::string Required(const HttpParameters& parameters, const std::string& name) {
  const std::string value = GetParameterValue(parameters, name, false);
  // An absent parameter and an empty one end in the same error, so callers can use the returned
  // text without testing it again.
  if (value.empty()) {
    ORVIK_THROW(InvalidArgumentException("Missing `" + name + "` parameter."));
  }
  return value;
}

}  // namespace

FsEntryRest::FsEntryRest(FileSystem* fileSystem, FileSystemExtended* fileSystemExtended)
    : fileSystem_(fileSystem), fileSystemExtended_(fileSystemExtended) {}

FsEntryRest::~FsEntryRest() = default;

void FsEntryRest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                          std::istream* in, std::ostream* out) {
  // This sub-path has to be tested first, because the next branch refuses any non-empty path. The
  // lookups further down thus run only for an empty sub-path with at least one parameter.
  if (path == "direct-link") {
    GetDirectLink(parameters, out);
  } else if (!path.empty() || parameters.empty()) {
    DefaultHttpHandler(path, headers, parameters, in, out);
  } else if (const auto found = FindQueryParameter(parameters, "path"); found != parameters.end()) {
    GetEntryByPath(found->second, out);
  } else if (IsPresent(parameters, "parentId")) {
    // Must be tested before "id": a lookup by parent also requires an "id", so with the order
    // reversed such a request would be taken for a plain id lookup.
    GetPathByParentId(parameters, out);
  } else if (IsPresent(parameters, "id")) {
    GetEntryByFileId(parameters, out);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

void FsEntryRest::HttpPost(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                           std::istream* in, std::ostream* out) {
  if (path == "state") {
    PostState(in, out);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

void FsEntryRest::ParseRequestBody(std::istream* in, std::vector<boost::filesystem::path>* paths) {
  *paths = FileSystemRestParsing::ParseEntryPaths(*in);
}

void FsEntryRest::GetDirectLink(const HttpParameters& parameters, std::ostream* out) const {
  const auto found = FindQueryParameter(parameters, "path");
  if (found == parameters.end()) {
    ORVIK_THROW(InvalidArgumentException("Missing `path` parameter."));
  }
  Poco::JSON::Object answer;
  answer.set("result", fileSystemExtended_->GetDirectLink(found->second, 1));
  answer.stringify(*out, kIndent);
}

void FsEntryRest::GetEntryByPath(const std::string& path, std::ostream* out) const {
  // No flags are passed, whereas the lookup in V1KelsumRest asks for links to be followed.
  WriteEntry(fileSystem_->GetEntry(path, 0), out);
}

void FsEntryRest::GetPathByParentId(const HttpParameters& parameters, std::ostream* out) const {
  GetEntryHintParams hint;
  // The three texts are checked in this order before any id is parsed, so the error names the
  // first one missing: with only "id" given, it is "parentId".
  const std::string parentId = Required(parameters, "parentId");
  hint.name = Required(parameters, "fileName");
  const std::string id = Required(parameters, "id");
  // The value is not read, so "fileNameEncrypted=0" sets the hint just as "fileNameEncrypted=1"
  // does.
  hint.nameEncrypted = IsPresent(parameters, "fileNameEncrypted") ? 1 : 0;
  hint.parentId = FileId::FromString(parentId);
  hint.entryId = FileId::FromString(id);
  WriteEntry(fileSystemExtended_->GetEntryWithParentIdHint(hint), out);
}

void FsEntryRest::GetEntryByFileId(const HttpParameters& parameters, std::ostream* out) const {
  const auto snapshot = FindQueryParameter(parameters, "snapshot");
  // Without "snapshot" the live file system is asked; "snapshot=7" looks in snapshot 7, and text
  // that is no number throws instead of falling back to the live one.
  const uint32_t snapshotId = snapshot == parameters.end()
                                  ? kLiveFileSystemSnapshotId
                                  : FileSystemRestParsing::ParseUInt32Parameter("snapshot", snapshot->second);
  const FileId id = FileId::FromString(GetParameterValue(parameters, "id", false));
  // The request carries a single id, which fills both the link id and the file id of the context.
  WriteEntry(fileSystem_->GetEntryById(FileContext{LinkId(id), id, snapshotId}), out);
}

void FsEntryRest::PostState(std::istream* in, std::ostream* out) const {
  std::vector<boost::filesystem::path> paths;
  ParseRequestBody(in, &paths);
  const std::vector<FsEntryStateRecord> states = fileSystemExtended_->GetEntriesState(paths);
  // The array follows the order of the states the facade returned; with no states the answer holds
  // an empty "result" array.
  Poco::JSON::Array::Ptr result = new Poco::JSON::Array();
  Poco::JSON::Parser parser;
  for (const FsEntryStateRecord& state : states) {
    // The shared converter writes text; its object goes into the array.
    result->add(parser.parse(FsEntryStateToJson(state)));
    // One parser serves the whole loop, so it is cleared before it reads the next state's text.
    parser.reset();
  }
  Poco::JSON::Object answer;
  answer.set("result", result);
  answer.stringify(*out, kIndent);
}

void FsEntryRest::WriteEntry(const FsEntry& entry, std::ostream* out) const {
  // The path is derived from the entry and not echoed from the request, because lookups by id
  // bring no path. Using the entry's own snapshot id keeps the path and the other fields in the
  // same snapshot.
  const std::string fullPath = fileSystemExtended_->GetEntryPath(entry.fileId, entry.snapshotId).string();
  Poco::JSON::Object answer;
  answer.set("path", fullPath);
  answer.set("id", entry.fileId.ToString());
  answer.set("type", FileSystemRestParsing::EntryTypeText(entry.type));
  answer.set("snapshotId", entry.snapshotId);
  answer.set("size", entry.size);
  answer.set("creationTime", entry.creationTime);
  answer.set("updateTime", entry.updateTime);
  answer.stringify(*out, kIndent);
}
