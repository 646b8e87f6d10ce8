/*
 * Plays the web service for tests over HTTPS. A user logs in with a password proof, trades the
 * user token for a workspace token and that one for a pair of kelsum tokens, and on the way is
 * given the encrypted keys that open one another. The peer hands each request to State::Serve,
 * which matches a route and takes either a queued answer or one that Handle builds from in-memory
 * maps. The public methods fill those maps and queue or hold answers under the same mutex. The
 * peer's callback keeps a plain pointer to the state, so the peer must go first.
 */
#include "TestWebService.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/URI.h>
#include <Poco/UTF8String.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "Common/ThreadAnnotations.h"
#include "FileSystem/Auth/Interface/IdService.h"
#include "KelsumTokens.h"
#include "Platform/Base64.h"
#include "WebScramServer.h"
#include "WebServiceKeys.h"

namespace TestWeb {

namespace {

using test_support::KelsumTokenClaims;
using test_support::KelsumTokenClaimsAt;
using test_support::MintKelsumToken;

// Bounds WaitForHeld, so a request that never comes makes the wait return false and does not hang
// the test run.
constexpr std::chrono::minutes kHangGuard{1};

// A request the service refuses: the status and the message of its error
// document.
struct Refusal {
  // Thrown from the request handlers at whatever depth and caught in Serve, which turns it into
  // the answer. It does not derive from std::exception, so a handler for those lets it pass.
  int status;
  std::string message;
};

// The generator is shared and not thread-safe, hence a mutex of its own. That mutex is separate
// from the state's, so this can be called with mutex_ held or not.
std::string NewId() {
  static ThreadMutex mutex;
  static boost::uuids::random_generator generator;
  ThreadMutexLock lock(mutex);
  return boost::uuids::to_string(generator());
}

// 24 random bytes become 32 characters without padding, as 24 is a multiple of 3. With the prefix
// "krt-" the token has 36 characters.
std::string NewOpaqueToken(const std::string& prefix) {
  const std::string bytes = RandomBytes(24);
  std::string text = Base64UrlEncode(MemRange(bytes.data(), bytes.size()));
  return prefix + text;
}

std::string Base64Of(const std::string& bytes) {
  return Base64EncodeSingleLine(MemRange(bytes.data(), bytes.size()));
}

std::string Text(const Poco::Dynamic::Var& value) {
  std::ostringstream out;
  Poco::JSON::Stringifier::stringify(value, out);
  return out.str();
}

// "Not found." becomes {"errors":[{"message":"Not found."}]}.
std::string ErrorDocument(const std::string& message) {
  Poco::JSON::Object::Ptr error = new Poco::JSON::Object;
  error->set("message", message);
  Poco::JSON::Array::Ptr errors = new Poco::JSON::Array;
  errors->add(error);
  Poco::JSON::Object::Ptr document = new Poco::JSON::Object;
  document->set("errors", errors);
  return Text(document);
}

Poco::JSON::Object::Ptr BodyObject(const std::string& body) {
  try {
    Poco::Dynamic::Var value = Poco::JSON::Parser().parse(body);
    // Valid JSON of another kind, such as an array or a number, falls through to the same refusal
    // as text that does not parse.
    if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
      return value.extract<Poco::JSON::Object::Ptr>();
    }
  } catch (const std::exception&) {
    // Refused below like any other body that is no object.
  }
  throw Refusal{400, "The request body must be a JSON object."};
}

// A missing key and a value of another type are both refused; the number 12 is not turned into
// "12". An empty string passes. Some callers drop the result and want only the check.
std::string RequiredString(const Poco::JSON::Object::Ptr& object, const std::string& key) {
  const Poco::Dynamic::Var value = object->get(key);
  if (value.isEmpty() || !value.isString()) {
    throw Refusal{400, "\"" + key + "\" must be a string."};
  }
  return value.convert<std::string>();
}

// The parts of a path between slashes.
std::vector<std::string> Segments(const std::string& path) {
  // Empty parts are kept: "a//b" gives "a", "" and "b", and a trailing slash adds an empty last
  // part. The part count is compared with the pattern's, so "a/" does not fit the pattern "a".
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '/') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

}  // namespace

class WebService::State {
 public:
  explicit State(Options options) : options_(std::move(options)) {
    // Token expiry and creation times are taken from this clock, so a test that supplies its own
    // controls them; otherwise real time applies.
    if (!options_.clock) {
      options_.clock = TimeSource::Real();
    }
  }

  // Only the two token lifetimes change after construction, through SetTokenTtls under mutex_. The
  // other options stay fixed and are read without the lock.
  Options options_;
  std::string serviceUrl_;  // set once the peer listens

  HttpsWebServicePeer::Answer Serve(const HttpsWebServicePeer::Request& request);
  void Stop();

  // The login record and the wrapped key are both made from the password, but separately.
  // ChangeLoginPassword replaces the first and leaves the second as it was.
  struct User {
    std::string id;
    std::string email;
    WebScram::Record scram;
    std::string userKey;
    std::string keySalt;
    std::string wrappedUserKey;
  };
  // Removal sets a flag and keeps the record, so a removed member's token can be answered with 404
  // and not with the 401 of an unknown one.
  struct MemberRecord {
    std::string memberId;
    std::string principalId;
    std::string workspaceId;
    std::optional<std::string> email;  // none for a service account
    bool admin = false;
    bool removed = false;
    RsaKeyPair key;
    // The member's private key, encrypted with the user's key or, for a service account, with the
    // account key.
    std::string ePrivateKeyByUserKey;
    std::string eInvitationPrivateKeyByMemberKey;
  };
  // The common key is encrypted to the invitation's public key, and the invitation's private key
  // to each member's public key. A member thus reaches the common key without the service sending
  // it in the clear.
  struct Workspace {
    std::string id;
    std::string name;
    std::string commonKey;
    RsaKeyPair invitationKey;
    std::string invitationId;
    std::string eWorkspaceCommonKeyByInvitationKey;
  };
  struct Kelsum {
    std::string id;
    std::string workspaceId;
    std::string name;
    std::string discoveryServiceEndpoint;
    std::vector<std::string> hubDataEndpoints;
    std::string createdAt;
  };
  // The principals may include ids of other groups, so groups can be nested; the walk in
  // kCurrentPrincipal follows them.
  struct Group {
    std::string id;
    std::string workspaceId;
    RsaKeyPair key;
    std::set<std::string> principals;  // member principals and groups
  };
  struct AccountRecord {
    std::string id;
    std::string workspaceId;
    std::string name;
    std::string memberId;
    std::string authToken;
    std::string wrappedAccountKey;
  };
  enum class TokenKind { kUser, kWorkspace, kKelsumAccess, kKelsumRefresh };
  struct Token {
    TokenKind kind;
    std::string subject;  // user id, or member id
    std::string workspaceId;
    std::string kelsumId;
    // Without a value the token does not expire. User and workspace tokens are like that; kelsum
    // tokens get an instant when they are issued.
    std::optional<uint64_t> expiresAtMs;  // system clock
    // Invalidating clears this flag and keeps the entry, so the text stays known but is refused.
    bool valid = true;
  };
  struct PendingLogin {
    std::string userId;  // empty for an address the service does not know
    WebScram::Login login;
  };

