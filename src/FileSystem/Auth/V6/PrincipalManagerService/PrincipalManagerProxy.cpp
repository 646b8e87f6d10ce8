#include "FileSystem/Auth/V6/PrincipalManagerService/PrincipalManagerProxy.h"

#include <string>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "PrincipalManagerRequest.pb.h"

namespace Auth::V6 {

namespace {

using KeyValue = RemotePrincipalManager::KeyValue;
using RequestType = PrincipalManagerRequestMsg::RequestType;

constexpr char kMalformedAnswer[] = "Malformed principal-manager answer";

std::string Bytes(const ConstTuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }

// Bytes from the hub that must hold one encoded tuple (or nothing).
Tuple TupleOf(const std::string& bytes) {
  const ConstTuple tuple(bytes);
  if (!bytes.empty() && !tuple.IsValid()) {
    ORVIK_THROW(InvalidArgumentException(kMalformedAnswer), "record bytes are no tuple");
  }
  return Tuple(tuple);
}

KeyValue RecordOf(const KeyValueRecordMsg& record) {
  return KeyValue{TupleOf(record.key()), TupleOf(record.value())};
}

void SetRecord(KeyValueRecordMsg* wire, const ConstKeyValue& record) {
  wire->set_key(Bytes(record.GetKey()));
  wire->set_value(Bytes(record.GetValue()));
}

PrincipalManagerRequestMsg* Body(RequestMessage& request, RequestType type, NodeId node) {
  PrincipalManagerRequestMsg* body = request.Envelope().MutableExtension(principal_manager_request);
  body->set_type(type);
  if (node != 0) {
    body->set_node_id(node);
  }
  return body;
}

void SetCursor(PrincipalManagerRequestMsg* body, const ConstTuple& cursor) {
  if (cursor.DataSize() != 0) {
    body->mutable_list_request()->set_cursor(Bytes(cursor));
  }
}

// The answer's body, refused whole when a required field is missing
// anywhere in it: an empty key would otherwise pass for a record.
const PrincipalManagerResponseMsg& AnswerOf(const ResponseMessage& response) {
  const PrincipalManagerResponseMsg& body = response.Envelope().GetExtension(principal_manager_response);
  if (!body.IsInitialized()) {
    ORVIK_THROW(InvalidArgumentException(kMalformedAnswer), "incomplete body");
  }
  return body;
}

bool SameTuple(const ConstTuple& a, const ConstTuple& b) {
  return ConstTuple::Compare(a.GetRange(), b.GetRange(), true) == 0;
}

void ThrowSameCursor(const ConstTuple& cursor) {
  ORVIK_THROW(AssertionFailedException("Got same cursor twice: " + cursor.ToString()));
}

}  // namespace

namespace PrincipalManagerAnswers {

Tuple ReadListPage(const ResponseMessage& response, bool memberships, std::vector<KeyValue>& records) {
  const PrincipalManagerResponseMsg::ListResponseMsg& list = AnswerOf(response).list();
  std::vector<KeyValue> page;
  if (memberships) {
    for (const MembershipRecordMsg& record : list.memberships()) {
      page.push_back(RecordOf(record.membership()));
    }
  } else {
    for (const PrincipalRecordResponseMsg& record : list.principals()) {
      page.push_back(RecordOf(record.principal()));
    }
  }
  Tuple cursor = TupleOf(list.cursor());
  for (KeyValue& record : page) {
    records.push_back(std::move(record));
  }
  return cursor;
}

void MergeLoginItemsPage(const ResponseMessage& response, RemotePrincipalManager::ListLoginItemsResponse& merged) {
  const PrincipalManagerResponseMsg::ListLoginItemsResponse& items = AnswerOf(response).login_items();
  // Groups and memberships belong together by position; a page that breaks
  // the pairing cannot be read without guessing.
  if (items.groups_size() != items.memberships_size()) {
    ORVIK_THROW(InvalidArgumentException(kMalformedAnswer), "groups and memberships differ in number");
  }
  RemotePrincipalManager::ListLoginItemsResponse page;
  if (items.has_principal()) {
    page.principal = RecordOf(items.principal().principal());
  }
  if (items.has_second_principal()) {
    page.secondPrincipal = RecordOf(items.second_principal().principal());
  }
  for (int i = 0; i < items.groups_size(); ++i) {
    page.groups.push_back(RecordOf(items.groups(i).principal()));
    page.memberships.push_back(RecordOf(items.memberships(i).membership()));
  }
  page.cursor = TupleOf(items.cursor());
  // Only a page read whole changes what was gathered.
  if (page.principal) {
    merged.principal = std::move(page.principal);
  }
  if (page.secondPrincipal) {
    merged.secondPrincipal = std::move(page.secondPrincipal);
  }
  for (size_t i = 0; i < page.groups.size(); ++i) {
    merged.groups.push_back(std::move(page.groups[i]));
    merged.memberships.push_back(std::move(page.memberships[i]));
  }
  merged.cursor = std::move(page.cursor);
}

}  // namespace PrincipalManagerAnswers

PrincipalManagerProxy::PrincipalManagerProxy(ActorRef service, ActorRef heartbeatSource, ActorRef sessionTokenSource)
    : ProxyBase(std::move(service), std::move(heartbeatSource), std::move(sessionTokenSource),
                kTimeoutCheckPeriodMilliseconds) {}

PrincipalManagerProxy::~PrincipalManagerProxy() = default;

std::unique_ptr<ResponseMessage> PrincipalManagerProxy::SendAndAwait(std::unique_ptr<RequestMessage> request) {
  ORVIK_PROFILE_FUNCTION();
  try {
    return ProxyBase::SendAndAwait(std::move(request), kRequestTimeout);
  } catch (const InvalidStateException& e) {
    // The service's refusals (a principal that exists, one that does not)
    // are the user's to read, without the transport's details.
    ORVIK_THROW(UserException(GetOriginalExceptionMessage(e)));
  }
}

void PrincipalManagerProxy::CreatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram,
                                            NodeId node) {
  ORVIK_PROFILE_FUNCTION();
  std::unique_ptr<RequestMessage> request = CreateRequest();
  PrincipalRecordRequestMsg* record =
      Body(*request, PrincipalManagerRequestMsg::CREATE_PRINCIPAL, node)->mutable_principal_record();
  SetRecord(record->mutable_principal(), principal);
  if (scram.GetKey().DataSize() != 0) {
    SetRecord(record->mutable_scram(), scram);
  }
  SendAndAwait(std::move(request));
}

