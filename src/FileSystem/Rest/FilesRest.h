// The local REST handler "files": the tree below a path of the mounted
// kelsum as a JSON array, and the flush of one file.
//
//   GET "files"[/path]  "depth" (levels, default 1), "fields" (keys kept),
//                       "types" (file, dir, link, datastream)
//                       [{"creationTime", "id", "name", "size", "type",
//                       "updateTime"}, ...], names as full paths, level by
//                       level; the entry of the path itself is not listed
//   PUT "files"/path    first parameter "flush": writes the file's pending
//                       data; empty answer
//
// A directory whose listing fails during the walk is logged and skipped.
// POST, DELETE and a PUT without "flush" first are refused as not
// implemented. Each file-system call goes through the file system's facade,
// with its rules (the root point, the audit directory's), and blocks the
// REST thread until the file-system actor answers.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/FsEntry.h"
#include "Rest/HttpHandler.h"

class FilesRest : public HttpHandler {
 public:
  /// Both are the file system's facade (FileSystemAspects), not owned;
  /// they outlive the handler.
  FilesRest(FileSystem* fileSystem, FileSystemExtended* extended);
  ~FilesRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  void HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

 private:
  /// Appends the children of `directory` (named by its full path) whose
  /// type the filter admits, each named by its full path; nothing for an
  /// entry that is no directory, and nothing more once the listing fails.
  void EnlistSubDirs(const FsEntry& directory, const std::vector<FsEntry::Type>& types,
                     std::vector<FsEntry>* result) const;

  // Set in the constructor, then read-only.
  FileSystem* const fileSystem_;
  FileSystemExtended* const extended_;
};
