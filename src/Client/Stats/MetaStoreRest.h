// The metadata store's figures on the local REST API (route "metastore"):
// its performance counters, the state of its metadata cache, and the one
// command that empties that cache.
#pragma once

#include <iosfwd>
#include <string>

#include "Actors/ActorRef.h"
#include "Rest/HttpHandler.h"

/// The plain handler of a metadata-store actor: it holds the reference and
/// serves no verb, so every request answers "This operation is not
/// implemented.".
class MetaStoreRest : public HttpHandler {
 public:
  /// `metaStore` serves MetaStoreControlInternal (and, for the client's
  /// store, MetaStoreCacheControl).
  explicit MetaStoreRest(ActorRef metaStore);
  ~MetaStoreRest() override;

 protected:
  const ActorRef& MetaStore() const { return metaStore_; }

 private:
  const ActorRef metaStore_;
};

/// The client's metadata-store handler. GET "stats": the performance record
/// (asked with priority 10, so that it passes ordinary calls in the actor's
/// mailbox); GET "info": the cache figures; PUT "drop": empties the cache,
/// empty reply. Other sub-paths and verbs: not implemented. Each request is
/// one blocking call to the actor, made on the REST thread with no time
/// limit; the actor's failure passes to the REST service unchanged and
/// nothing is written before the call returned.
class MetaStoreClientRest : public MetaStoreRest {
 public:
  explicit MetaStoreClientRest(ActorRef metaStore);
  ~MetaStoreClientRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
  void HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;
};
