// The client's side of the snapshot service's messages: filling the
// snapshot part (extension 102) of a request and reading the snapshot list
// out of an answer. The generated messages stay in SnapshotRequest.pb.h,
// which only the sources of this area and its tests include.
#pragma once

#include <cstdint>

#include "MetaStore/Interface/SnapshotRecords.h"

class RequestMessage;
class ResponseMessage;
class SnapshotRequestMsg;

namespace SnapshotMessages {

/// The operations of the service, as the wire numbers them.
enum class Operation : int {
  kCreate = 1,
  kDelete = 2,
  kList = 3,
};

/// The snapshot part of `request`, created empty on first access, with
/// `type` set to `operation`. Points into the request.
SnapshotRequestMsg* SetRequest(RequestMessage& request, Operation operation);

/// The snapshot list that the answer carries, in the answer's order; an
/// answer without a snapshot part is an empty list. Records get the low 8
/// bits of their state and a nil scheduleId. The bytes come from the hub: a
/// version shorter than 8 bytes throws std::bad_cast (wrapped), one that
/// announces more entries than it holds SerializationException "Unable to
/// deserialize Version"; nothing is returned then.
SnapshotList ToSnapshotList(const ResponseMessage& response);

}  // namespace SnapshotMessages
