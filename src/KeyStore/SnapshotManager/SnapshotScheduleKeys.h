// The stored form of snapshot schedules in the kelsum's metadata key store:
// one pair per schedule, keyed (5, 3, schedule id) in the snapshot
// bookkeeping key space 5 (beside the snapshot records under (5, 1, id)).
// Pure functions; any thread.
#pragma once

#include <cstdint>

#include <boost/uuid/uuid.hpp>

#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/TupleRange.h"
#include "KeyStore/SnapshotManager/SnapshotSchedule.h"

namespace SnapshotScheduleKeys {

/// The bookkeeping key space and the part of it that holds schedules.
inline constexpr uint8_t kSnapshotKeySpace = 5;
inline constexpr uint8_t kSchedulesPart = 3;

}  // namespace SnapshotScheduleKeys

/// (5 as 1-byte integer, 3 as 1-byte integer, the id as UUID).
Tuple MakeScheduleKey(const boost::uuids::uuid& scheduleId);

/// (5, 3, "__min__") to (5, 3, "__max__"): every schedule and nothing else.
TupleRange MakeSchedulesRange();

/// (label, start as 8-byte integer, (months, minutes) as a nested tuple of
/// 4-byte integers, retention as 4-byte integer). The interval's type is not
/// stored: DecodeSchedule derives it again.
Tuple EncodeSchedule(const SnapshotSchedule& schedule);

/// The schedule of a stored value. A value that is not a well-formed tuple
/// of that shape throws InvalidArgumentException "Damaged snapshot schedule
/// record" (with the value's text); an element of another kind reads as
/// empty or 0.
SnapshotSchedule DecodeSchedule(const ConstTuple& value);
