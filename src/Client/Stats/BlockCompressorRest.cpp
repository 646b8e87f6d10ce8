#include "Client/Stats/BlockCompressorRest.h"

#include <ostream>
#include <utility>

#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "BlockStore/Pipeline/Compressor/BlockCompressor.h"

namespace BlockStore {

BlockCompressorRest::BlockCompressorRest(ActorRef compressor) : compressor_(std::move(compressor)) {}

BlockCompressorRest::~BlockCompressorRest() = default;

void BlockCompressorRest::HttpGet(const std::string& path, const HttpHeaders& headers,
                                  const HttpParameters& parameters, std::istream* in, std::ostream* out) {
  if (path == "info") {
    GetInfo(out);
  } else if (path == "perf") {
    GetPerformance(out);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

void BlockCompressorRest::GetInfo(std::ostream* out) {
  const CompressionInfo info = CallExternal(0, compressor_, &BlockCompressorControl::GetInfo);
  // No options: the members come out in ascending byte order of their keys.
  Poco::JSON::Object object;
  object.set("concurrency", info.concurrency);
  object.set("destageThreshold", info.destageThreshold);
  object.set("enabled", info.enabled);
  object.stringify(*out, 4);
}

void BlockCompressorRest::GetPerformance(std::ostream* out) {
  const CompressorPerformance p = CallExternal(0, compressor_, &BlockCompressorControl::GetPerformance);
  Poco::JSON::Object object;
  object.set("concurrentCompresses", p.concurrentCompresses);
  object.set("concurrentDecompresses", p.concurrentDecompresses);
  object.set("totalCompressedBytes", p.totalCompressedBytes);
  object.set("totalCompressedBytesRead", p.totalCompressedBytesRead);
  object.set("totalCompressedBytesWritten", p.totalCompressedBytesWritten);
  object.set("totalUncompressedBytes", p.totalUncompressedBytes);
  object.set("totalUncompressedBytesRead", p.totalUncompressedBytesRead);
  object.set("totalUncompressedBytesWritten", p.totalUncompressedBytesWritten);
  object.stringify(*out, 4);
}

}  // namespace BlockStore