void PrincipalManagerProxy::UpdatePrincipal(const ConstKeyValue& principal, const ConstKeyValue& scram,
                                            NodeId node) {
  ORVIK_PROFILE_FUNCTION();
  std::unique_ptr<RequestMessage> request = CreateRequest();
  PrincipalRecordRequestMsg* record =
      Body(*request, PrincipalManagerRequestMsg::UPDATE_PRINCIPAL, node)->mutable_principal_record();
  SetRecord(record->mutable_principal(), principal);
  if (scram.GetKey().DataSize() != 0) {
    SetRecord(record->mutable_scram(), scram);
  }
  SendAndAwait(std::move(request));
}

void PrincipalManagerProxy::DeletePrincipal(const ConstTuple& key, NodeId node) {
  ORVIK_PROFILE_FUNCTION();
  std::unique_ptr<RequestMessage> request = CreateRequest();
  Body(*request, PrincipalManagerRequestMsg::DELETE_PRINCIPAL, node)
      ->mutable_principal_record()
      ->mutable_principal()
      ->set_key(Bytes(key));
  SendAndAwait(std::move(request));
}

void PrincipalManagerProxy::AddMembership(const ConstKeyValue& membership, NodeId node) {
  ORVIK_PROFILE_FUNCTION();
  std::unique_ptr<RequestMessage> request = CreateRequest();
  SetRecord(Body(*request, PrincipalManagerRequestMsg::CREATE_MEMBERSHIP, node)
                ->mutable_membership_record()
                ->mutable_membership(),
            membership);
  SendAndAwait(std::move(request));
}

