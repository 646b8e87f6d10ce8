#include "BlockStore/LogStore/Actor/LogStoreRest.h"

#include <ostream>

#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "BlockStore/LogStore/Actor/LogStore.h"

namespace BlockStore {

LogStoreRest::LogStoreRest(ActorRef logStore) : logStore_(std::move(logStore)) {}

LogStoreRest::~LogStoreRest() = default;

void LogStoreRest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                           std::istream* in, std::ostream* out) {
  if (path != "perf") {
    DefaultHttpHandler(path, headers, parameters, in, out);
    return;
  }
  const LogStorePerformance p = CallExternal(0, logStore_, &LogStoreControl::GetPerformance);
  // No options: the members come out in ascending byte order of their keys,
  // the order every statistics reply of the local REST API keeps.
  Poco::JSON::Object object;
  object.set("activeWrites", p.activeWrites);
  object.set("pendingCompletionWrites", p.pendingCompletionWrites);
  object.set("scheduledWrites", p.scheduledWrites);
  object.set("totalBytesRead", p.bytesRead);
  object.set("totalBytesWritten", p.bytesWritten);
  object.set("totalLayoutBytesRead", p.layoutBytesRead);
  object.set("totalLayoutBytesWritten", p.layoutBytesWritten);
  object.set("totalLayoutHits", p.layoutHits);
  object.set("totalLayoutMisses", p.layoutMisses);
  object.set("totalLayoutReads", p.layoutReads);
  object.set("totalLayoutWrites", p.layoutWrites);
  object.set("totalReadTime", p.readTime);
  object.set("totalReads", p.reads);
  object.set("totalWriteActiveTime", p.writeActiveTime);
  object.set("totalWritePendingCompletionTime", p.writePendingCompletionTime);
  object.set("totalWriteTime", p.writeTime);
  object.set("totalWrites", p.writes);
  object.stringify(*out, 4);
}

}  // namespace BlockStore
