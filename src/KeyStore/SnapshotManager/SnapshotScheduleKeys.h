// The stored form of snapshot schedules in the kelsum's metadata key store:
// one pair per schedule, keyed (5, 3, schedule id) in the snapshot
// bookkeeping key space 5 (beside the snapshot records under (5, 1, id));
// the keys are MakeScheduleKey and MakeSchedulesRange of
// MetaStore/Common/SnapshotKeys.h, the values are encoded here. Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/SnapshotManager/SnapshotSchedule.h"

/// (label, start as 8-byte integer, (months, minutes) as a nested tuple of
/// 4-byte integers, retention as 4-byte integer). The interval's type is not
/// stored: DecodeSchedule derives it again.
Tuple EncodeSchedule(const SnapshotSchedule& schedule);

/// The schedule of a stored value. A value that is not a well-formed tuple
/// of that shape throws InvalidArgumentException "Damaged snapshot schedule
/// record" (with the value's text); an element of another kind reads as
/// empty or 0.
SnapshotSchedule DecodeSchedule(const ConstTuple& value);

/// The label of a stored value as far as it can be read, damaged or not:
/// the first element of a well-formed tuple when it is a string, else empty;
/// DecodeSchedule's label wherever that decodes. Never throws, so that a
/// damaged schedule can still be found, reported and deleted by its label.
std::string ReadScheduleLabel(const ConstTuple& value);
