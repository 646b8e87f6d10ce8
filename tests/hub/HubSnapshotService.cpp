#include "HubSnapshotService.h"

#include <string>
#include <utility>

#include "Actors/ActorCall.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/Interface/SnapshotRecords.h"
#include "SnapshotRequest.pb.h"

namespace TestHub {

namespace {

std::string VersionBytes(const VersionVector& version) {
  MutableBuffer bytes;
  version.Serialize(&bytes);
  return std::string(bytes.GetRange().Data(), bytes.GetRange().Size());
}

}  // namespace

SnapshotService::SnapshotService(KeyStackVersion keyStackVersion, ActorRef manager)
    : ServiceBase(keyStackVersion, 100), manager_(std::move(manager)) {}

void SnapshotService::HandleRequest(std::unique_ptr<RequestMessage> request) {
  if (!request->Envelope().HasExtension(snapshot_request)) {
    ORVIK_THROW(InvalidArgumentException("Unsupported message type"));
  }
  // A copy: the request's body must not be read across the wait.
  const SnapshotRequestMsg body = request->Envelope().GetExtension(snapshot_request);
  if (!body.has_type()) {
    // An unknown type number parses as no type at all.
    ORVIK_THROW(InvalidArgumentException("Unsupported snapshot request"));
  }
  SnapshotList list;
  using Error = ServiceBaseProto::ResponseError;
  try {
    switch (body.type()) {
      case CREATE_SNAPSHOT_REQUEST:
        list = AwaitCall(*this, GetCurrentPriority(), manager_, &SnapshotManagerBase::CreateSnapshot, body.label());
        break;
      case DELETE_SNAPSHOT_REQUEST:
        list = AwaitCall(*this, GetCurrentPriority(), manager_, &SnapshotManagerBase::DeleteSnapshot,
                         body.snapshotid());
        break;
      case LIST_SNAPSHOTS_REQUEST:
        list = AwaitCall(*this, GetCurrentPriority(), manager_, &SnapshotManagerBase::ListSnapshots);
        break;
    }
  } catch (const InvalidArgumentException& e) {
    // A bad label.
    FailRequest(*request, Error::INVALID_ARGUMENT, GetOriginalExceptionMessage(e));
    return;
  } catch (const SnapshotDoesNotExistException& e) {
    FailRequest(*request, Error::INVALID_ARGUMENT, GetOriginalExceptionMessage(e));
    return;
  } catch (const InvalidStateException& e) {
    // Snapshots disabled.
    FailRequest(*request, Error::INVALID_STATE, GetOriginalExceptionMessage(e));
    return;
  } catch (const SnapshotException& e) {
    // A deletion already running.
    FailRequest(*request, Error::INVALID_STATE, GetOriginalExceptionMessage(e));
    return;
  } catch (const AuthorizationException& e) {
    // The protected snapshot. Not UNAUTHORIZED: that speaks of the client's
    // session, which is fine.
    FailRequest(*request, Error::INVALID_STATE, GetOriginalExceptionMessage(e));
    return;
  }
  auto response = std::make_unique<ResponseMessage>(*request);
  SnapshotResponseMsg* answer = response->Envelope().MutableExtension(snapshot_response);
  for (const SnapshotInfo& info : list) {
    SnapshotMsg* record = answer->add_snapshots();
    record->set_id(info.id);
    record->set_state(info.state);
    record->set_label(info.label);
    record->set_version(VersionBytes(info.version));
    record->set_creationtime(info.creationTime);
  }
  Reply(std::move(response), *request);
}

}  // namespace TestHub
