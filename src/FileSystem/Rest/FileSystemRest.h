// The local REST handler "fs": how big the linked kelsum is and how the
// client's file-system operations have performed since its file system
// started, both read from the file-system facade.
//
//   GET "stats"  {"totalDataSize", "totalDirCount", "totalFileCount",
//                "totalSymLinkCount", "totalUsedStorage"}
//   GET "perf"   the byte, operation and notification counters and the four
//                latency distributions (one count per band)
//
// Any other GET sub-path answers with an empty body; PUT, POST and DELETE
// are refused as not implemented. Requests run one at a time (the handler
// base); each blocks its REST thread until the facade answers.
#pragma once

#include <iosfwd>
#include <string>

#include "Rest/HttpHandler.h"

class FileSystemAspects;

class FileSystemRest : public HttpHandler {
 public:
  /// `facade` is not owned and outlives the handler.
  explicit FileSystemRest(FileSystemAspects* facade);
  ~FileSystemRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

 private:
  void GetStatistics(std::ostream* out) const;
  void GetPerformance(std::ostream* out) const;

  FileSystemAspects* const facade_;
};
