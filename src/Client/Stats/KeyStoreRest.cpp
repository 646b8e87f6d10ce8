#include "Client/Stats/KeyStoreRest.h"

#include <cstdint>
#include <ostream>
#include <utility>

#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "KeyStore/Common/KeyStoreStats.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreInterfaces.h"
#include "MetaStore/Interface/MetaStoreControlInternal.h"

// Both handlers answer "stats" with the same object, whichever store made it.
void WriteKeyStoreStats(const KeyStoreStats& stats, std::ostream* out) {
  // No options: members, nested ones too, in ascending byte order of keys.
  Poco::JSON::Object object;
  object.set("aborts", stats.aborts);
  object.set("commits", stats.commits);
  object.set("deletes", stats.deletes);
  object.set("finds", stats.finds);
  object.set("getIterators", stats.getIterators);
  object.set("puts", stats.puts);
  object.set("totalCommitTime", stats.totalCommitTime);
  object.set("totalGetIteratorTime", stats.totalGetIteratorTime);
  if (stats.lmdbStats) {
    Poco::JSON::Object::Ptr lmdb = new Poco::JSON::Object;
    lmdb->set("branchPages", stats.lmdbStats->branchPages);
    lmdb->set("depth", stats.lmdbStats->depth);
    lmdb->set("entries", stats.lmdbStats->entries);
    lmdb->set("leafPages", stats.lmdbStats->leafPages);
    lmdb->set("mapSize", stats.lmdbStats->mapSize);
    lmdb->set("overflowPages", stats.lmdbStats->overflowPages);
    object.set("lmdbStats", lmdb);
  }
  if (stats.wiredTigerStats) {
    // The engine's figures are signed: a negative one keeps its sign.
    const WiredTigerStats& engine = *stats.wiredTigerStats;
    Poco::JSON::Object::Ptr wiredTiger = new Poco::JSON::Object;
    wiredTiger->set("branchPages", static_cast<int64_t>(engine.branchPages));
    wiredTiger->set("depth", static_cast<int64_t>(engine.depth));
    wiredTiger->set("entries", static_cast<int64_t>(engine.entries));
    wiredTiger->set("leafPages", static_cast<int64_t>(engine.leafPages));
    wiredTiger->set("fileSize", static_cast<int64_t>(engine.fileSize));
    wiredTiger->set("cacheSizeInUse", static_cast<int64_t>(engine.cacheSizeInUse));
    wiredTiger->set("cacheSizeMax", static_cast<int64_t>(engine.cacheSizeMax));
    wiredTiger->set("overflowPages", static_cast<int64_t>(engine.overflowPages));
    object.set("wiredTigerStats", wiredTiger);
  }
  object.stringify(*out, 4);
}

namespace {

void WriteVersionedStats(const V3::VersionedKeyStoreStats& stats, std::ostream* out) {
  Poco::JSON::Object object;
  object.set("commits", stats.commits);
  object.set("flushes", stats.flushes);
  object.set("outstandingFlushes", stats.outstandingFlushes);
  object.set("getIterators", stats.getIterators);
  object.set("totalCommitTime", stats.totalCommitTime);
  object.set("totalFlushTime", stats.totalFlushTime);
  object.set("totalGetIteratorTime", stats.totalGetIteratorTime);
  object.stringify(*out, 4);
}

}  // namespace

KeyStoreRest::KeyStoreRest(ActorRef metaStore) : metaStore_(std::move(metaStore)) {}

KeyStoreRest::~KeyStoreRest() = default;

void KeyStoreRest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                           std::istream* in, std::ostream* out) {
  if (path != "stats") {
    DefaultHttpHandler(path, headers, parameters, in, out);
    return;
  }
  WriteKeyStoreStats(CallExternal(0, metaStore_, &MetaStoreControlInternal::GetKeyStoreStats), out);
}

namespace V3 {

KeyStoreRest::KeyStoreRest(ActorRef keyStore) : keyStore_(std::move(keyStore)) {}

KeyStoreRest::~KeyStoreRest() = default;

void KeyStoreRest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                           std::istream* in, std::ostream* out) {
  if (path == "stats") {
    WriteKeyStoreStats(CallExternal(0, keyStore_, &KeyStoreControl::GetKeyStoreStats), out);
  } else if (path == "vksStats") {
    WriteVersionedStats(CallExternal(0, keyStore_, &KeyStoreControl::GetVersionedKeyStoreStats), out);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

}  // namespace V3