void PrincipalManagerProxy::RemoveMembership(const ConstTuple& key, NodeId node) {
  ORVIK_PROFILE_FUNCTION();
  std::unique_ptr<RequestMessage> request = CreateRequest();
  Body(*request, PrincipalManagerRequestMsg::DELETE_MEMBERSHIP, node)
      ->mutable_membership_record()
      ->mutable_membership()
      ->set_key(Bytes(key));
  SendAndAwait(std::move(request));
}

Tuple PrincipalManagerProxy::ListPage(int type, const Tuple& cursor, std::vector<KeyValue>& records) {
  std::unique_ptr<RequestMessage> request = CreateRequest();
  SetCursor(Body(*request, static_cast<RequestType>(type), 0), cursor);
  return PrincipalManagerAnswers::ReadListPage(*SendAndAwait(std::move(request)),
                                               type == PrincipalManagerRequestMsg::LIST_MEMBERSHIPS, records);
}

Tuple PrincipalManagerProxy::DoPartialListPrincipals(const Tuple& cursor, std::vector<KeyValue>& records) {
  ORVIK_PROFILE_FUNCTION();
  return ListPage(PrincipalManagerRequestMsg::LIST_PRINCIPALS, cursor, records);
}

Tuple PrincipalManagerProxy::DoPartialListMemberships(const Tuple& cursor, std::vector<KeyValue>& records) {
  ORVIK_PROFILE_FUNCTION();
  return ListPage(PrincipalManagerRequestMsg::LIST_MEMBERSHIPS, cursor, records);
}

RemotePrincipalManager::ListResponse PrincipalManagerProxy::ListAll(PageFunction page, const Tuple& start) {
  ListResponse response;
  Tuple cursor = start;
  do {
    Tuple next = (this->*page)(cursor, response.records);
    if (next.DataSize() != 0 && SameTuple(next, cursor)) {
      ThrowSameCursor(next);
    }
    cursor = std::move(next);
  } while (cursor.DataSize() != 0);
  return response;
}

RemotePrincipalManager::ListResponse PrincipalManagerProxy::ListPrincipals(const ListPrincipalsParams& params) {
  ORVIK_PROFILE_FUNCTION();
  return ListAll(&PrincipalManagerProxy::DoPartialListPrincipals, params.cursor);
}

RemotePrincipalManager::ListResponse PrincipalManagerProxy::ListMemberships(const ListMembershipsParams& params) {
  ORVIK_PROFILE_FUNCTION();
  return ListAll(&PrincipalManagerProxy::DoPartialListMemberships, params.cursor);
}

void PrincipalManagerProxy::DoPartialListLoginItems(const Tuple& cursor, ListLoginItemsResponse& merged) {
  ORVIK_PROFILE_FUNCTION();
  std::unique_ptr<RequestMessage> request = CreateRequest();
  SetCursor(Body(*request, PrincipalManagerRequestMsg::LIST_LOGIN_ITEMS, 0), cursor);
  PrincipalManagerAnswers::MergeLoginItemsPage(*SendAndAwait(std::move(request)), merged);
}

RemotePrincipalManager::ListLoginItemsResponse PrincipalManagerProxy::ListLoginItems(
    const ListLoginItemsParams& params) {
  ORVIK_PROFILE_FUNCTION();
  ListLoginItemsResponse response;
  Tuple cursor = params.cursor;
  do {
    DoPartialListLoginItems(cursor, response);
    if (response.cursor.DataSize() != 0 && SameTuple(response.cursor, cursor)) {
      ThrowSameCursor(response.cursor);
    }
    cursor = response.cursor;
  } while (cursor.DataSize() != 0);
  return response;
}

Actor* CreatePrincipalManagerProxy(const ActorRef& service, const ActorRef& session) {
  return new PrincipalManagerProxy(service, session, session);
}

}  // namespace Auth::V6
