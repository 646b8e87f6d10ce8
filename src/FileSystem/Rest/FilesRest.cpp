/*
 * Serves a GET as a breadth-first walk of a directory tree and a PUT as an open, flush and close
 * of one file. For the GET, the parsed request and the resolved root feed EnlistSubDirs, which
 * appends matching children to one growing vector; HttpGet then feeds the directories in that
 * vector back in, level by level. The entries are turned into JSON only after the walk, so an
 * exception before that leaves the output stream unwritten.
 */
#include "FileSystem/Rest/FilesRest.h"

#include <algorithm>
#include <exception>
#include <ostream>
#include <utility>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Logging/Logger.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "FileSystem/Rest/RequestParameters.h"

namespace {

constexpr unsigned int kIndent = 4;

const Logger& Log() {
  static const Logger logger("FilesRest");
  return logger;
}

// An empty list means no filter. Otherwise the match is exact and case-sensitive, so "Name" does
// not select "name", and a list of unknown keys gives empty objects.
bool Wanted(const std::vector<std::string>& fields, const char* key) {
  return fields.empty() || std::find(fields.begin(), fields.end(), key) != fields.end();
}

Poco::JSON::Object::Ptr EntryToJson(const FsEntry& entry, const std::vector<std::string>& fields) {
  Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
  if (Wanted(fields, "name")) {
    object->set("name", entry.name);
  }
  if (Wanted(fields, "id")) {
    object->set("id", entry.fileId.ToString());
  }
  if (Wanted(fields, "size")) {
    object->set("size", entry.size);
  }
  if (Wanted(fields, "type")) {
    object->set("type", FileSystemRestParsing::EntryTypeText(entry.type));
  }
  if (Wanted(fields, "creationTime")) {
    object->set("creationTime", entry.creationTime);
  }
  if (Wanted(fields, "updateTime")) {
    object->set("updateTime", entry.updateTime);
  }
  return object;
}

}  // namespace

FilesRest::FilesRest(FileSystem* fileSystem, FileSystemExtended* extended)
    : fileSystem_(fileSystem), extended_(extended) {}

FilesRest::~FilesRest() = default;

void FilesRest::HttpGet(const std::string& path, const HttpHeaders& /*headers*/, const HttpParameters& parameters,
                        std::istream* /*in*/, std::ostream* out) {
  const FileSystemRestParsing::ListingRequest request = FileSystemRestParsing::ParseListingRequest(parameters);
  FsEntry root = fileSystem_->GetEntry(FileSystem::Path(path), FileSystem::GetFlags::Type{0});
  // EnlistSubDirs uses an entry's name both as the path to read and as the prefix of its
  // children's names, so the root must carry its full path before the walk starts.
  root.name = extended_->GetEntryPath(root.fileId, kLiveFileSystemSnapshotId).string();
  std::vector<FsEntry> result;
  EnlistSubDirs(root, request.types, &result);
  // Breadth first: each round walks the directories the previous one added.
  size_t start = 0;
  size_t end = result.size();
  // The range [start, end) is one finished level, and end stays fixed while the round appends
  // behind it. With depth 3 and two entries at the first level, the rounds walk [0, 2) and then,
  // if five were added, [2, 7). A round that adds nothing ends the walk early; depth 0 lists one
  // level, just as 1 does.
  for (uint32_t depth = request.depth; depth > 1 && start < end; --depth) {
    for (size_t i = start; i < end; ++i) {
      EnlistSubDirs(result[i], request.types, &result);
    }
    start = end;
    end = result.size();
  }
  Poco::JSON::Array answer;
  for (const FsEntry& entry : result) {
    answer.add(EntryToJson(entry, request.fields));
  }
  answer.stringify(*out, kIndent);
}

void FilesRest::EnlistSubDirs(const FsEntry& directory, const std::vector<FsEntry::Type>& types,
                              std::vector<FsEntry>* result) const {
  // A path that names a file therefore answers with an empty array, and the walk can pass in
  // entries of any type.
  if (directory.type != FsEntry::Type::Dir) {
    return;
  }
  // A copy: `directory` may be an element of `result`, which grows below.
  const std::string parent = directory.name;
  try {
    std::vector<FsEntry> children = fileSystem_->ReadDir(FileSystem::Path(parent));
    for (FsEntry& child : children) {
      // The filter also steers the walk: a directory it drops never enters the result, so its
      // children are not visited.
      if (!types.empty() && std::find(types.begin(), types.end(), child.type) == types.end()) {
        continue;
      }
      child.name = parent + "/" + child.name;
      result->push_back(std::move(child));
    }
  } catch (const std::exception& error) {
    // One directory that cannot be listed (removed meanwhile, refused) does
    // not cost the caller the rest of the tree.
    ORVIK_LOG_DEBUG(Log(), "*** Listing " << parent << " failed: " << GetExceptionMessage(error));
  }
}

void FilesRest::HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                        std::istream* in, std::ostream* out) {
  // Only the first parameter's name is compared, in exact case; the emptiness test must come first
  // because front() needs an element.
  if (parameters.empty() || parameters.front().first != "flush") {
    DefaultHttpHandler(path, headers, parameters, in, out);
    return;
  }
  const FileHandle handle = fileSystem_->Open(FileSystem::Path(path), DesiredAccess::Type{DesiredAccess::kWrite},
                                              FileSystem::LockingOptions{}, false);
  // The failure is kept aside so that the handle is closed whether or not the flush worked, and is
  // rethrown afterwards to reach the caller. If Close itself throws, that exception is the one
  // that leaves.
  std::exception_ptr flushFailure;
  try {
    fileSystem_->Flush(handle);
  } catch (...) {
    flushFailure = std::current_exception();
  }
  fileSystem_->Close(handle);
  if (flushFailure) {
    std::rethrow_exception(flushFailure);
  }
}
