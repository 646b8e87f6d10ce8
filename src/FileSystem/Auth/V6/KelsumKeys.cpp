#include "FileSystem/Auth/V6/KelsumKeys.h"

#include <utility>

#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/Utf8.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "Session/ServerSessionActor.h"

namespace Auth::V6 {

namespace {

constexpr char kSetKelsumKeyProc[] = "SetKelsumKey";
constexpr char kListKelsumKeysProc[] = "ListKelsumKeys";

const Logger& KeysLogger() {
  static const Logger logger("KelsumKeys");
  return logger;
}

// Every byte is compared, whatever the first difference, so that the time
// of a refusal tells nothing of how much of the token was right.
bool SameSecret(const SecureString& a, const SecureString& b) {
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a.data()[i] ^ b.data()[i]);
  }
  return difference == 0;
}

}  // namespace

KelsumKeys::KelsumKeys(std::shared_ptr<const SsoKeyValueHelperBase> helper, MetaStoreBase* procedures,
                       KelsumVersion version)
    : helper_(std::move(helper)), procedures_(procedures), version_(version) {}

MetaStoreBase& KelsumKeys::Procedures() const {
  if (procedures_ == nullptr || helper_ == nullptr) {
    ORVIK_THROW(InvalidStateException("The kelsum keeps no kelsum keys"));
  }
  return *procedures_;
}

std::vector<KelsumKeyEntry> KelsumKeys::List() const {
  ORVIK_PROFILE_FUNCTION();
  MetaStoreProcResult answer = Procedures().InvokeProc(ProcParams(kListKelsumKeysProc));
  std::vector<KelsumKeyEntry> entries;
  for (ProcDataSet& set : answer.dataSets) {
    if (!set.iterator) {
      continue;
    }
    for (set.iterator->MoveFirst(); set.iterator->IsValid(); set.iterator->MoveNext()) {
      entries.push_back(helper_->GetKelsumKeyEntry(set.iterator->GetKey(), set.iterator->GetValue()));
    }
  }
  return entries;
}

void KelsumKeys::Add(const KeyEnvelope& encrypted, SecondArgument second) const {
  MetaStoreBase& procedures = Procedures();
  Tuple argument = helper_->MakeKelsumKeyArgument(encrypted, 1);
  Tuple pair = second == SecondArgument::Pair ? Tuple(ConstTuple(argument.Get(0))) : Tuple();
  static_cast<void>(procedures.InvokeProc(ProcParams(kSetKelsumKeyProc, std::move(argument), std::move(pair))));
}

std::unique_ptr<Auth::UserCryptoConfig> KelsumKeys::Unlock(const SecureString& secret,
                                                           const std::string& encryptedConfigKey,
                                                           const Tuple& ssoPart) const {
  ORVIK_PROFILE_FUNCTION();
  std::unique_ptr<Auth::UserCryptoConfig> opened;
  for (const KelsumKeyEntry& entry : List()) {
    EncryptedBlob encrypted;
    encrypted.data = MutableBuffer(entry.envelope.payload.GetRange());
    encrypted.iv = entry.envelope.descriptor;
    try {
      opened = Auth::UserCryptoConfig::CreateForSsoUnlock(secret, encrypted, encryptedConfigKey, ssoPart, version_);
    } catch (const CryptoException&) {
      ORVIK_LOG_DEBUG(KeysLogger(), "Failed to decrypt ssoKey");
    }
  }
  if (opened == nullptr) {
    ORVIK_THROW(InvalidKelsumKeyException("Invalid Kelsum key."));
  }
  return opened;
}

void CheckSsoToken(const PrincipalKey& current, const SecureString& token, const ActorRef& serverSession) {
  if (Utf8ToLower(current.provider) != "sso" || !serverSession) {
    ORVIK_THROW(WrongCredentialsException());
  }
  const SecureString held = AwaitCallInCurrentActor(serverSession, &ServerSessionLogins::GetSsoAccessToken);
  if (held.empty() || !SameSecret(held, token)) {
    ORVIK_THROW(WrongCredentialsException());
  }
}

}  // namespace Auth::V6
