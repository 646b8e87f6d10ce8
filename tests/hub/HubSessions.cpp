#include "HubSessions.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <tuple>

#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include "AuthMessage.pb.h"
#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Crypto/CryptoHash.h"
#include "Crypto/RSACryptoHelper.h"
#include "HubPrincipalService.h"
#include "KelsumTokens.h"
#include "Platform/Base64.h"
#include "Platform/Unix/FileReplace.h"
#include "Session/Authentication/ScramHelper.h"
#include "Session/Authentication/ServerAuthContext.h"
#include "SessionRequest.pb.h"

namespace TestHub {

namespace {

constexpr char kHeader[] = "{\"alg\":\"HS256\",\"typ\":\"JWT\"}";

std::string Url(std::string_view bytes) { return Base64UrlEncode(MemRange(bytes.data(), bytes.size())); }

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    text.push_back(kDigits[(static_cast<unsigned char>(c) >> 4) & 0xF]);
    text.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return text;
}

std::string Text(const SecureString& text) { return std::string(text.data(), text.size()); }

}  // namespace

HubTokens::HubTokens(SecureString key) : key_(std::move(key)) {}

SecureString HubTokens::LoadOrMakeKey(const std::string& stateDirectory) {
  const boost::filesystem::path path = boost::filesystem::path(stateDirectory) / "hub-token-key";
  if (boost::filesystem::exists(path)) {
    boost::filesystem::ifstream in(path, std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (key.size() == 32) {
      return SecureString(key.data(), key.size());
    }
  }
  const std::string key = ScramHelper::RandomBytes(32);
  if (!ReplaceFileContents(path, key, FileReplaceMode::OwnerOnly)) {
    ORVIK_THROW(IoException("Cannot write the hub's token key"), path.string());
  }
  return SecureString(key.data(), key.size());
}

SecureString HubTokens::Issue(const std::string& use, const std::string& subject,
                              const std::string& provider) const {
  Poco::JSON::Object claims;
  claims.set("sub", subject);
  if (!provider.empty()) {
    claims.set("provider", provider);
  }
  claims.set("use", use);
  claims.set("jti", Hex(ScramHelper::RandomBytes(16)));
  std::ostringstream json;
  claims.stringify(json);
  const std::string signedPart = Url(kHeader) + "." + Url(json.str());
  const SecureString signature = Hmac(DigestAlgorithm::Sha256()).Digest(key_, signedPart);
  const std::string token = signedPart + "." + Url(signature);
  return SecureString(token.data(), token.size());
}

std::optional<std::string> HubTokens::Verify(std::string_view token, const std::string& use) const {
  const std::optional<HubPrincipal> principal = VerifyPrincipal(token, use);
  if (!principal) {
    return std::nullopt;
  }
  return principal->login;
}

std::optional<HubPrincipal> HubTokens::VerifyPrincipal(std::string_view token, const std::string& use) const {
  const size_t last = token.rfind('.');
  if (last == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view signedPart = token.substr(0, last);
  const SecureString expected = Hmac(DigestAlgorithm::Sha256()).Digest(key_, signedPart);
  if (!ScramHelper::Equal(Url(expected), token.substr(last + 1))) {
    return std::nullopt;
  }
  const size_t first = signedPart.find('.');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  try {
    Poco::JSON::Parser parser;
    const auto claims =
        parser.parse(Base64UrlDecode(std::string(signedPart.substr(first + 1)))).extract<Poco::JSON::Object::Ptr>();
    if (claims->getValue<std::string>("use") != use) {
      return std::nullopt;
    }
    HubPrincipal principal;
    principal.login = claims->getValue<std::string>("sub");
    if (claims->has("provider")) {
      principal.provider = claims->getValue<std::string>("provider");
    }
    return principal;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

HubUsers::HubUsers(const std::vector<HubUser>& users) {
  for (const HubUser& user : users) {
    LoginRecord record;
    record.principal.name = user.login;
    if (user.ravi) {
      const std::unique_ptr<RSACryptoHelper> key = CreateRSACryptoHelperWithNewKey(KelsumVersion::Default);
      std::tie(record.principal.keys.publicKey, record.principal.keys.protectedPrivateKey) =
          key->ExportKeyPairProtected(user.password);
    } else {
      record.scram = ScramHelper::CreateScramRecord(user.password);
    }
    records_[user.login].push_back(std::move(record));
    raviAlways_[user.login] = user.raviAlways;
  }
}

bool HubUsers::RaviAlways(const std::string& login) const {
  const auto found = raviAlways_.find(login);
  return found != raviAlways_.end() && found->second;
}

HubUsers::~HubUsers() = default;

std::vector<LoginRecord> HubUsers::RecordsOf(const std::string& login) const {
  const auto found = records_.find(login);
  if (found == records_.end()) {
    // A record of a password nobody knows: the exchange runs as for a real
    // user and its proof fails.
    LoginRecord record;
    record.scram = ScramHelper::CreateScramRecord(SecureString(ScramHelper::RandomBytes(32)));
    std::vector<LoginRecord> records;
    records.push_back(std::move(record));
    return records;
  }
  return found->second;
}

HubAuthService::HubAuthService(KeyStackVersion keyStack, std::shared_ptr<const HubUsers> users,
                               std::shared_ptr<const HubTokens> tokens, ActorRef metaStore)
    : ServiceBase(keyStack, 100),
      metaStore_(std::move(metaStore)),
      users_(std::move(users)),
      tokens_(std::move(tokens)) {}

HubAuthService::~HubAuthService() = default;

std::vector<LoginRecord> HubAuthService::RecordsOf(const std::string& login) {
  if (metaStore_ != nullptr) {
    const std::optional<ScramRecord> stored =
        AwaitCall(*this, 0, metaStore_, &HubPrincipalRecords::GetStoredScramRecord, login);
    if (stored) {
      LoginRecord record;
      record.principal.name = login;
      record.scram = *stored;
      std::vector<LoginRecord> records;
      records.push_back(std::move(record));
      return records;
    }
  }
  return users_->RecordsOf(login);
}

void HubAuthService::HandleRequest(std::unique_ptr<RequestMessage> request) {
  if (!request->Envelope().HasExtension(auth_request)) {
    ORVIK_THROW(InvalidArgumentException("Unsupported message type"));
  }
  const AuthRequestMsg& body = request->Envelope().GetExtension(auth_request);
  auto response = std::make_unique<ResponseMessage>(*request);
  AuthResponseMsg* answer = response->Envelope().MutableExtension(auth_response);
  switch (body.type()) {
    case AuthRequestMsg::INIT: {
      const AuthInitParams init{body.auth_init().user_name(), body.auth_init().client_nonce()};
      std::vector<LoginRecord> records = RecordsOf(init.login);
      std::unique_ptr<ServerAuthContext> context =
          CreateServerAuthContext(init, users_->RaviAlways(init.login), records);
      const AuthChallengeParams challenge = context->GenerateAuthChallenges();
      AuthResponseMsg_AuthChallenge* out = answer->mutable_auth_challenge();
      out->set_mechanism(challenge.method);
      out->set_nonce(challenge.nonce);
      for (const AuthChallengeParams::Scram& entry : challenge.scram) {
        AuthResponseMsg_AuthChallenge_Scram* scram = out->add_scram();
        scram->set_salt(entry.salt);
        scram->set_iterations(entry.iterations);
      }
      for (const AuthChallengeParams::Ravi& entry : challenge.ravi) {
        out->add_ravi()->set_protected_key(entry.privateKey);
      }
      pending_[challenge.nonce] = std::move(context);
      break;
    }
    case AuthRequestMsg::PROOF: {
      const auto found = pending_.find(body.auth_proof().nonce());
      if (found == pending_.end()) {
        ORVIK_THROW(UnauthorizedException("Unauthorized!"));
      }
      const std::unique_ptr<ServerAuthContext> context = std::move(found->second);
      pending_.erase(found);
      AuthProofParams proofs;
      proofs.nonce = body.auth_proof().nonce();
      for (const std::string& proof : body.auth_proof().scram_proofs()) {
        proofs.scramProofs.emplace_back(proof.data(), proof.size());
      }
      for (const std::string& proof : body.auth_proof().ravi_proofs()) {
        proofs.raviProofs.emplace_back(proof.data(), proof.size());
      }
      const std::optional<VerifiedLogin> verified = context->VerifyLogin(proofs);
      if (!verified) {
        ORVIK_THROW(UnauthorizedException("Unauthorized!"));
      }
      AuthResponseMsg_AuthCompleted* completed = answer->mutable_auth_completed();
      completed->mutable_tokens()->set_hub_token(Text(tokens_->Issue("hub", verified->principal.name)));
      completed->mutable_tokens()->set_refresh_token(Text(tokens_->Issue("refresh", verified->principal.name)));
      completed->set_server_signature(Text(verified->serverSignature));
      break;
    }
    case AuthRequestMsg::TOKEN_RENEWAL: {
      const std::optional<std::string> subject = tokens_->Verify(body.renew_tokens().refresh_token(), "refresh");
      if (!subject) {
        ORVIK_THROW(UnauthorizedException("Unauthorized!"));
      }
      answer->mutable_auth_tokens()->set_hub_token(Text(tokens_->Issue("hub", *subject)));
      answer->mutable_auth_tokens()->set_refresh_token(Text(tokens_->Issue("refresh", *subject)));
      break;
    }
  }
  Reply(std::move(response), *request);
}

void HubMemberLogins::Set(const std::string& principalId, const std::string& login) {
  ThreadMutexLock lock(mutex_);
  logins_[principalId] = login;
}

std::string HubMemberLogins::LoginOf(const std::string& principalId) const {
  ThreadMutexLock lock(mutex_);
  const auto found = logins_.find(principalId);
  return found != logins_.end() ? found->second : principalId;
}

HubSessionService::HubSessionService(KeyStackVersion keyStack, std::string kelsumId,
                                     std::shared_ptr<const HubTokens> tokens,
                                     std::shared_ptr<const test_support::KelsumTokenCheck> kelsumTokens,
                                     std::vector<HubSsoLogin> ssoLogins,
                                     std::shared_ptr<const HubMemberLogins> memberLogins)
    : ServiceBase(keyStack, 100),
      kelsumId_(std::move(kelsumId)),
      ssoLogins_(std::move(ssoLogins)),
      tokens_(std::move(tokens)),
      kelsumTokens_(std::move(kelsumTokens)),
      memberLogins_(std::move(memberLogins)) {}

const HubSsoLogin* HubSessionService::SsoLoginOf(std::string_view idToken, std::string_view accessToken) const {
  // Empty tokens never match, even a pair configured empty by mistake.
  if (idToken.empty() || accessToken.empty()) {
    return nullptr;
  }
  for (const HubSsoLogin& sso : ssoLogins_) {
    const bool id = ScramHelper::Equal(Text(sso.idToken), idToken);
    const bool access = ScramHelper::Equal(Text(sso.accessToken), accessToken);
    if (id && access) {
      return &sso;
    }
  }
  return nullptr;
}

void HubSessionService::HandleRequest(std::unique_ptr<RequestMessage> request) {
  if (!request->Envelope().HasExtension(session_request)) {
    ORVIK_THROW(InvalidArgumentException("Unsupported message type"));
  }
  const SessionRequestMsg& body = request->Envelope().GetExtension(session_request);
  std::optional<std::string> subject;
  std::string provider;
  if (body.type() == LEGACY_LOGIN) {
    subject = tokens_->Verify(body.legacy_login().id_token(), "hub");
    if (!subject) {
      if (const HubSsoLogin* sso = SsoLoginOf(body.legacy_login().id_token(), body.legacy_login().access_token())) {
        subject = sso->login;
        provider = sso->provider;
      }
    }
  } else if (body.type() == LOGIN) {
    const test_support::KelsumTokenVerdict verdict = kelsumTokens_->Check(body.login().kelsum_token(), kelsumId_);
    if (verdict.Accepted()) {
      subject =
          memberLogins_ != nullptr ? memberLogins_->LoginOf(verdict.claims.principalId) : verdict.claims.principalId;
    }
  }
  if (!subject) {
    // The bare text, as a refused login reads to the client; a thrown
    // exception would carry the hub's source position along.
    FailRequest(*request, ServiceBaseProto::ResponseError::UNAUTHORIZED, "Unauthorized!");
    return;
  }
  auto response = std::make_unique<ResponseMessage>(*request);
  SessionResponseMsg* answer = response->Envelope().MutableExtension(session_response);
  answer->set_type(body.type());
  answer->set_session_token(Text(tokens_->Issue("session", *subject, provider)));
  Reply(std::move(response), *request);
}

}  // namespace TestHub
