// The crypto store's counters on the local REST API (route "encryptor").
#pragma once

#include <iosfwd>
#include <string>

#include "Actors/ActorRef.h"
#include "Rest/HttpHandler.h"

namespace BlockStore {

/// GET "perf": the crypto store's five counters. Other sub-paths and verbs:
/// not implemented. One blocking call per request on the REST thread,
/// priority 0, no time limit; the stage's failure passes on unchanged and
/// nothing is written before the call returned.
class CryptoStoreRest : public HttpHandler {
 public:
  /// `cryptoStore` serves BlockStore::CryptoStoreControl.
  explicit CryptoStoreRest(ActorRef cryptoStore);
  ~CryptoStoreRest() override;

  void HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
               std::istream* in, std::ostream* out) override;

  void GetPerformance(std::ostream* out);

 private:
  const ActorRef cryptoStore_;
};

}  // namespace BlockStore
