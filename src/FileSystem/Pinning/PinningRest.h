// The local REST handler "pin": local tools pin and unpin paths of the
// mounted kelsum and see what is pinned. It works on query parameters only
// (names matched regardless of case; "pinnedPages", "includePinState" and
// "includeNonAccessible" count by their presence):
//
//   GET    path=P [pinnedPages]   {"pinned": bool[, "pinnedPages": n]}
//   GET    [includePinState] [includeNonAccessible]
//                                 {"pinnedEntries": [{"artificial", "id",
//                                 "path", "state"}, ...]}
//   PUT    path=P                 pins P; an empty answer
//   DELETE path=P                 unpins P; an empty answer
//
// PUT and DELETE without "path", and POST, are refused as not implemented.
// JSON keys come out in ascending order, indented by 4. Failures are thrown;
// the REST service answers them. Each request blocks its REST thread until
// the file-system facade (and, for page counts, the data cache) answers.
#pragma once

#include <iosfwd>
#include <string>

#include "Actors/Fwd.h"
#include "FileSystem/Interface/Pinning.h"
#include "Rest/HttpHandler.h"

class FileSystemEntryLookup;

class PinningRest : public HttpHandler {
 public:
  /// The facade's interfaces must outlive the handler; `dataCache` serves
  /// BlockStore::CacheControl and may be empty (a client without a data
  /// cache: every file then holds 0 pinned pages).
  PinningRest(FileSystemPinning* fileSystem, FileSystemEntryLookup* entries,
              FileSystemPinnedRoots* fileSystemExtended, ActorRef dataCache);
  ~PinningRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  void HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  void HttpDelete(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                  std::istream* in, std::ostream* out) override;

 private:
  uint64_t GetPinnedPages(const std::string& path) const;

  FileSystemPinning* const fileSystem_;
  FileSystemEntryLookup* const entries_;
  FileSystemPinnedRoots* const fileSystemExtended_;
  const ActorRef dataCache_;
};
