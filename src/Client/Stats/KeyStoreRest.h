// The local key store's counters on the local REST API (route "keyStore"),
// read through the metadata-store actor of the linked kelsum: KeyStoreRest
// for key-stack versions 2 and later, V3::KeyStoreRest for version 1, whose
// store is a versioned key store.
#pragma once

#include <iosfwd>
#include <string>

#include "Actors/ActorRef.h"
#include "Rest/HttpHandler.h"

struct KeyStoreStats;

/// The answer of GET "stats": the eight counters, then "lmdbStats" and
/// "wiredTigerStats" nested when the record holds those parts (six and
/// eight figures), at indentation 4, members in ascending byte order.
void WriteKeyStoreStats(const KeyStoreStats& stats, std::ostream* out);

/// GET "stats": the key store's eight counters, with "lmdbStats" and
/// "wiredTigerStats" nested when the store reports them. Other sub-paths and
/// verbs: not implemented. One blocking call per request on the REST thread,
/// priority 0, no time limit; the actor's failure passes on unchanged.
class KeyStoreRest : public HttpHandler {
 public:
  /// `metaStore` serves MetaStoreControlInternal.
  explicit KeyStoreRest(ActorRef metaStore);
  ~KeyStoreRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

 private:
  const ActorRef metaStore_;
};

namespace V3 {

/// GET "stats": as KeyStoreRest, from the versioned store; GET "vksStats":
/// the versioned store's own seven counters. Otherwise as KeyStoreRest.
class KeyStoreRest : public HttpHandler {
 public:
  /// `keyStore` serves V3::KeyStoreControl.
  explicit KeyStoreRest(ActorRef keyStore);
  ~KeyStoreRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

 private:
  const ActorRef keyStore_;
};

}  // namespace V3
