// fuzz-links: PrincipalManagerService
// Feeds outside bytes to the client's reading of the hub's principal-manager
// answers: an answer envelope parsed with its extension 205 and read as a
// page of principals, of memberships and of login items, and a request as
// the hub's side would parse it. A malformed answer may only be refused
// whole (InvalidArgumentException, nothing appended); never a crash, an
// overread or a record that is no tuple.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "FileSystem/Auth/V6/PrincipalManagerService/PrincipalManagerProxy.h"
#include "PrincipalManagerRequest.pb.h"
#include "Service/ServiceBase/ServiceMessages.h"

namespace {

using Auth::V6::RemotePrincipalManager;
namespace Answers = Auth::V6::PrincipalManagerAnswers;

void CheckTuple(const Tuple& tuple) {
  if (tuple.DataSize() != 0 && !ConstTuple(tuple).IsValid()) {
    __builtin_trap();
  }
}

void CheckRecord(const RemotePrincipalManager::KeyValue& record) {
  CheckTuple(record.key);
  CheckTuple(record.value);
}

void ReadPage(const ResponseMessage& response, bool memberships) {
  std::vector<RemotePrincipalManager::KeyValue> records(1);
  try {
    CheckTuple(Answers::ReadListPage(response, memberships, records));
  } catch (const InvalidArgumentException&) {
    if (records.size() != 1) {
      __builtin_trap();
    }
    return;
  }
  for (const auto& record : records) {
    CheckRecord(record);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrincipalManagerRequestMsg request;
  if (request.ParsePartialFromArray(data, static_cast<int>(size))) {
    (void)request.IsInitialized();
    (void)PrincipalManagerRequestMsg::RequestType_Name(request.type());
    (void)request.SerializePartialAsString();
  }
  ResponseMessage response;
  if (!response.Envelope().ParsePartialFromArray(data, static_cast<int>(size))) {
    return 0;
  }
  ReadPage(response, false);
  ReadPage(response, true);
  RemotePrincipalManager::ListLoginItemsResponse merged;
  merged.groups.resize(1);
  merged.memberships.resize(1);
  try {
    Answers::MergeLoginItemsPage(response, merged);
  } catch (const InvalidArgumentException&) {
    if (merged.groups.size() != 1 || merged.memberships.size() != 1 || merged.principal) {
      __builtin_trap();
    }
    return 0;
  }
  if (merged.groups.size() != merged.memberships.size()) {
    __builtin_trap();
  }
  for (size_t i = 0; i < merged.groups.size(); ++i) {
    CheckRecord(merged.groups[i]);
    CheckRecord(merged.memberships[i]);
  }
  return 0;
}
