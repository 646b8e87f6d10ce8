// The local REST handler "trevane" of the remote cache:
//
//   GET  "stats"            the router's read counters, {"httpStore": {...},
//                           "objectStore": {...}}
//   GET  "pre-hydrations"   {"preHydrations": [{"id", "path", "state"}, ...]}
//   POST "pre-hydrations"   path (required): starts the pre-hydration of the
//                           path; an empty answer
//
// Pre-hydrations are open only while a remote-cache location is configured
// and the user is an administrator, as the remote cache actor answers. The
// JSON keys come out in ascending order, indented by 4. Failures are thrown;
// the REST service answers them (405 for paths and verbs not served, 400
// with the message for the rest). Each request blocks its REST thread until
// the actors answer.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "Actors/Fwd.h"
#include "FileSystem/Interface/FileSystem.h"
#include "Rest/HttpHandler.h"

class RemoteCacheRest : public HttpHandler {
 public:
  /// `remoteCache`: the remote cache actor; `objectStore`: the top of the
  /// kelsum's object-store chain, which answers the router's counters; the
  /// facade's interfaces must outlive the handler.
  RemoteCacheRest(ActorRef remoteCache, ActorRef objectStore, FileSystem* fileSystem,
                  FileSystemExtended* fileSystemExtended);
  ~RemoteCacheRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  void HttpPost(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                std::istream* in, std::ostream* out) override;

 private:
  /// InvalidArgumentException "Trevane is not enabled and/or configured."
  /// unless the remote cache actor allows it.
  void RequireEnabledForAdmin() const;

  const ActorRef remoteCacheRef_;
  const ActorRef objectStoreRef_;
  FileSystem* const fileSystem_;
  FileSystemExtended* const fileSystemExtended_;
};
