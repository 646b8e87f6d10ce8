// The checks of what callers send the hub's key-store and counter services:
// outside input, refused as the caller's fault (InvalidArgumentException,
// which the services answer INVALID_ARGUMENT) with the reason, before a
// store walks it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "Common/Kelsum/VersionVector.h"
#include "Common/Tuple/ConstTuple.h"

namespace V3 {
class KeyStoreRequestMsg;
}
class CounterRequestMsg;
class RequestMessage;
class ResponseMessage;

namespace TestHub {

/// The longest counter name the counter service keeps: a name is part of
/// its key in the hub's state, whose keys have a bounded size.
inline constexpr size_t kMaxCounterNameBytes = 1024;

/// The version vector of a request's time (`what` names it in the refusal).
VersionVector RequestTime(const std::string& bytes, const char* what);

/// A tuple of a request, checked whole (`what` names it in the refusal).
ConstTuple RequestTuple(const std::string& bytes, const char* what);

/// Checks every time, key and bound of the part of `body` that its type
/// names (values are bytes as written, not checked); refuses a body without
/// a type.
void CheckKeyStoreRequest(const V3::KeyStoreRequestMsg& body);

/// Checks a counter request's type and name.
void CheckCounterRequest(const CounterRequestMsg& counter);

/// The answer that refuses a change `request` for its epoch, with the
/// epoch check's text.
std::unique_ptr<ResponseMessage> EpochRefusal(const RequestMessage& request, const std::string& refusal);

}  // namespace TestHub
