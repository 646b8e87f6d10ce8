// The local REST handler "fsEntry": single entries of the mounted kelsum,
// read through the file-system facade.
//
//   GET  "direct-link"  "path"                       {"result": link text}
//   GET  ""             "path"                       entry object
//   GET  ""             "parentId", "fileName", "id" (required, non-empty),
//                       "fileNameEncrypted" (presence)  entry object
//   GET  ""             "id", optional "snapshot"    entry object
//   POST "state"        body {"entries": [path, ...]} {"result": [state, ...]}
//
// When several lookups are given, "path" wins over "parentId", and
// "parentId" over "id". An entry object is {"creationTime", "id", "path",
// "size", "snapshotId", "type", "updateTime"}; a state object is the shared
// state form of the file system's routes. Every other sub-path or verb, and
// a GET without a lookup, is refused as not implemented. Each request
// blocks its REST thread until the facade answers.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Rest/HttpHandler.h"

class FileSystem;
class FileSystemExtended;
struct FsEntry;

class FsEntryRest : public HttpHandler {
 public:
  /// The facade's interfaces; not owned, they outlive the handler.
  FsEntryRest(FileSystem* fileSystem, FileSystemExtended* fileSystemExtended);
  ~FsEntryRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  void HttpPost(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                std::istream* in, std::ostream* out) override;

  /// The paths of a state request's body (FileSystemRestParsing::ParseEntryPaths).
  static void ParseRequestBody(std::istream* in, std::vector<boost::filesystem::path>* paths);

 private:
  void GetDirectLink(const HttpParameters& parameters, std::ostream* out) const;
  void GetEntryByPath(const std::string& path, std::ostream* out) const;
  void GetPathByParentId(const HttpParameters& parameters, std::ostream* out) const;
  void GetEntryByFileId(const HttpParameters& parameters, std::ostream* out) const;
  void PostState(std::istream* in, std::ostream* out) const;
  /// The entry object, with the entry's full path in its snapshot.
  void WriteEntry(const FsEntry& entry, std::ostream* out) const;

  FileSystem* const fileSystem_;
  FileSystemExtended* const fileSystemExtended_;
};
