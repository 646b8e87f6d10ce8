/*
 * Decodes the times, keys and bounds of incoming requests only to see whether they decode, and
 * throws at the first that does not. CheckKeyStoreRequest picks the fields by request type and
 * drops what RequestTime and RequestTuple return; a caller that needs the value can use those two
 * directly. EpochRefusal stands apart: it throws nothing and builds an answer.
 */
#include "HubRequestChecks.h"

#include <cstdint>
#include <exception>

#include "AtomicCounter.pb.h"
#include "Common/Buffers/MemRange.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "StoreRequestV3.pb.h"

namespace TestHub {

namespace {

// The keys only: the store walks them, while a value is kept as the bytes
// the client wrote, which the key stack's formats allow to be bare bytes.
void CheckPairs(const google::protobuf::RepeatedPtrField<V3::KeyValuePairMsg>& pairs) {
  // An empty list passes; the first bad key ends the check.
  for (const V3::KeyValuePairMsg& pair : pairs) {
    RequestTuple(pair.key(), "key");
  }
}

}  // namespace

VersionVector RequestTime(const std::string& bytes, const char* what) {
  // The count comes first, eight bytes.
  if (bytes.size() < sizeof(uint64_t)) {
    // Tested ahead of the decoding so that the text can give the size: a 5-byte time is refused as
    // "5 bytes, no version count", and an unset one as 0 bytes.
    ORVIK_THROW(InvalidArgumentException(std::string("Malformed time: ") + what + ": " +
                                         std::to_string(bytes.size()) + " bytes, no version count"));
  }
  // Whatever standard exception the decoding throws is turned into InvalidArgumentException, so
  // bad bytes are answered as the caller's fault.
  try {
    return VersionVector::Deserialize(MemRange(bytes.data(), bytes.size()));
  } catch (const std::exception& e) {
    ORVIK_THROW(
        InvalidArgumentException(std::string("Malformed time: ") + what + ": " + GetOriginalExceptionMessage(e)));
  }
}

ConstTuple RequestTuple(const std::string& bytes, const char* what) {
  const ConstTuple tuple(bytes.data(), bytes.size());
  // Empty bytes get no exemption here, unlike in the principal service's TupleOf.
  if (!tuple.IsValid()) {
    ORVIK_THROW(InvalidArgumentException(std::string("Malformed tuple: ") + what));
  }
  return tuple;
}

void CheckKeyStoreRequest(const V3::KeyStoreRequestMsg& body) {
  if (!body.has_type()) {
    // An unknown type number parses as no type at all.
    ORVIK_THROW(InvalidArgumentException("Unsupported key-store request"));
  }
  // Only the part that belongs to the type is looked at; other parts in the same body go
  // unchecked. The first two types have nothing here to decode.
  switch (body.type()) {
    case V3::GET_SYNC_TIME_REQUEST:
    case V3::STORED_PROC_REQUEST:
      break;
    case V3::FETCH_UPDATES_REQUEST:
      RequestTime(body.fetch_updates().start_time(), "start time");
      RequestTime(body.fetch_updates().end_time(), "end time");
      for (const std::string& key : body.fetch_updates().optional_keys().keys()) {
        RequestTuple(key, "optional key");
      }
      break;
    case V3::APPLY_UPDATES_REQUEST:
      CheckPairs(body.apply_updates().pairs());
      RequestTime(body.apply_updates().update_time(), "update time");
      RequestTime(body.apply_updates().end_time(), "end time");
      break;
    case V3::FETCH_RANGES_REQUEST:
      for (const V3::KeyRangeMsg& range : body.fetch_ranges().ranges()) {
        // Each bound is checked by itself; the two are not compared.
        RequestTuple(range.start(), "range bound");
        RequestTuple(range.end(), "range bound");
      }
      break;
    case V3::APPLY_RANGES_REQUEST:
      CheckPairs(body.apply_ranges().pairs());
      RequestTime(body.apply_ranges().sync_time(), "sync time");
      break;
  }
}

void CheckCounterRequest(const CounterRequestMsg& counter) {
  if (!counter.has_type()) {
    // An unknown type number parses as no type at all.
    ORVIK_THROW(InvalidArgumentException("Unsupported counter request"));
  }
  // The size is in bytes, not characters: 1024 bytes pass and 1025 do not, so 600 two-byte
  // characters are too long. The kelsum prefix that CounterService puts in front is not counted.
  if (counter.name().size() > kMaxCounterNameBytes) {
    ORVIK_THROW(InvalidArgumentException("Counter name too long: " + std::to_string(counter.name().size()) +
                                         " bytes, at most " + std::to_string(kMaxCounterNameBytes)));
  }
}

// The answer is returned, not sent; sending it is left to the caller. Its own status sets it apart
// from the malformed requests above, which are thrown.
std::unique_ptr<ResponseMessage> EpochRefusal(const RequestMessage& request, const std::string& refusal) {
  auto refused = std::make_unique<ResponseMessage>(request);
  ServiceBaseProto::ResponseError* error = refused->Envelope().mutable_error();
  error->set_status(ServiceBaseProto::ResponseError::EPOCH_ERROR);
  error->set_message(refusal);
  return refused;
}

}  // namespace TestHub
