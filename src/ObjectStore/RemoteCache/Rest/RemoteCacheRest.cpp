#include "ObjectStore/RemoteCache/Rest/RemoteCacheRest.h"

#include <ostream>
#include <utility>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ObjectStore/Interface/RouterStats.h"
#include "ObjectStore/RemoteCache/RemoteCacheActor.h"

namespace {

constexpr unsigned int kIndent = 4;

Poco::JSON::Object::Ptr BlockToJson(const StoreGetStats& block) {
  Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
  object->set("directGets", block.directGets);
  object->set("directGetTotalBytes", block.directGetTotalBytes);
  object->set("cacheHits", block.cacheHits);
  object->set("cacheMisses", block.cacheMisses);
  object->set("cacheGets", block.cacheGets);
  object->set("cacheGetTotalBytes", block.cacheGetTotalBytes);
  object->set("cacheGetFallbacks", block.cacheGetFallbacks);
  return object;
}

}  // namespace

RemoteCacheRest::RemoteCacheRest(ActorRef remoteCache, ActorRef objectStore, FileSystem* fileSystem,
                                 FileSystemExtended* fileSystemExtended)
    : remoteCacheRef_(std::move(remoteCache)),
      objectStoreRef_(std::move(objectStore)),
      fileSystem_(fileSystem),
      fileSystemExtended_(fileSystemExtended) {}

RemoteCacheRest::~RemoteCacheRest() = default;

void RemoteCacheRest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                              std::istream* in, std::ostream* out) {
  if (path == "stats") {
    const RouterStats stats = CallExternal(0, objectStoreRef_, &RouterStatsProvider::GetRouterStats);
    Poco::JSON::Object result;
    result.set("objectStore", BlockToJson(stats.objectStore));
    result.set("httpStore", BlockToJson(stats.httpStore));
    result.stringify(*out, kIndent);
    return;
  }
  if (path == "pre-hydrations") {
    RequireEnabledForAdmin();
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array();
    for (const PreHydrationEntryInfo& entry : fileSystemExtended_->GetPreHydrationRoots()) {
      Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
      object->set("id", static_cast<const Version&>(entry.fileId).ToString());
      object->set("path", entry.path);
      object->set("state", PreHydrationStateToString(entry.state));
      list->add(object);
    }
    Poco::JSON::Object result;
    result.set("preHydrations", list);
    result.stringify(*out, kIndent);
    return;
  }
  DefaultHttpHandler(path, headers, parameters, in, out);
}

void RemoteCacheRest::HttpPost(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                               std::istream* in, std::ostream* out) {
  if (path != "pre-hydrations") {
    DefaultHttpHandler(path, headers, parameters, in, out);
    return;
  }
  const auto found = FindQueryParameter(parameters, "path");
  if (found == parameters.end()) {
    ORVIK_THROW(InvalidArgumentException("Missing required parameter: path"));
  }
  RequireEnabledForAdmin();
  // What the pre-hydration reports is not part of the answer.
  static_cast<void>(fileSystem_->PreHydrate(boost::filesystem::path(found->second)));
}

void RemoteCacheRest::RequireEnabledForAdmin() const {
  if (!CallExternal(0, remoteCacheRef_, &RemoteCacheBase::IsEnabledForAdmin)) {
    ORVIK_THROW(InvalidArgumentException("Trevane is not enabled and/or configured."));
  }
}
