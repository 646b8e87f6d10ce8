#include "KeyStore/SnapshotService/SnapshotMessages.h"

#include "Common/Buffers/MemRange.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "SnapshotRequest.pb.h"

namespace SnapshotMessages {

SnapshotRequestMsg* SetRequest(RequestMessage& request, Operation operation) {
  SnapshotRequestMsg* body = request.Envelope().MutableExtension(snapshot_request);
  body->set_type(static_cast<RequestType>(operation));
  return body;
}

SnapshotList ToSnapshotList(const ResponseMessage& response) {
  const SnapshotResponseMsg& body = response.Envelope().GetExtension(snapshot_response);
  SnapshotList list;
  list.reserve(static_cast<size_t>(body.snapshots_size()));
  for (const SnapshotMsg& record : body.snapshots()) {
    SnapshotInfo info;
    info.id = record.id();
    info.state = static_cast<uint8_t>(record.state() & 0xFF);
    info.label = record.label();
    info.creationTime = record.creationtime();
    const std::string& version = record.version();
    info.version = VersionVector::Deserialize(MemRange(version.data(), version.size()));
    list.push_back(std::move(info));
  }
  return list;
}

}  // namespace SnapshotMessages
