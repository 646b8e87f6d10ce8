#include "KelsumInit/ServerCrypto.h"

#include "Crypto/RSACryptoHelper.h"
#include "FileSystem/Auth/Interface/CryptoConfigs.h"

namespace {

/// Public part only: a client can encrypt for the hub, never decrypt.
class PublicServerCryptoConfig final : public ServerCryptoConfig {
 public:
  explicit PublicServerCryptoConfig(std::unique_ptr<RSACryptoHelper> rsa) : rsa_(std::move(rsa)) {}
  const RSACryptoBase& GetRsaCrypto() const override { return *rsa_; }
  bool HasPrivateKey() const override { return false; }

 private:
  std::unique_ptr<RSACryptoHelper> rsa_;
};

}  // namespace

std::shared_ptr<ServerCryptoConfig> MakeServerCryptoConfig(const std::string& publicKeyPem,
                                                           const KelsumVersion& version) {
  return std::make_shared<PublicServerCryptoConfig>(CreateRSACryptoHelperFromPublicKey(publicKeyPem, version));
}
