#include "KeyStore/SnapshotManager/SnapshotScheduleKeys.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"

namespace {

[[noreturn]] void ThrowDamaged(const ConstTuple& value) {
  ORVIK_THROW(InvalidArgumentException("Damaged snapshot schedule record"), value.IsValid() ? value.ToString() : "");
}

}  // namespace

Tuple EncodeSchedule(const SnapshotSchedule& schedule) {
  Tuple interval;
  interval.Append(TupleElement(schedule.interval.months)).Append(TupleElement(schedule.interval.minutes));
  Tuple value;
  value.Append(TupleElement(schedule.label))
      .Append(TupleElement(schedule.start))
      .Append(TupleElement(ConstTuple(interval)))
      .Append(TupleElement(schedule.retention));
  return value;
}

SnapshotSchedule DecodeSchedule(const ConstTuple& value) {
  // Schedules reach the store from every client of the kelsum: the bytes are
  // checked before any element is read from them.
  if (!value.IsValid() || value.Size() < 4) {
    ThrowDamaged(value);
  }
  SnapshotSchedule schedule;
  schedule.label = ReadScheduleLabel(value);
  schedule.start = value.Get(1).GetUInt64();
  const TupleElement intervalElement = value.Get(2);
  if (intervalElement.GetType() != TupleElementType::Tuple) {
    ThrowDamaged(value);
  }
  const ConstTuple interval(intervalElement.GetMemRange());
  if (!interval.IsValid() || interval.Size() < 2) {
    ThrowDamaged(value);
  }
  schedule.interval =
      SnapshotScheduleInterval::FromMonthsAndMinutes(interval.Get(0).GetUInt32(), interval.Get(1).GetUInt32());
  schedule.retention = value.Get(3).GetUInt32();
  return schedule;
}

std::string ReadScheduleLabel(const ConstTuple& value) {
  if (!value.IsValid() || value.DataSize() == 0) {
    return std::string();
  }
  const TupleElement label = value.Get(0);
  return label.GetType() == TupleElementType::String ? label.TextAsString() : std::string();
}
