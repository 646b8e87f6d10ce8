// The local REST handler "locks": the file locks of the linked kelsum as the
// file-lock audit of the file-system actor finds them, with their holders.
//
//   GET "locks"  "extended", "resolvePaths" (flags, see
//                FileSystemRestParsing::ParseFlagParameter)
//                {"parentLocks": [lock, ...], "fileLocks": [lock, ...]},
//                each lock {"id", "lockType", "holder": {"machineName",
//                "userName", "nodeId"}, "path", "type"}; "path" and "type"
//                ("file" or "dir") only for an entry whose path was
//                resolved, which only "resolvePaths" asks for
//
// A sub-path and the other verbs are refused as not implemented. The audit
// is a typed call of the file-system actor that blocks the REST thread until
// the actor answers; its failure is the request's.
#pragma once

#include <iosfwd>
#include <string>

#include "Actors/Fwd.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "Rest/HttpHandler.h"

struct FileLockingAuditResult;

class FileLockingRest : public HttpHandler {
 public:
  /// `fileSystem` serves FileLockingAuditBase (the actor "FileSystem").
  explicit FileLockingRest(ActorRef fileSystem);
  ~FileLockingRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

  /// The audit's policy that the query asks for: bit 0 for "extended",
  /// bit 1 for "resolvePaths". A flag's bad value throws
  /// InvalidArgumentException.
  static ListLocksPolicy PolicyOf(const HttpParameters& parameters);

  /// The answer's document of `result`, its lists in their order.
  static void WriteAuditResult(const FileLockingAuditResult& result, std::ostream& out);

 private:
  // Set in the constructor, then read-only.
  const ActorRef fileSystem_;
};
