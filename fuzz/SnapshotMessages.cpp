// fuzz-links: SnapshotService
// Feeds outside bytes to the client's reading of the hub's snapshot
// answers: an answer envelope parsed with its extension 102 and turned into
// a snapshot list, and a snapshot request as the hub's side would parse it.
// A malformed answer may only end in one of the system's exceptions, which
// fails the one call it answers; never in a crash or an overread.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "KeyStore/SnapshotService/SnapshotMessages.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "SnapshotRequest.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SnapshotRequestMsg request;
  if (request.ParsePartialFromArray(data, static_cast<int>(size))) {
    (void)request.IsInitialized();
    (void)RequestType_Name(request.type());
    (void)request.SerializePartialAsString();
  }
  ResponseMessage response;
  if (!response.Envelope().ParsePartialFromArray(data, static_cast<int>(size))) {
    return 0;
  }
  size_t total = 0;
  try {
    for (const SnapshotInfo& info : SnapshotMessages::ToSnapshotList(response)) {
      total += info.label.size() + info.version.Size();
    }
  } catch (const std::exception&) {
  }
  return total == SIZE_MAX ? 1 : 0;
}