  // Everything below is guarded by mutex_.
  mutable ThreadMutex mutex_;
  // Serves two kinds of waiters, held requests and WaitForHeld, which is why changes are announced
  // with notify_all.
  std::condition_variable changed_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::map<std::string, User> users_ GUARDED_BY(mutex_);            // by lower-cased e-mail
  std::map<std::string, MemberRecord> members_ GUARDED_BY(mutex_);  // by member id
  std::map<std::string, Workspace> workspaces_ GUARDED_BY(mutex_);
  std::map<std::string, Kelsum> kelsums_ GUARDED_BY(mutex_);
  std::map<std::string, Group> groups_ GUARDED_BY(mutex_);
  std::map<std::string, AccountRecord> accounts_ GUARDED_BY(mutex_);  // by bearer token
  std::map<std::string, Token> tokens_ GUARDED_BY(mutex_);
  std::map<std::string, PendingLogin> pendingLogins_ GUARDED_BY(mutex_);  // by Base64 full nonce
  std::set<std::string> heldRoutes_ GUARDED_BY(mutex_);
  // How many answers are being held at this moment for a route, not how many ever were.
  std::map<std::string, size_t> heldCounts_ GUARDED_BY(mutex_);
  struct Scripted {
    int status;
    std::string body;
  };
  // Answers queued by FailNext and AnswerNext, used up first in, first out, one for each request
  // to the route.
  std::map<std::string, std::deque<Scripted>> scripted_ GUARDED_BY(mutex_);
  std::map<std::string, size_t> counts_ GUARDED_BY(mutex_);
  std::vector<std::string> telemetry_ GUARDED_BY(mutex_);

  uint64_t NowMs() const { return options_.clock->SystemMs(); }
  // Called without mutex_ by the methods that add records, so the counter is atomic. Each call
  // takes the next index, and no two calls share one.
  RsaKeyPair NextKeyPair() { return NthRsaKeyPair(keysTaken_++); }
  std::atomic<size_t> keysTaken_{0};

  // The reference points into tokens_. Adding tokens does not move the entries of a std::map, so
  // it stays good while mutex_ is held and the entry is not erased.
  const Token& BearerLocked(const HttpsWebServicePeer::Request& request, std::initializer_list<TokenKind> kinds)
      REQUIRES(mutex_);
  const Token* FindValidLocked(const std::string& text) const REQUIRES(mutex_);
  const MemberRecord& MemberOfLocked(const Token& token, const std::string& workspaceId) REQUIRES(mutex_);
  std::string WorkspaceOfAuthTokenLocked(const std::string& text) REQUIRES(mutex_);
  Poco::JSON::Object::Ptr MemberJsonLocked(const MemberRecord& member) REQUIRES(mutex_);
  static Poco::JSON::Object::Ptr KelsumJson(const Kelsum& kelsum);
  Poco::JSON::Object::Ptr KelsumTokensLocked(const std::string& workspaceId, const std::string& kelsumId,
                                             const std::string& memberId) REQUIRES(mutex_);
  void InvalidateLocked(const Poco::JSON::Object::Ptr& body, TokenKind kind) REQUIRES(mutex_);
  std::string WorkspaceTokenLocked(const MemberRecord& member, const std::string& userId) REQUIRES(mutex_);

  std::string Handle(const std::string& route, const std::vector<std::string>& ids, const Poco::URI& uri,
                     const HttpsWebServicePeer::Request& request) REQUIRES(mutex_);
};

// -- routing --

HttpsWebServicePeer::Answer WebService::State::Serve(const HttpsWebServicePeer::Request& request) {
  HttpsWebServicePeer::Answer answer;
  answer.headers = {{"Content-Type", "application/json"}};
  const Poco::URI uri(request.uri);
  std::string path = uri.getPath();
  // With the slash added, a base path "/v1" accepts "/v1/x" but neither "/v1x" nor "/v1" alone.
  const std::string base = options_.basePath + "/";
  if (path.rfind(base, 0) != 0) {
    answer.status = 404;
    answer.body = ErrorDocument("Not found.");
    return answer;
  }
  path = path.substr(base.size());
  // The route whose pattern the path fits, with the ids in its "*" places.
  static const std::vector<std::string> kRoutes = {
      Route::kMember,          Route::kCurrentPrincipal, Route::kServiceAccount, Route::kUserLoginFirst,
      Route::kUserLoginFinal,  Route::kUserInvalidate,   Route::kWorkspaceLogin, Route::kWorkspaceInvalidate,
      Route::kWorkspaceConfig, Route::kKelsums,          Route::kKelsumLogin,    Route::kKelsumInvalidate,
      Route::kKelsumRefresh,   Route::kTelemetry,        Route::kWorkspace,      Route::kKelsum};
  const std::vector<std::string> parts = Segments(path);
  std::string route;
  std::vector<std::string> ids;
  for (const std::string& candidate : kRoutes) {
    const size_t blank = candidate.find(' ');
    if (candidate.substr(0, blank) != request.method) {
      continue;
    }
    const std::vector<std::string> pattern = Segments(candidate.substr(blank + 1));
    if (pattern.size() != parts.size()) {
      continue;
    }
    // Fresh for each candidate, so ids collected from a pattern that fails halfway do not reach
    // the next one.
    std::vector<std::string> found;
    bool fits = true;
    for (size_t i = 0; i < pattern.size() && fits; ++i) {
      if (pattern[i] == "*") {
        found.push_back(parts[i]);
      } else {
        fits = pattern[i] == parts[i];
      }
    }
    if (fits) {
      route = candidate;
      ids = std::move(found);
      break;
    }
  }
  if (route.empty()) {
    answer.status = 404;
    answer.body = ErrorDocument("Not found.");
    return answer;
  }

  // Matching needs only the request and constant data, so the lock is taken here. Requests that
  // fit no route have already been answered and are not counted.
  ThreadMutexLock lock(mutex_);
  ++counts_[route];
  // A queued answer replaces Handle altogether: no token is checked and no state changes, though
  // the request is still counted.
  std::deque<Scripted>& scripted = scripted_[route];
  if (!scripted.empty()) {
    answer.status = scripted.front().status;
    answer.body = std::move(scripted.front().body);
    scripted.pop_front();
  } else {
    try {
      answer.body = Handle(route, ids, uri, request);
      // An empty string from Handle means success with nothing to say, hence 204. An empty JSON
      // list is the text "[]" and gets 200.
      answer.status = answer.body.empty() ? 204 : 200;
    } catch (const Refusal& refusal) {
      answer.status = refusal.status;
      answer.body = ErrorDocument(refusal.message);
    }
  }
  // Holding comes after the answer is made. What the request changed, such as a new token or a
  // spent one, is therefore already in effect while the client still waits.
  if (heldRoutes_.count(route) != 0) {
    ++heldCounts_[route];
    // Wakes WaitForHeld, whose count has just gone up. The wait below releases mutex_, so other
    // requests and the test's own calls go on meanwhile.
    changed_.notify_all();
    changed_.wait(lock.Native(),
                  [&]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || heldRoutes_.count(route) == 0; });
    --heldCounts_[route];
  }
  return answer;
}

