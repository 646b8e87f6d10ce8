// The local REST handler "external-files": files of the linked kelsum whose
// content lives in a data store's object or behind an HTTP address. Every
// request carries "workspaceAccessToken" and "path" (both required):
//
//   GET "single-object-file"                          {"datastore"?, "objectId"} compact
//   PUT "single-object-file"  "datastore", "object-id", optionally "size" with
//                             "checksum"               creates the file; empty
//   PUT "http-link-file"      "url"                    creates the link file; empty
//   PUT "http-link-file-url"  "url"                    changes its address; empty
//
// A PUT reads the token and the path before it looks at its sub-path;
// every other sub-path, POST and DELETE is refused as not implemented. The
// entry point authorizes each call with the token before the file system
// sees it. Requests run one at a time (the handler base); each blocks its
// REST thread until the file system answers.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "FileSystem/ExternalFiles/ExternalFilesEntryPoint.h"
#include "Rest/HttpHandler.h"

class ExternalFilesRest : public HttpHandler {
 public:
  /// `files` (the facade's ExternalFiles) is not owned and outlives the
  /// handler.
  ExternalFilesRest(ExternalFiles* files, std::shared_ptr<const Auth::EntryPointAuthorizer> authorizer);
  ~ExternalFilesRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  void HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

 private:
  // Set in the constructor, then read-only.
  const ExternalFilesEntryPoint entryPoint_;
};
