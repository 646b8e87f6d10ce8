#include "BlockStore/LogStore/Actor/LogStoreRest.h"

#include <ostream>

#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "BlockStore/LogStore/Actor/LogStore.h"

namespace BlockStore {

namespace {

constexpr MessagePriority kPriority = 10;

}  // namespace

LogStoreRest::LogStoreRest(ActorRef logStore) : logStore_(std::move(logStore)) {}

LogStoreRest::~LogStoreRest() = default;

void LogStoreRest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                           std::istream* in, std::ostream* out) {
  if (path != "perf") {
    DefaultHttpHandler(path, headers, parameters, in, out);
    return;
  }
  const LogStorePerformance p = CallExternal(kPriority, logStore_, &LogStoreControl::GetPerformance);
  // Readers of this report rely on the order of the keys.
  Poco::JSON::Object object(Poco::JSON_PRESERVE_KEY_ORDER);
  object.set("totalLayoutHits", p.layoutHits);
  object.set("totalLayoutMisses", p.layoutMisses);
  object.set("totalLayoutReads", p.layoutReads);
  object.set("totalLayoutBytesRead", p.layoutBytesRead);
  object.set("totalLayoutWrites", p.layoutWrites);
  object.set("totalLayoutBytesWritten", p.layoutBytesWritten);
  object.set("totalBytesRead", p.bytesRead);
  object.set("totalReads", p.reads);
  object.set("totalBytesWritten", p.bytesWritten);
  object.set("totalWrites", p.writes);
  object.set("scheduledWrites", p.scheduledWrites);
  object.set("activeWrites", p.activeWrites);
  object.set("pendingCompletionWrites", p.pendingCompletionWrites);
  object.set("totalReadTime", p.readTime);
  object.set("totalWriteTime", p.writeTime);
  object.set("totalWriteActiveTime", p.writeActiveTime);
  object.set("totalWritePendingCompletionTime", p.writePendingCompletionTime);
  object.stringify(*out, 4);
}

}  // namespace BlockStore
