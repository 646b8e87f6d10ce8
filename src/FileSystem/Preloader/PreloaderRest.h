// The local REST handler "preloader": developers and support tools list the
// preloaders of the running client, read the preload manager's counters,
// start a simulated preload of a path and stop the preloads of a path.
//
//   GET    "info"            {"preloaders": [{"id", "name", "outstandingFetches",
//                            "outstandingReadDirs", "simulated", "state",
//                            "totalBytes", "totalDirs", "totalFetches",
//                            "totalFiles"}, ...]}: the simulation, pin and
//                            unpin preloaders
//   GET    "perf"            the manager's seven counters
//   PUT    <entry path>      starts a simulation of the entry: {"id": ...}
//   DELETE <entry path>      stops the entry's preloads: "<path> stopping."
//   DELETE state=finished    drops the finished preloaders; an empty answer
//
// Anything else is refused as not implemented. Entries of a snapshot are
// refused with "Cannot preload entries in snapshot mode.". JSON keys come
// out in ascending order, indented by 4. Failures are thrown; the REST
// service answers them. Each request blocks its REST thread until the
// preload manager (and the file-system facade) answers.
#pragma once

#include <iosfwd>
#include <string>

#include "Actors/Fwd.h"
#include "FileSystem/Interface/FsEntry.h"
#include "FileSystem/Preloader/PreloadManagerBase.h"
#include "Rest/HttpHandler.h"

class FileSystemEntryLookup;

class PreloaderRest : public HttpHandler {
 public:
  /// `preloadManager` serves PreloadManagerBase; `fileSystem` must outlive
  /// the handler.
  PreloaderRest(ActorRef preloadManager, FileSystemEntryLookup* fileSystem);
  ~PreloaderRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  void HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  void HttpDelete(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                  std::istream* in, std::ostream* out) override;

  /// "running", "aborting", "completed", "aborted"; "unknown" otherwise.
  static std::string GetStateName(PreloaderState state);

 private:
  /// The entry's path text, or "" when it cannot be had (logged).
  std::string GetEntryPathSafe(const FileId& id) const;
  /// The live entry of the path; InvalidArgumentException for a snapshot's.
  FsEntry LiveEntry(const std::string& path) const;

  const ActorRef preloadManager_;
  FileSystemEntryLookup* const fileSystem_;
};
