// fuzz-links: KeyRangeLocking
// Feeds outside bytes to the client's reading of the hub's key-range locking
// answers: an answer envelope parsed with its extension 106 and read as a
// lock answer and as a list of locked ranges, and a request as the hub's
// side would parse it. A malformed answer may only fail its parse; never a
// crash or an overread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "KeyRangeLocking.pb.h"
#include "KeyRangeLocking/KeyRangeLockingProxy.h"
#include "Service/ServiceBase/ServiceMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KeyRangeLockingRequestMsg request;
  if (request.ParsePartialFromArray(data, static_cast<int>(size))) {
    (void)request.IsInitialized();
    (void)KeyRangeLockingRequestType_Name(request.type());
    (void)request.SerializePartialAsString();
  }
  ResponseMessage response;
  if (!response.Envelope().ParsePartialFromArray(data, static_cast<int>(size))) {
    return 0;
  }
  size_t total = KeyRangeLocking::LockResultOf(response).granted ? 1 : 0;
  for (const KeyRangeLocking::LockRangeParams& range : KeyRangeLocking::LockedRangesOf(response)) {
    if (range.lockType > KeyRangeLocking::LockType::Exclusive || range.retentionTime != 60) {
      __builtin_trap();
    }
    total += range.start.Size() + range.end.Size();
  }
  return total == SIZE_MAX ? 1 : 0;
}
