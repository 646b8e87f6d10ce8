/*
 * Turns a serialised principal-manager request into work on the tuple store and a serialised
 * answer. PrincipalManagerService takes the login and provider from the session token and sends
 * the request's bytes to the store actor, whose ServePrincipalRequest does the decoding, the
 * change or the listing. Changes go through KeyStorePrincipalStore, while listings walk key ranges
 * directly through Page, whose cursor the client hands back for the next page. Login items and
 * StoredScramRecord find their user through the same scan, so both follow one rule for matching
 * names.
 */
#include "HubPrincipalService.h"

#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Auth/V6/KeyStorePrincipalStore.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "PrincipalManagerRequest.pb.h"

namespace TestHub {

namespace {

using Auth::V6::PrincipalKeyValueHelper;

std::string Bytes(const ConstTuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }

// Request bytes that must hold one encoded tuple (or nothing).
ConstTuple TupleOf(const std::string& bytes) {
  const ConstTuple tuple(bytes);
  // Empty bytes pass because an unset protobuf field reads as an empty string: a first page has no
  // cursor, and a request may carry no SCRAM record.
  if (!bytes.empty() && !tuple.IsValid()) {
    ORVIK_THROW(InvalidArgumentException("Malformed tuple in request"));
  }
  return tuple;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    // Through unsigned char, since tolower is undefined for the negative values that a plain char
    // can take above 0x7F.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// The range from the cursor on (or the whole range).
TupleRange From(const TupleRange& range, const ConstTuple& cursor) {
  if (cursor.DataSize() == 0) {
    return range;
  }
  // The cursor becomes the start and the end stays. The cursor names a record not yet answered, so
  // the start has to include it. If that record is deleted between two pages, the walk goes on at
  // the next key still in the range.
  return TupleRange(cursor.GetRange(), range.end.GetBuffer());
}

// One page of the range: at most `pageSize` records, and the key of the next
// record as the cursor (empty at the end).
template <typename Add>
std::string Page(TupleKeyStore& store, const TupleRange& range, const ConstTuple& cursor, uint64_t pageSize,
                 Add&& add) {
  uint64_t count = 0;
  for (auto it = store.GetIterator(KeyRangeQuery(From(range, cursor), kNoSnapshotId)); it->IsValid();
       it->MoveNext()) {
    // Tested before `add`, so the record that gives the cursor is not in this page. With pageSize
    // 2 and records A, B, C, the page holds A and B and the cursor is C; with only A and B the
    // walk ends and the cursor is empty.
    if (count == pageSize) {
      return Bytes(it->GetKey());
    }
    // Records that `add` turns down use up no room in the page. The cursor may still name such a
    // record, so a last page can come out empty.
    if (add(it->GetKey(), it->GetValue())) {
      ++count;
    }
  }
  return std::string();
}

void Set(KeyValueRecordMsg* wire, const ConstTuple& key, const ConstTuple& value) {
  wire->set_key(Bytes(key));
  wire->set_value(Bytes(value));
}

std::optional<std::pair<Tuple, Tuple>> Find(TupleKeyStore& store, const ConstTuple& key) {
  // A range with the key as both bounds serves as the lookup of a single record.
  auto it = store.GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
  if (!it->IsValid()) {
    return std::nullopt;
  }
  return std::make_pair(Tuple(it->GetKey()), Tuple(it->GetValue()));
}

// The session's own user: a user of the session's provider (empty: the
// kelsum's own) named as the login, ignoring ASCII case.
std::optional<std::pair<Tuple, Tuple>> SessionUser(TupleKeyStore& store, const PrincipalKeyValueHelper& helper,
                                                   const std::string& login,
                                                   const std::string& sessionProvider = "") {
  if (login.empty()) {
    return std::nullopt;
  }
  // Principal keys are made from ids, not names, so a login is found by reading the records in key
  // order; the first match wins and the cost grows with the number of principals.
  for (auto it = store.GetIterator(KeyRangeQuery(helper.PrincipalKeyRangeKind1(), kNoSnapshotId)); it->IsValid();
       it->MoveNext()) {
    const Auth::PrincipalKey key = helper.GetPrincipalKey(it->GetValue());
    const std::string provider = Lower(key.provider);
    // A session without a provider matches records whose provider is empty or the built-in name;
    // any other session needs its own provider, in any case. A session of "Corp" thus matches a
    // record of "corp" but not one with an empty provider.
    const bool ownProvider =
        sessionProvider.empty() ? provider.empty() || provider == "orvik" : provider == Lower(sessionProvider);
    // The type test keeps a group of the same name from being taken for the user.
    if (key.type == Auth::PrincipalType::User && ownProvider && Lower(key.name) == Lower(login)) {
      return std::make_pair(Tuple(it->GetKey()), Tuple(it->GetValue()));
    }
  }
  return std::nullopt;
}

// Callers work out `valid` for an empty cursor too; the result is then ignored, as an empty cursor
// means the first page.
void CheckCursor(const ConstTuple& cursor, bool valid) {
  if (cursor.DataSize() != 0 && !valid) {
    ORVIK_THROW(InvalidArgumentException("Unexpected listing cursor"));
  }
}

}  // namespace

// `changed` is cleared first and set only after a store call has returned, so a request that
// throws leaves it false. Listings never set it.
std::string ServePrincipalRequest(TupleKeyStore& store, const std::string& body, const std::string& login,
                                  const std::string& provider, uint64_t pageSize, bool* changed) {
  *changed = false;
  PrincipalManagerRequestMsg request;
  // Parsing also fails when a required field is missing. The service serialises the body without
  // that check, so it is made here.
  if (!request.ParseFromString(body)) {
    ORVIK_THROW(InvalidArgumentException("Malformed principal-manager request"));
  }
  auto helper = std::make_shared<PrincipalKeyValueHelper>();
  Auth::V6::KeyStorePrincipalStore principals(helper, store);
  const NodeId node = request.node_id();
  // Decoded before the switch, so a malformed cursor refuses a request of any type before anything
  // is written.
  const ConstTuple cursor = TupleOf(request.list_request().cursor());
  PrincipalManagerResponseMsg answer;
  switch (request.type()) {
    case PrincipalManagerRequestMsg::CREATE_PRINCIPAL:
    case PrincipalManagerRequestMsg::UPDATE_PRINCIPAL: {
      const PrincipalRecordRequestMsg& record = request.principal_record();
      const ConstKeyValue principal(TupleOf(record.principal().key()), TupleOf(record.principal().value()));
      // Without a SCRAM record in the request this is a pair of empty tuples, handed to the
      // principal store as it is.
      const ConstKeyValue scram(TupleOf(record.scram().key()), TupleOf(record.scram().value()));
      if (request.type() == PrincipalManagerRequestMsg::CREATE_PRINCIPAL) {
        principals.CreatePrincipal(principal, scram, node);
      } else {
        principals.UpdatePrincipal(principal, scram, node);
      }
      *changed = true;
      break;
    }
    case PrincipalManagerRequestMsg::DELETE_PRINCIPAL:
      principals.DeletePrincipal(TupleOf(request.principal_record().principal().key()), node);
      *changed = true;
      break;
    case PrincipalManagerRequestMsg::CREATE_MEMBERSHIP: {
      const KeyValueRecordMsg& membership = request.membership_record().membership();
      principals.AddMembership(ConstKeyValue(TupleOf(membership.key()), TupleOf(membership.value())), node);
      *changed = true;
      break;
    }
    case PrincipalManagerRequestMsg::DELETE_MEMBERSHIP:
      principals.RemoveMembership(TupleOf(request.membership_record().membership().key()), node);
      *changed = true;
      break;
    case PrincipalManagerRequestMsg::LIST_PRINCIPALS: {
      // The cursor must be a key of the kind being listed; a membership key, for one, is refused
      // here instead of starting the walk in the wrong place.
      CheckCursor(cursor, helper->IsPrincipalKey(cursor));
      auto* list = answer.mutable_list();
      list->set_cursor(Page(store, helper->PrincipalKeyRangeKind1(), cursor, pageSize,
                            [&](const ConstTuple& key, const ConstTuple& value) {
                              Set(list->add_principals()->mutable_principal(), key, value);
                              return true;
                            }));
      break;
    }
    case PrincipalManagerRequestMsg::LIST_MEMBERSHIPS: {
      CheckCursor(cursor, helper->IsMembershipKey(cursor));
      auto* list = answer.mutable_list();
      list->set_cursor(Page(store, helper->PrincipalKeyRangeKind3(), cursor, pageSize,
                            [&](const ConstTuple& key, const ConstTuple& value) {
                              Set(list->add_memberships()->mutable_membership(), key, value);
                              return true;
                            }));
      break;
    }
    case PrincipalManagerRequestMsg::LIST_LOGIN_ITEMS: {
      CheckCursor(cursor, helper->IsMembershipKey(cursor));
      auto* items = answer.mutable_login_items();
      const auto user = SessionUser(store, *helper, login, provider);
      // Without a user the answer still has its login items, but with no principal and no cursor,
      // which ends the listing.
      if (!user) {
        break;
      }
      Set(items->mutable_principal()->mutable_principal(), user->first, user->second);
      const boost::uuids::uuid id = helper->GetPrincipalKeyId(user->first);
      items->set_cursor(Page(store, helper->MembershipKeyRangeOfUser(id), cursor, pageSize,
                             [&](const ConstTuple& key, const ConstTuple& value) {
                               // The membership's key carries the id of its group, from which the
                               // group's own principal key is built.
                               const auto group = Find(store, helper->MakePrincipalKey(helper->GetKeyField3(key)));
                               if (!group) {
                                 // Not counted by Page: with pageSize 2 and memberships M1 to M4,
                                 // where the group of M1 is missing, the page holds M2 and M3 and
                                 // the cursor is M4.
                                 return false;
                               }
                               // Group and membership are added together, so the entries at the
                               // same index of the two lists belong to each other.
                               Set(items->add_groups()->mutable_principal(), group->first, group->second);
                               Set(items->add_memberships()->mutable_membership(), key, value);
                               return true;
                             }));
      break;
    }
    default:
      ORVIK_THROW(InvalidArgumentException("Unsupported request type"));
  }
  // After a change nothing has been set in the answer, so it serialises to an empty string, which
  // the service parses back as an empty message.
  return answer.SerializeAsString();
}

std::optional<ScramRecord> StoredScramRecord(TupleKeyStore& store, const std::string& login) {
  const PrincipalKeyValueHelper helper;
  const auto user = SessionUser(store, helper, login);
  if (!user) {
    return std::nullopt;
  }
  // The SCRAM record has a key of its own, made from the same id as the user's principal key.
  const auto stored = Find(store, helper.MakeScramKey(helper.GetPrincipalKeyId(user->first)));
  if (!stored) {
    return std::nullopt;
  }
  ScramRecord record = helper.GetScramRecord(stored->second);
  // A record lacking any of these parts counts as none, so a caller gets either all three or
  // nothing; an iteration count of 0 is enough to drop it.
  if (record.storedKey.empty() || record.salt.empty() || record.iterations <= 0) {
    return std::nullopt;
  }
  return record;
}

// The actor behind `metaStore` must implement HubPrincipalRecords, as HandleRequest calls it
// through that interface, and `tokens` must be set before a request with a session token arrives.
PrincipalManagerService::PrincipalManagerService(KeyStackVersion keyStack, ActorRef metaStore,
                                                 std::shared_ptr<const HubTokens> tokens, uint64_t pageSize)
    : ServiceBase(keyStack, 100),
      metaStore_(std::move(metaStore)),
      tokens_(std::move(tokens)),
      pageSize_(pageSize) {}

void PrincipalManagerService::HandleRequest(std::unique_ptr<RequestMessage> request) {
  if (!request->Envelope().HasExtension(principal_manager_request)) {
    ORVIK_THROW(InvalidArgumentException("Unsupported message type"));
  }
  // Stays empty without a token; the empty login then makes SessionUser find nobody.
  HubPrincipal session;
  if (request->Envelope().has_session_token()) {
    // Checked before the handling: a token reaching here is a session's.
    session = tokens_->VerifyPrincipal(request->Envelope().session_token(), "session").value_or(HubPrincipal{});
  }
  // The partial form leaves required fields to the parse in the store's turn, which refuses the
  // request with its own text.
  const std::string body = request->Envelope().GetExtension(principal_manager_request).SerializePartialAsString();
  std::string answer;
  try {
    // Only a UserException becomes a refusal here; other exceptions leave HandleRequest for the
    // base service to answer.
    answer = AwaitCall(*this, 0, metaStore_, &HubPrincipalRecords::ServePrincipalRequest, body, session.login,
                       session.provider, pageSize_);
  } catch (const UserException& e) {
    FailRequest(*request, ServiceBaseProto::ResponseError::INVALID_STATE, GetOriginalExceptionMessage(e));
    return;
  }
  auto response = std::make_unique<ResponseMessage>(*request);
  // These bytes come from the hub's own serialisation, so failing to read them is an internal
  // error and not the caller's.
  if (!response->Envelope().MutableExtension(principal_manager_response)->ParseFromString(answer)) {
    ORVIK_THROW(InternalErrorException("Unreadable principal-manager answer"));
  }
  Reply(std::move(response), *request);
}

}  // namespace TestHub
