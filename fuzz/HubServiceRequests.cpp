// fuzz-links: KeyStoreService
// fuzz-sources: tests/hub/HubRequestChecks.cpp
// fuzz-protos: src/Node/AtomicCounter.proto
// Feeds outside bytes to the hub's reading of what callers send its
// key-store and counter services: a request envelope parsed with its
// extensions 101 and 103, then the checks each service makes before its
// store walks the request (every time, key, value, bound and counter name).
// A malformed request may only be refused as the caller's fault
// (InvalidArgumentException); what the checks pass must read again without a
// failure, as the service then reads it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "AtomicCounter.pb.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FuzzCheck.h"
#include "HubRequestChecks.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "StoreRequestV3.pb.h"

namespace {

void ReadKeyStoreRequest(const V3::KeyStoreRequestMsg& body) {
  try {
    TestHub::CheckKeyStoreRequest(body);
  } catch (const ExceptionWrapper<InvalidArgumentException>&) {
    return;
  }
  // Passed: the service's own reads of the same parts do not fail.
  switch (body.type()) {
    case V3::FETCH_UPDATES_REQUEST: {
      const VersionVector start = TestHub::RequestTime(body.fetch_updates().start_time(), "start time");
      const VersionVector end = TestHub::RequestTime(body.fetch_updates().end_time(), "end time");
      Check(start.Size() * Version::GetSerializedSize() + 8 <= body.fetch_updates().start_time().size());
      Check(end.Size() * Version::GetSerializedSize() + 8 <= body.fetch_updates().end_time().size());
      break;
    }
    case V3::APPLY_RANGES_REQUEST:
      for (const V3::KeyValuePairMsg& pair : body.apply_ranges().pairs()) {
        Check(TestHub::RequestTuple(pair.key(), "key").DataSize() == pair.key().size());
      }
      static_cast<void>(TestHub::RequestTime(body.apply_ranges().sync_time(), "sync time"));
      break;
    default:
      break;
  }
}

void ReadCounterRequest(const CounterRequestMsg& counter) {
  try {
    TestHub::CheckCounterRequest(counter);
  } catch (const ExceptionWrapper<InvalidArgumentException>&) {
    return;
  }
  Check(counter.has_type() && counter.name().size() <= TestHub::kMaxCounterNameBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ServiceBaseProto::RequestMsg envelope;
  if (!envelope.ParsePartialFromArray(data, static_cast<int>(size))) {
    return 0;
  }
  if (envelope.HasExtension(V3::key_store_request)) {
    ReadKeyStoreRequest(envelope.GetExtension(V3::key_store_request));
  }
  if (envelope.HasExtension(counter_request)) {
    ReadCounterRequest(envelope.GetExtension(counter_request));
  }
  return 0;
}
