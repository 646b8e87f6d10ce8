/*
 * Turns REST requests into blocking calls on the preload manager and the file-system lookup, and
 * writes their results as JSON or plain text. GET chooses by fixed names, while PUT and DELETE
 * read the path as an entry path, resolve it to a live entry and pass only its id on. The handler
 * keeps nothing between requests but its two collaborators. These branches write their answer
 * after their calls have returned, so a call that throws leaves the output untouched.
 */
#include "FileSystem/Preloader/PreloaderRest.h"

#include <ostream>
#include <utility>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "FileSystem/Interface/FileHandleText.h"
#include "FileSystem/Interface/Pinning.h"

namespace {

constexpr unsigned int kIndent = 4;

std::string IdText(const FileId& id) { return static_cast<const Version&>(id).ToString(); }

}  // namespace

PreloaderRest::PreloaderRest(ActorRef preloadManager, FileSystemEntryLookup* fileSystem)
    : preloadManager_(std::move(preloadManager)), fileSystem_(fileSystem) {}

PreloaderRest::~PreloaderRest() = default;

std::string PreloaderRest::GetStateName(PreloaderState state) { return PreloaderStateToString(state); }

std::string PreloaderRest::GetEntryPathSafe(const FileId& id) const {
  // Guarded because the "info" list asks for one path per preloader, and a single entry without a
  // path must not fail the whole list. The generic form uses forward slashes on every platform.
  return ExecuteSafe([&] { return fileSystem_->GetEntryPath(id, kLiveFileSystemSnapshotId).generic_string(); });
}

FsEntry PreloaderRest::LiveEntry(const std::string& path) const {
  FsEntry entry = fileSystem_->GetEntry(path, FileSystemEntryLookup::kGetIdsOnly);
  // Callers hand only the file id to the manager, which would lose the snapshot, so a snapshot's
  // entry has to be refused here.
  if (entry.snapshotId != kLiveFileSystemSnapshotId) {
    ORVIK_THROW(InvalidArgumentException("Cannot preload entries in snapshot mode."));
  }
  return entry;
}

void PreloaderRest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                            std::istream* in, std::ostream* out) {
  if (path == "perf") {
    const PreloadManagerPerformance performance =
        CallExternal(0, preloadManager_, &PreloadManagerBase::GetPerformance);
    Poco::JSON::Object result;
    result.set("totalFetches", performance.totalFetches);
    result.set("totalBytesFetched", performance.totalBytesFetched);
    result.set("totalFilesPreloaded", performance.totalFilesPreloaded);
    result.set("totalDirsScanned", performance.totalDirsScanned);
    result.set("outstandingFetches", performance.outstandingFetches);
    result.set("activePreloaders", performance.activePreloaders);
    result.set("pendingPreloaders", performance.pendingPreloaders);
    result.stringify(*out, kIndent);
    return;
  }
  if (path == "info") {
    const std::vector<PreloaderInfo> preloaders =
        CallExternal(0, preloadManager_, &PreloadManagerBase::GetPreloaders, PreloadGroup::Standard);
    // The Ptr takes over the new array and counts references to it, so nothing here deletes it;
    // the objects added below work the same way.
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array();
    for (const PreloaderInfo& preloader : preloaders) {
      Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
      // A separate lookup for each preloader, made after the manager has answered.
      object->set("name", GetEntryPathSafe(preloader.entry.fileId));
      object->set("state", GetStateName(preloader.state));
      object->set("totalBytes", preloader.totalBytes);
      object->set("totalFetches", preloader.totalFetches);
      object->set("totalFiles", preloader.totalFiles);
      object->set("totalDirs", preloader.totalDirs);
      object->set("outstandingFetches", preloader.outstandingFetches);
      object->set("outstandingReadDirs", preloader.outstandingReadDirs);
      object->set("simulated", preloader.simulated);
      object->set("id", IdText(preloader.entry.fileId));
      list->add(object);
    }
    Poco::JSON::Object result;
    result.set("preloaders", list);
    result.stringify(*out, kIndent);
    return;
  }
  DefaultHttpHandler(path, headers, parameters, in, out);
}

void PreloaderRest::HttpPut(const std::string& path, const HttpHeaders& /*headers*/,
                            const HttpParameters& /*parameters*/, std::istream* /*in*/, std::ostream* out) {
  // Resolved first, so a path that cannot be found or lies in a snapshot throws before the manager
  // is asked to start anything.
  const FsEntry entry = LiveEntry(path);
  CallExternal(0, preloadManager_, &PreloadManagerBase::StartPreload, entry.fileId, PreloadType::Sim);
  Poco::JSON::Object result;
  // The same text as the "id" field of GET "info", by which a caller can find the simulation in
  // that list.
  result.set("id", IdText(entry.fileId));
  result.stringify(*out, kIndent);
}

void PreloaderRest::HttpDelete(const std::string& path, const HttpHeaders& /*headers*/,
                               const HttpParameters& parameters, std::istream* /*in*/, std::ostream* out) {
  const auto state = FindQueryParameter(parameters, "state");
  // With state=finished the path is ignored. Any other value falls through: state=running on "a/b"
  // stops the preloads of "a/b".
  if (state != parameters.end() && state->second == "finished") {
    CallExternal(0, preloadManager_, &PreloadManagerBase::RemoveFinishedPreloaders);
    return;
  }
  const FsEntry entry = LiveEntry(path);
  CallExternal(0, preloadManager_, &PreloadManagerBase::StopPreload, entry.fileId);
  *out << path << " stopping.";
}
