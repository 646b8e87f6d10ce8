#include "Client/Stats/CryptoStoreRest.h"

#include <ostream>
#include <utility>

#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "BlockStore/Pipeline/CryptoStore/CryptoStore.h"

namespace BlockStore {

CryptoStoreRest::CryptoStoreRest(ActorRef cryptoStore) : cryptoStore_(std::move(cryptoStore)) {}

CryptoStoreRest::~CryptoStoreRest() = default;

void CryptoStoreRest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                              std::istream* in, std::ostream* out) {
  if (path != "perf") {
    DefaultHttpHandler(path, headers, parameters, in, out);
    return;
  }
  GetPerformance(out);
}

void CryptoStoreRest::GetPerformance(std::ostream* out) {
  const CryptoPerformance p = CallExternal(0, cryptoStore_, &CryptoStoreControl::GetPerformance);
  // No options: the members come out in ascending byte order of their keys.
  Poco::JSON::Object object;
  object.set("concurrentDecrypts", p.concurrentDecrypts);
  object.set("concurrentEncrypts", p.concurrentEncrypts);
  object.set("totalBytesDecrypted", p.totalBytesDecrypted);
  object.set("totalBytesEncrypted", p.totalBytesEncrypted);
  object.set("totalDecryptFailures", p.totalDecryptFailures);
  object.stringify(*out, 4);
}

}  // namespace BlockStore