void WebService::State::Stop() {
  {
    // Set under the lock so that a held request cannot check the flag, miss the change and then go
    // to sleep after the notification.
    ThreadMutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

// -- tokens --

const WebService::State::Token* WebService::State::FindValidLocked(const std::string& text) const {
  // Unknown, invalidated and expired tokens all give nullptr, so callers cannot tell them apart
  // and refuse them alike.
  const auto found = tokens_.find(text);
  if (found == tokens_.end() || !found->second.valid) {
    return nullptr;
  }
  // The expiry instant itself is already too late: with expiresAtMs at 6000 the token holds at
  // 5999 and not at 6000.
  if (found->second.expiresAtMs && NowMs() >= *found->second.expiresAtMs) {
    return nullptr;
  }
  return &found->second;
}

const WebService::State::Token& WebService::State::BearerLocked(const HttpsWebServicePeer::Request& request,
                                                                std::initializer_list<TokenKind> kinds) {
  const std::vector<std::string> values = request.Values("Authorization");
  const std::string prefix = "Bearer ";
  // Exactly one Authorization header is accepted, and the prefix is compared with its letter case.
  // No header and two headers are refused alike.
  if (values.size() != 1 || values[0].rfind(prefix, 0) != 0) {
    throw Refusal{401, "Authorization required."};
  }
  const Token* token = FindValidLocked(values[0].substr(prefix.size()));
  // A valid token of the wrong kind is refused too, so a user token cannot be used where a
  // workspace token is required.
  if (token == nullptr || std::find(kinds.begin(), kinds.end(), token->kind) == kinds.end()) {
    throw Refusal{401, "Invalid token."};
  }
  return *token;
}

const WebService::State::MemberRecord& WebService::State::MemberOfLocked(const Token& token,
                                                                         const std::string& workspaceId) {
  const auto member = members_.find(token.subject);
  // The token's workspace must be the one in the path. A mismatch is a 401, while a member removed
  // from the right workspace gets 404 below.
  if (token.workspaceId != workspaceId || member == members_.end()) {
    throw Refusal{401, "The token is not for this workspace."};
  }
  if (member->second.removed) {
    throw Refusal{404, "Not a member of this workspace."};
  }
  return member->second;
}

Poco::JSON::Object::Ptr WebService::State::KelsumTokensLocked(const std::string& workspaceId,
                                                              const std::string& kelsumId,
                                                              const std::string& memberId) {
  const uint64_t now = NowMs();
  // Lifetimes are in seconds and the clock in milliseconds, so a lifetime of 60 ends at now +
  // 60000.
  Token access{TokenKind::kKelsumAccess, memberId, workspaceId, kelsumId, now + options_.accessTokenTtl * 1000};
  Token refresh{TokenKind::kKelsumRefresh, memberId, workspaceId, kelsumId, now + options_.refreshTokenTtl * 1000};
  // The claims take the same clock and lifetime as the entry in tokens_, but the service itself
  // judges a token by that entry alone. An unknown member makes at() throw here, before a token is
  // stored.
  const KelsumTokenClaims claims =
      KelsumTokenClaimsAt(*options_.clock, std::chrono::seconds(options_.accessTokenTtl), serviceUrl_,
                          members_.at(memberId).principalId, kelsumId, workspaceId);
  const SecureString minted = MintKelsumToken(claims);
  const std::string accessText(minted.data(), minted.size());
  const std::string refreshText = NewOpaqueToken("krt-");
  tokens_[accessText] = access;
  tokens_[refreshText] = refresh;
  Poco::JSON::Object::Ptr answer = new Poco::JSON::Object;
  answer->set("accessToken", accessText);
  answer->set("accessTokenTtl", options_.accessTokenTtl);
  answer->set("refreshToken", refreshText);
  answer->set("refreshTokenTtl", options_.refreshTokenTtl);
  return answer;
}

void WebService::State::InvalidateLocked(const Poco::JSON::Object::Ptr& body, TokenKind kind) {
  // Having the token is enough here; no Authorization header is asked for. An unknown token or one
  // of another kind is ignored, and the caller still answers with success. Refresh tokens are not
  // touched.
  const std::string text = RequiredString(body, "accessToken");
  const auto found = tokens_.find(text);
  if (found != tokens_.end() && found->second.kind == kind) {
    found->second.valid = false;
  }
}

// A workspace access token is a JSON Web Token signed as the kelsum tokens
// are: the client reads who it is and where the service is from its claims.
std::string WebService::State::WorkspaceTokenLocked(const MemberRecord& member, const std::string& userId) {
  Poco::JSON::Object::Ptr header = new Poco::JSON::Object;
  header->set("alg", test_support::kKelsumTokenAlgorithm);
  header->set("typ", "JWT");
  // Seconds, as JSON Web Tokens count time, where the clock gives milliseconds.
  const int64_t now = static_cast<int64_t>(NowMs() / 1000);
  Poco::JSON::Object::Ptr claims = new Poco::JSON::Object;
  claims->set("iss", serviceUrl_);
  claims->set("workspaceId", member.workspaceId);
  claims->set("principalId", member.principalId);
  // A member that is no user (a service account's) has no user id.
  if (!userId.empty()) {
    claims->set("userId", userId);
  }
  claims->set("email", member.email.value_or(""));
  claims->set("iat", now);
  // Unique among the tokens of one second: the signature's salt is random,
  // the claims need not be.
  claims->set("jti", NewId());
  // Only signs the text. The caller has to enter it in tokens_, or the service will not accept it.
  const SecureString token = test_support::SignTokenParts(Text(header), Text(claims));
  return std::string(token.data(), token.size());
}

// -- answers --

Poco::JSON::Object::Ptr WebService::State::KelsumJson(const Kelsum& kelsum) {
  Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
  entry->set("id", kelsum.id);
  entry->set("name", kelsum.name);
  entry->set("createdAt", kelsum.createdAt);
  Poco::JSON::Object::Ptr size = new Poco::JSON::Object;
  size->set("totalBytes", 0);
  entry->set("size", size);
  entry->set("discoveryServiceEndpoint", kelsum.discoveryServiceEndpoint);
  Poco::JSON::Array::Ptr endpoints = new Poco::JSON::Array;
  for (const std::string& endpoint : kelsum.hubDataEndpoints) {
    endpoints->add(endpoint);
  }
  entry->set("hubDataEndpoints", endpoints);
  return entry;
}

Poco::JSON::Object::Ptr WebService::State::MemberJsonLocked(const MemberRecord& member) {
  const Workspace& workspace = workspaces_.at(member.workspaceId);
  Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
  object->set("id", member.memberId);
  if (member.email) {
    Poco::JSON::Object::Ptr user = new Poco::JSON::Object;
    user->set("email", *member.email);
    object->set("user", user);
  } else {
    // A service account has an explicit null here, so the key is present for both kinds of member.
    object->set("user", Poco::Dynamic::Var());
  }
  object->set("joinedOn", "2026-11-02T09:30:00.000Z");
  Poco::JSON::Object::Ptr workspaceObject = new Poco::JSON::Object;
  workspaceObject->set("id", workspace.id);
  workspaceObject->set("name", workspace.name);
  object->set("workspace", workspaceObject);
  // The encrypted fields open in order: the user's key opens the member's private key, that opens
  // the invitation's private key, and that opens the workspace's common key in the invitation
  // object.
  object->set("ePrivateKeyByUserKey", member.ePrivateKeyByUserKey);
  object->set("eInvitationPrivateKeyByMemberKey", member.eInvitationPrivateKeyByMemberKey);
  Poco::JSON::Object::Ptr invitation = new Poco::JSON::Object;
  invitation->set("id", workspace.invitationId);
  invitation->set("eWorkspaceCommonKeyByInvitationKey", workspace.eWorkspaceCommonKeyByInvitationKey);
  object->set("invitation", invitation);
  return object;
}

std::string WebService::State::Handle(const std::string& route, const std::vector<std::string>& ids,
                                      const Poco::URI& uri, const HttpsWebServicePeer::Request& request) {
  // The returned text is the answer's body. Each branch checks its own credentials, since some
  // routes take a token in the body or need none at all.
  if (route == Route::kUserLoginFirst) {
    const Poco::JSON::Object::Ptr body = BodyObject(request.body);
    const std::string email = RequiredString(body, "email");
    // Checked for its presence only; First is given the whole request body and reads it itself.
    RequiredString(body, "clientNonce");
    // AddUser stores addresses in lower case, so the lookup must use lower case too.
    const auto user = users_.find(Poco::UTF8::toLower(email));
    // An unknown address gets a challenge like any other, from a record of
    // no password, so that the service does not tell which addresses it
    // knows; no proof holds for it.
    PendingLogin pending{user == users_.end() ? std::string() : user->second.id,
                         WebScram::Login(user == users_.end() ? WebScram::MakeRecord(SecureString(RandomBytes(32)),
                                                                                     options_.scramIterations)
                                                              : user->second.scram)};
    const std::string answer = pending.login.First(request.body);
    // The challenge is filed under its full nonce, which the final step sends back to find it. The
    // key text is built before emplace moves the login.
    pendingLogins_.emplace(Base64Of(pending.login.FullNonce()), std::move(pending));
    return answer;
  }
  if (route == Route::kUserLoginFinal) {
    const Poco::JSON::Object::Ptr body = BodyObject(request.body);
    const std::string fullNonceText = RequiredString(body, "fullNonce");
    // Checked before the challenge is taken out, so a request without a proof is refused but does
    // not use the challenge up.
    RequiredString(body, "proof");
    const auto pending = pendingLogins_.find(fullNonceText);
    if (pending == pendingLogins_.end()) {
      throw Refusal{401, "Invalid email or password."};
    }
    // One final step per challenge, right or wrong.
    const PendingLogin login = std::move(pending->second);
    pendingLogins_.erase(pending);
    // users_ is keyed by address, so finding a user by id means walking the map. A challenge for
    // an unknown address has an empty id, matches nobody, and is refused with the same words as a
    // wrong password.
    const auto user = std::find_if(users_.begin(), users_.end(),
                                   [&](const auto& entry) { return entry.second.id == login.userId; });
    if (user == users_.end() || !login.login.Verify(request.body)) {
      throw Refusal{401, "Invalid email or password."};
    }
    const std::string token = NewOpaqueToken("uat-");
    tokens_[token] = Token{TokenKind::kUser, user->second.id, "", "", std::nullopt};
    Poco::JSON::Object::Ptr answer = new Poco::JSON::Object;
    answer->set("accessToken", token);
    // The client needs the salt and iteration count to derive, from the password, the key that
    // opens this one. The count is separate from the one of the login record.
    answer->set("userEncryptedKey", user->second.wrappedUserKey);
    answer->set("userEncryptedKeySalt", Base64Of(user->second.keySalt));
    answer->set("userEncryptedKeyIterations", options_.keyIterations);
    return Text(answer);
  }
  if (route == Route::kUserInvalidate) {
    InvalidateLocked(BodyObject(request.body), TokenKind::kUser);
    return {};
  }
  if (route == Route::kWorkspaceInvalidate) {
    InvalidateLocked(BodyObject(request.body), TokenKind::kWorkspace);
    return {};
  }
  if (route == Route::kKelsumInvalidate) {
    InvalidateLocked(BodyObject(request.body), TokenKind::kKelsumAccess);
    return {};
  }
  if (route == Route::kWorkspaceConfig) {
    const Poco::URI::QueryParameters query = uri.getQueryParameters();
    // If a query parameter is repeated, the first one counts, as a map's insertion keeps the entry
    // it has. A missing one reads as an empty string and fails the check below.
    std::map<std::string, std::string> values(query.begin(), query.end());
    if (values["queryType"] != "name") {
      throw Refusal{400, "Unknown query type."};
    }
    // No token is asked for here. If two workspaces share a name, the one whose id sorts first is
    // returned.
    for (const auto& [id, workspace] : workspaces_) {
      if (workspace.name == values["queryValue"]) {
        Poco::JSON::Object::Ptr answer = new Poco::JSON::Object;
        answer->set("id", id);
        answer->set("name", workspace.name);
        return Text(answer);
      }
    }
    throw Refusal{404, "No such workspace."};
  }
  if (route == Route::kServiceAccount) {
    const std::vector<std::string> values = request.Values("Authorization");
    const std::string prefix = "Bearer ";
    // The bearer text is looked up among the accounts, keyed by "orvsa:" and the id. The secret
    // that follows in the full credential is not part of the key, so sending the whole credential
    // finds nothing.
    const auto account = values.size() == 1 && values[0].rfind(prefix, 0) == 0
                             ? accounts_.find(values[0].substr(prefix.size()))
                             : accounts_.end();
    // Removing the account's member shuts the account out as well. The member is looked up only
    // once an account was found.
    if (account == accounts_.end() || members_.at(account->second.memberId).removed) {
      throw Refusal{401, "Invalid token."};
    }
    const AccountRecord& record = account->second;
    Poco::JSON::Object::Ptr identity = new Poco::JSON::Object;
    identity->set("eAccountKeyByServiceIdentitySecretKey", record.wrappedAccountKey);
    Poco::JSON::Object::Ptr answer = new Poco::JSON::Object;
    answer->set("id", record.id);
    answer->set("workspaceId", record.workspaceId);
    answer->set("memberId", record.memberId);
    answer->set("name", record.name);
    answer->set("serviceIdentity", identity);
    return Text(answer);
  }
  if (route == Route::kWorkspaceLogin) {
    const Token& user = BearerLocked(request, {TokenKind::kUser});
    const std::string workspaceId = RequiredString(BodyObject(request.body), "workspaceId");
    const auto owner =
        std::find_if(users_.begin(), users_.end(), [&](const auto& u) { return u.second.id == user.subject; });
    if (owner == users_.end()) {
      throw Refusal{401, "Invalid token."};
    }
    const std::string email = owner->second.email;
    // Picks the user's membership in the one workspace asked for. A service account's member has
    // no address, and an empty optional does not equal a string, so it cannot be picked here.
    const auto member = std::find_if(members_.begin(), members_.end(), [&](const auto& entry) {
      return entry.second.workspaceId == workspaceId && !entry.second.removed && entry.second.email == email;
    });
    if (member == members_.end()) {
      throw Refusal{404, "Not a member of this workspace."};
    }
    const std::string token = WorkspaceTokenLocked(member->second, user.subject);
    // From here on the subject is the member's id and no longer the user's; MemberOfLocked depends
    // on that.
    tokens_[token] = Token{TokenKind::kWorkspace, member->second.memberId, workspaceId, "", std::nullopt};
    Poco::JSON::Object::Ptr tokens = new Poco::JSON::Object;
    tokens->set("accessToken", token);
    Poco::JSON::Object::Ptr answer = new Poco::JSON::Object;
    answer->set("tokens", tokens);
    answer->set("currentMember", MemberJsonLocked(member->second));
    return Text(answer);
  }
  if (route == Route::kMember) {
    const Token& token = BearerLocked(request, {TokenKind::kWorkspace});
    return Text(MemberJsonLocked(MemberOfLocked(token, ids[0])));
  }
  if (route == Route::kKelsums) {
    const Token& token = BearerLocked(request, {TokenKind::kWorkspace});
    // Called for its refusals only: it stops tokens of another workspace and removed members.
    MemberOfLocked(token, ids[0]);
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    for (const auto& [id, kelsum] : kelsums_) {
      if (kelsum.workspaceId == ids[0]) {
        list->add(KelsumJson(kelsum));
      }
    }
    return Text(list);
  }
  if (route == Route::kKelsum) {
    const Token& token = BearerLocked(request, {TokenKind::kWorkspace});
    MemberOfLocked(token, ids[0]);
    const auto kelsum = kelsums_.find(ids[1]);
    // A kelsum of another workspace is answered like one that does not exist, so its existence is
    // not given away.
    if (kelsum == kelsums_.end() || kelsum->second.workspaceId != ids[0]) {
      throw Refusal{404, "No such kelsum in this workspace."};
    }
    return Text(KelsumJson(kelsum->second));
  }
  if (route == Route::kWorkspace) {
    const Token& token = BearerLocked(request, {TokenKind::kWorkspace});
    MemberOfLocked(token, ids[0]);
    // The entry must exist, because members are added only to known workspaces and workspaces are
    // not erased.
    const Workspace& workspace = workspaces_.at(ids[0]);
    Poco::JSON::Object::Ptr answer = new Poco::JSON::Object;
    answer->set("id", workspace.id);
    answer->set("name", workspace.name);
    return Text(answer);
  }
  if (route == Route::kKelsumLogin) {
    const Token& token = BearerLocked(request, {TokenKind::kWorkspace});
    const MemberRecord& member = MemberOfLocked(token, ids[0]);
    const std::string kelsumId = RequiredString(BodyObject(request.body), "kelsumId");
    const auto kelsum = kelsums_.find(kelsumId);
    if (kelsum == kelsums_.end() || kelsum->second.workspaceId != ids[0]) {
      throw Refusal{404, "No such kelsum in this workspace."};
    }
    return Text(KelsumTokensLocked(ids[0], kelsumId, member.memberId));
  }
  if (route == Route::kKelsumRefresh) {
    const std::string text = RequiredString(BodyObject(request.body), "refreshToken");
    const Token* refresh = FindValidLocked(text);
    // The refresh token is its own credential, without an Authorization header. An access token
    // sent in its place fails the check of the kind.
    if (refresh == nullptr || refresh->kind != TokenKind::kKelsumRefresh || refresh->workspaceId != ids[0]) {
      throw Refusal{401, "Invalid refresh token."};
    }
    const Token used = *refresh;
    const auto member = members_.find(used.subject);
    // Checked before the token is spent and separately from MemberOfLocked, so a removed member
    // gets 401 here and not 404.
    if (member == members_.end() || member->second.removed) {
      throw Refusal{401, "Invalid refresh token."};
    }
    // A refresh token buys one new pair.
    tokens_[text].valid = false;
    return Text(KelsumTokensLocked(used.workspaceId, used.kelsumId, used.subject));
  }
  if (route == Route::kCurrentPrincipal) {
    const Token& token = BearerLocked(request, {TokenKind::kKelsumAccess});
    const MemberRecord& member = MemberOfLocked(token, ids[0]);
    // An access token is good for one kelsum only, even within the same workspace.
    if (token.kelsumId != ids[1]) {
      throw Refusal{401, "The token is not for this kelsum."};
    }
    Poco::JSON::Array::Ptr groupCryptos = new Poco::JSON::Array;
    // Breadth first from the member's principal: each group reached first
    // through the shortest path of memberships, its chain one entry per step.
    struct Reached {
      std::string principalId;
      std::string publicPem;
      std::vector<std::string> chain;
    };
    // With the member in group A and A in group B, A's chain has one entry, A's key encrypted to
    // the member. B's chain has two: that same entry, then B's key encrypted to A.
    std::deque<Reached> queue{{member.principalId, member.key.publicPem, {}}};
    std::set<std::string> seen{member.principalId};
    while (!queue.empty()) {
      // A copy, because pop_front destroys the element it was taken from.
      const Reached from = queue.front();
      queue.pop_front();
      for (const auto& [id, group] : groups_) {
        // The insertion into `seen` stands last so that a group is marked only when it is really
        // reached. It also ends the walk when groups contain each other, as a group seen before is
        // skipped.
        if (group.workspaceId != member.workspaceId || group.principals.count(from.principalId) == 0 ||
            !seen.insert(id).second) {
          continue;
        }
        Reached next{id, group.key.publicPem, from.chain};
        // Encrypted to the public key of the step before, so the holder opens the chain from front
        // to back, each key opening the next.
        next.chain.push_back(EncryptPrivateKeyWithRsa(group.key.privateDer, from.publicPem));
        Poco::JSON::Array::Ptr chain = new Poco::JSON::Array;
        for (const std::string& entry : next.chain) {
          chain->add(entry);
        }
        Poco::JSON::Object::Ptr crypto = new Poco::JSON::Object;
        crypto->set("principalId", id);
        crypto->set("keyChain", chain);
        groupCryptos->add(crypto);
        queue.push_back(std::move(next));
      }
    }
    Poco::JSON::Object::Ptr answer = new Poco::JSON::Object;
    answer->set("principalId", member.principalId);
    answer->set("groupCryptos", groupCryptos);
    answer->set("isAdmin", member.admin);
    return Text(answer);
  }
  if (route == Route::kTelemetry) {
    BearerLocked(request, {TokenKind::kKelsumAccess, TokenKind::kWorkspace, TokenKind::kUser});
    const Poco::JSON::Object::Ptr body = BodyObject(request.body);
    // The pointer is null when the key is missing and when its value is not an array, so one check
    // covers both.
    if (body->getArray("events").isNull()) {
      throw Refusal{400, "\"events\" must be an array."};
    }
    // Kept as the text received, so a test can examine exactly what the client sent.
    telemetry_.push_back(request.body);
    return {};
  }
  // Reached only by a route that is listed in kRoutes but has no branch above.
  throw Refusal{404, "Not found."};
}

// -- the service --

WebService::WebService(Options options)
    : state_(std::make_unique<State>(std::move(options))), peer_(std::make_unique<HttpsWebServicePeer>()) {
  // Set before the script is installed, so a request that reaches Serve already finds the URL that
  // goes into the issuer claims.
  state_->serviceUrl_ = peer_->Url(state_->options_.basePath);
  peer_->SetScript(
      [state = state_.get()](const HttpsWebServicePeer::Request& request) { return state->Serve(request); });
}

WebService::~WebService() {
  // Stop first releases held requests, which would otherwise stay blocked inside the peer. The
  // peer then goes while the state still exists, since its script points there.
  state_->Stop();
  peer_.reset();
}

std::string WebService::ServiceUrl() const { return state_->serviceUrl_; }
uint16_t WebService::Port() const { return peer_->Port(); }
const std::string& WebService::CaFile() const { return peer_->CaFile(); }

// Installs the default TLS client context for the whole process, so it affects Poco clients that
// use the default and not just those of one test. Certificates that fail verification against the
// given CA file are rejected.
void WebService::TrustInProcess(const std::string& caFile) {
  Poco::Net::initializeSSL();
  Poco::Net::Context::Ptr context =
      new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", caFile, Poco::Net::Context::VERIFY_RELAXED);
  Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> handler = new Poco::Net::RejectCertificateHandler(false);
  Poco::Net::SSLManager::instance().initializeClient(nullptr, handler, context);
}

std::string WebService::AddUser(const std::string& email, const std::string& password) {
  // The record and the keys are derived before the lock is taken, so requests do not wait for the
  // iterations. An address added twice replaces the earlier user and gets a new id.
  State::User user;
  user.id = NewId();
  user.email = email;
  user.scram =
      WebScram::MakeRecord(SecureString(password.data(), password.size()), state_->options_.scramIterations);
  user.userKey = RandomBytes(32);
  user.keySalt = RandomBytes(16);
  user.wrappedUserKey = WrapUserKey(user.userKey, password, user.keySalt, state_->options_.keyIterations);
  ThreadMutexLock lock(state_->mutex_);
  // Copied first, as the user is moved into the map on the next line.
  const std::string id = user.id;
  state_->users_[Poco::UTF8::toLower(email)] = std::move(user);
  return id;
}

std::string WebService::AddWorkspace(const std::string& name) {
  State::Workspace workspace;
  workspace.id = NewId();
  workspace.name = name;
  workspace.commonKey = RandomBytes(32);
  // The pair belongs to the workspace's single invitation, which all its members share.
  workspace.invitationKey = state_->NextKeyPair();
  workspace.invitationId = NewId();
  workspace.eWorkspaceCommonKeyByInvitationKey =
      EncryptWorkspaceCommonKey(workspace.commonKey, workspace.invitationKey.publicPem);
  ThreadMutexLock lock(state_->mutex_);
  const std::string id = workspace.id;
  state_->workspaces_[id] = std::move(workspace);
  return id;
}

Member WebService::AddMember(const std::string& workspaceId, const std::string& email, bool admin) {
  State::MemberRecord member;
  member.memberId = NewId();
  // A member is the kelsum's principal of its user: one id names both.
  member.principalId = member.memberId;
  member.workspaceId = workspaceId;
  member.email = email;
  member.admin = admin;
  member.key = state_->NextKeyPair();
  ThreadMutexLock lock(state_->mutex_);
  // The user and the workspace must have been added before. at() throws std::out_of_range for an
  // unknown one, and nothing is stored then.
  const State::User& user = state_->users_.at(Poco::UTF8::toLower(email));
  const State::Workspace& workspace = state_->workspaces_.at(workspaceId);
  // Two ways in for the member: its own private key under the user's key, and the invitation's
  // private key under the member's public key.
  member.ePrivateKeyByUserKey = EncryptPrivateKey(member.key.privateDer, user.userKey);
  member.eInvitationPrivateKeyByMemberKey =
      EncryptPrivateKeyWithRsa(workspace.invitationKey.privateDer, member.key.publicPem);
  const Member result{member.memberId, member.principalId};
  state_->members_[member.memberId] = std::move(member);
  return result;
}

void WebService::RemoveMember(const std::string& workspaceId, const std::string& memberId) {
  ThreadMutexLock lock(state_->mutex_);
  State::MemberRecord& member = state_->members_.at(memberId);
  if (member.workspaceId != workspaceId) {
    throw std::invalid_argument("not a member of that workspace");
  }
  // The member's tokens stay valid as such, and IsValidToken still says so. They are refused where
  // a request looks the member up.
  member.removed = true;
}

ServiceAccount WebService::AddServiceAccount(const std::string& workspaceId, const std::string& name, bool admin) {
  State::AccountRecord account;
  account.id = NewId();
  account.workspaceId = workspaceId;
  account.name = name;
  // Returned inside the credential and not stored; the state keeps only the account key wrapped
  // with it.
  const std::string secret = Base64Of(RandomBytes(32));
  const std::string accountKey = RandomBytes(32);
  account.wrappedAccountKey = WrapAccountKey(accountKey, secret);
  account.authToken = "orvsa:" + account.id;
  State::MemberRecord member;
  member.memberId = NewId();
  member.principalId = member.memberId;
  member.workspaceId = workspaceId;
  member.admin = admin;
  member.key = state_->NextKeyPair();
  // The account key takes the place that the user's key has for an ordinary member.
  member.ePrivateKeyByUserKey = EncryptPrivateKey(member.key.privateDer, accountKey);
  account.memberId = member.memberId;
  // The credential reads "orvsa:<id>:<secret>", and its part before the last colon is the bearer
  // token. It is built here, before account and member are moved away.
  ServiceAccount result{account.id, workspaceId, Member{member.memberId, member.principalId},
                        account.authToken + ":" + secret};
  ThreadMutexLock lock(state_->mutex_);
  const State::Workspace& workspace = state_->workspaces_.at(workspaceId);
  member.eInvitationPrivateKeyByMemberKey =
      EncryptPrivateKeyWithRsa(workspace.invitationKey.privateDer, member.key.publicPem);
  // The account's bearer token stands for its member wherever a workspace
  // token is asked for.
  state_->tokens_[account.authToken] =
      State::Token{State::TokenKind::kWorkspace, member.memberId, workspaceId, "", std::nullopt};
  state_->members_[member.memberId] = std::move(member);
  state_->accounts_[account.authToken] = std::move(account);
  return result;
}

std::string WebService::AddKelsum(const std::string& workspaceId, const std::string& name,
                                  const std::string& discoveryServiceEndpoint,
                                  const std::vector<std::string>& hubDataEndpoints, const std::string& id) {
  // Creation times as the service writes them: ISO 8601 in UTC.
  const std::time_t now = static_cast<std::time_t>(state_->NowMs() / 1000);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // The formatted time takes 20 characters and a terminating zero, so 32 bytes leave room.
  char createdAt[32];
  std::strftime(createdAt, sizeof(createdAt), "%Y-%m-%dT%H:%M:%SZ", &utc);
  const std::string added = id.empty() ? NewId() : id;
  State::Kelsum kelsum{added, workspaceId, name, discoveryServiceEndpoint, hubDataEndpoints, createdAt};
  ThreadMutexLock lock(state_->mutex_);
  // Called for its exception alone: an unknown workspace is refused before the kelsum is stored.
  state_->workspaces_.at(workspaceId);
  // emplace does not overwrite, so a repeated id leaves the first kelsum in place and throws.
  if (!state_->kelsums_.emplace(added, std::move(kelsum)).second) {
    throw std::logic_error("The service has a kelsum of that id already");
  }
  return added;
}

std::string WebService::AddGroup(const std::string& workspaceId) {
  // Starts without principals; AddToGroup fills it. The key pair is the one that kCurrentPrincipal
  // hands out in its key chains.
  State::Group group{NewId(), workspaceId, state_->NextKeyPair(), {}};
  ThreadMutexLock lock(state_->mutex_);
  state_->workspaces_.at(workspaceId);
  const std::string id = group.id;
  state_->groups_[id] = std::move(group);
  return id;
}

std::string WebService::AddAdminGroup(const std::string& workspaceId) {
  State::Group group{Auth::kAdminGroupId, workspaceId, state_->NextKeyPair(), {}};
  ThreadMutexLock lock(state_->mutex_);
  state_->workspaces_.at(workspaceId);
  // groups_ is keyed by id alone and this id is fixed, so there can be one such group in the whole
  // service, not one for each workspace. A copy is stored, which keeps group.id readable below.
  if (!state_->groups_.emplace(group.id, group).second) {
    throw std::logic_error("The service has its administrators' group already");
  }
  return group.id;
}

void WebService::AddToGroup(const std::string& groupId, const std::string& principalId) {
  ThreadMutexLock lock(state_->mutex_);
  // The principal may be a member's or another group's id, and it is not checked. Adding the same
  // one twice changes nothing, while an unknown group throws.
  state_->groups_.at(groupId).principals.insert(principalId);
}

void WebService::RemoveFromGroup(const std::string& groupId, const std::string& principalId) {
  ThreadMutexLock lock(state_->mutex_);
  // Group membership is worked out anew for each request, so the next kCurrentPrincipal answer
  // already leaves the group out.
  state_->groups_.at(groupId).principals.erase(principalId);
}

std::string WebService::UserKey(const std::string& email) const {
  ThreadMutexLock lock(state_->mutex_);
  // The plain key as the service made it, for a test to compare with what a client unwrapped. An
  // unknown address throws std::out_of_range.
  return state_->users_.at(Poco::UTF8::toLower(email)).userKey;
}

std::string WebService::MemberPrivateKeyPem(const std::string& memberId) const {
  ThreadMutexLock lock(state_->mutex_);
  return state_->members_.at(memberId).key.privatePem;
}

std::string WebService::WorkspaceCommonKey(const std::string& workspaceId) const {
  ThreadMutexLock lock(state_->mutex_);
  return state_->workspaces_.at(workspaceId).commonKey;
}

std::string WebService::GroupPrivateKeyPem(const std::string& groupId) const {
  ThreadMutexLock lock(state_->mutex_);
  return state_->groups_.at(groupId).key.privatePem;
}

KelsumTokens WebService::IssueKelsumTokens(const std::string& workspaceId, const std::string& kelsumId,
                                           const std::string& memberId) {
  ThreadMutexLock lock(state_->mutex_);
  // Issues the pair directly, past the checks of the login route: the kelsum is not looked up, nor
  // whether the member was removed. Only an unknown member throws.
  const Poco::JSON::Object::Ptr tokens = state_->KelsumTokensLocked(workspaceId, kelsumId, memberId);
  return KelsumTokens{tokens->getValue<std::string>("accessToken"), tokens->getValue<std::string>("refreshToken")};
}

std::string WebService::IssueWorkspaceToken(const std::string& memberId) {
  ThreadMutexLock lock(state_->mutex_);
  const State::MemberRecord& member = state_->members_.at(memberId);
  const std::string token = state_->WorkspaceTokenLocked(member, "");
  // The token works like one from a workspace login, but no request was made, so the route's count
  // does not change.
  state_->tokens_[token] =
      State::Token{State::TokenKind::kWorkspace, member.memberId, member.workspaceId, "", std::nullopt};
  return token;
}

bool WebService::IsValidToken(const std::string& token) const {
  ThreadMutexLock lock(state_->mutex_);
  return state_->FindValidLocked(token) != nullptr;
}

void WebService::HoldAnswers(const std::string& route) {
  ThreadMutexLock lock(state_->mutex_);
  // Applies to answers that are ready after this call; one already on its way is not stopped.
  state_->heldRoutes_.insert(route);
}

void WebService::ReleaseAnswers(const std::string& route) {
  {
    ThreadMutexLock lock(state_->mutex_);
    state_->heldRoutes_.erase(route);
  }
  // Wakes all waiters, since several requests may be held on this route and others may wait for
  // something else; those check their condition and go back to sleep.
  state_->changed_.notify_all();
}

bool WebService::WaitForHeld(const std::string& route, size_t count) {
  ThreadMutexLock lock(state_->mutex_);
  // True once at least `count` answers are held at the same time, false when kHangGuard has passed
  // first.
  return state_->changed_.wait_for(lock.Native(), kHangGuard,
                                   [&]() NO_THREAD_SAFETY_ANALYSIS { return state_->heldCounts_[route] >= count; });
}

void WebService::FailNext(const std::string& route, int status, int count) {
  ThreadMutexLock lock(state_->mutex_);
  // Failures join the end of the route's queue, behind answers already there. A count of 0 adds
  // none.
  for (int i = 0; i < count; ++i) {
    state_->scripted_[route].push_back(State::Scripted{status, ErrorDocument("Injected failure.")});
  }
}

void WebService::AnswerNext(const std::string& route, int status, const std::string& body) {
  ThreadMutexLock lock(state_->mutex_);
  // Sent with this status and body unchanged; even an empty body does not turn the status into
  // 204.
  state_->scripted_[route].push_back(State::Scripted{status, body});
}

void WebService::ChangeLoginPassword(const std::string& email, const std::string& password) {
  WebScram::Record record =
      WebScram::MakeRecord(SecureString(password.data(), password.size()), state_->options_.scramIterations);
  ThreadMutexLock lock(state_->mutex_);
  // Derived before the lock and swapped in under it. The user's id, keys and issued tokens stay as
  // they are.
  state_->users_.at(Poco::UTF8::toLower(email)).scram = std::move(record);
}

void WebService::SetTokenTtls(uint64_t accessTokenTtl, uint64_t refreshTokenTtl) {
  ThreadMutexLock lock(state_->mutex_);
  // Takes effect for tokens issued from now on; those already out keep the expiry instant stored
  // with them.
  state_->options_.accessTokenTtl = accessTokenTtl;
  state_->options_.refreshTokenTtl = refreshTokenTtl;
}

size_t WebService::Count(const std::string& route) const {
  ThreadMutexLock lock(state_->mutex_);
  // Looks up without creating an entry, so a route that was not requested reads as 0 and the map
  // stays unchanged.
  const auto found = state_->counts_.find(route);
  return found == state_->counts_.end() ? 0 : found->second;
}

std::vector<std::string> WebService::TelemetryBodies() const {
  ThreadMutexLock lock(state_->mutex_);
  // Returns a copy made under the lock, so the caller can read it while more requests come in.
  return state_->telemetry_;
}

// Taken from the peer's own record, not from counts_, and without the state's mutex.
std::vector<HttpsWebServicePeer::Request> WebService::Requests() const { return peer_->Requests(); }

}  // namespace TestWeb
