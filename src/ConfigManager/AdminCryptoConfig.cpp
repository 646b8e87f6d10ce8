#include "ConfigManager/AdminCryptoConfig.h"

#include <utility>

#include <boost/uuid/string_generator.hpp>

#include "Actors/CallAsync.h"

#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Crypto/RSACryptoHelper.h"
#include "Crypto/TupleEncryption.h"
#include "FileSystem/Auth/Interface/IdService.h"

AdminCryptoConfig::AdminCryptoConfig(std::shared_ptr<RSACryptoBase> crypto) : crypto_(std::move(crypto)) {}

AdminCryptoConfig::~AdminCryptoConfig() = default;

std::string AdminCryptoConfig::Encrypt(const std::string& text) const { return crypto_->Encrypt(text); }

std::string AdminCryptoConfig::Decrypt(const std::string& text) const { return crypto_->Decrypt(text); }

Tuple AdminCryptoConfig::EncryptToTuple(const std::string& text) const {
  return ::EncryptToTuple(*crypto_, ConstTuple(text));
}

std::string AdminCryptoConfig::DecryptFromTuple(const ConstTuple& encrypted) const {
  const Tuple plain = ::DecryptFromTuple(*crypto_, encrypted);
  return std::string(plain.Data(), plain.DataSize());
}

std::unique_ptr<AdminCryptoConfig> AdminCryptoConfig::CreateWithNewKey(KelsumVersion version) {
  return std::make_unique<AdminCryptoConfig>(
      std::shared_ptr<RSACryptoBase>(CreateRSACryptoHelperWithNewKey(version)));
}

const boost::uuids::uuid& AdminCryptoConfig::AdminPrincipalId() {
  static const boost::uuids::uuid id = boost::uuids::string_generator()("00000000-0000-0000-0000-000000000001");
  return id;
}

std::unique_ptr<AdminCryptoConfig> AdminCryptoConfig::FromIdService(ActorRef idService) {
  const PrincipalCryptoMap cryptos = AwaitCallInCurrentActor(idService, &Auth::IdService::GetPrincipalCryptos);
  const auto admin = cryptos.find(AdminPrincipalId());
  if (admin == cryptos.end()) {
    return nullptr;
  }
  return std::make_unique<AdminCryptoConfig>(admin->second);
}
