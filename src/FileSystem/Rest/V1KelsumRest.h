// The public, versioned REST face of a mounted kelsum, registered under
// "v1/" and the kelsum's name. One sub-path, "files": whether the contents
// of one file are still on their way to the kelsum's storage.
//
//   GET "files"  exactly one parameter, "path"
//                {"files": [{"id", "path", "remoteUpload"}]}
//
// Refusals carry their status: another sub-path 404; a kelsum of a format
// before 4 405 "API is only supported on Orvik Kelsum format 2.0 and
// above."; "path" missing or empty 400 "'path' parameter not found, or
// empty."; any further parameter 400; a directory 405; a path that does not
// resolve 404. POST, PUT and DELETE are refused as not implemented.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>

#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/FsEntry.h"
#include "FileSystem/Interface/FsEntryState.h"
#include "Rest/HttpHandler.h"

/// The upload state of one file, reached only through V1KelsumRest. Each
/// file-system call goes through the file system's facade, with its rules
/// (the root point, the audit directory's), and blocks the REST thread
/// until the file-system actor answers.
class FilesHandler {
 public:
  /// Both are the file system's facade (FileSystemAspects), not owned;
  /// they outlive the handler.
  FilesHandler(FileSystem* fileSystem, FileSystemExtended* extended);

  void HttpGet(const std::string& path, const HttpParameters& parameters, std::istream* in, std::ostream* out) const;

  /// The file's entry (symbolic links followed) and its remote-upload
  /// state; HttpErrorException 405 for a directory, 404 for a path that
  /// does not resolve.
  std::pair<FsEntry, FsEntryState::RemoteData> GetRemoteUploadStatus(const std::string& path) const;

 private:
  FileSystem* const fileSystem_;
  FileSystemExtended* const extended_;
};

class V1KelsumRest : public HttpHandler {
 public:
  /// As FilesHandler takes them.
  V1KelsumRest(FileSystem* fileSystem, FileSystemExtended* extended);
  ~V1KelsumRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

 private:
  const FilesHandler files_;
};
