// fuzz-links: SnapshotManager
// Feeds outside input to the snapshot schedules: stored schedule values
// (written by any client of the kelsum and synchronised here), the interval
// and start-time texts of the local REST API, and the due-time arithmetic
// over any start, interval and time. A value's label reads without a
// throw; the value is either refused with InvalidArgumentException or
// decodes to a schedule of that label that encodes back to a value decoding
// to the same schedule; a defined interval's text parses back to it; a due
// time lies between the start and the time asked about.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "Common/Exceptions.h"
#include "KeyStore/SnapshotManager/SnapshotSchedule.h"
#include "KeyStore/SnapshotManager/SnapshotScheduleKeys.h"
#include "FuzzCheck.h"

namespace {

template <typename T>
T Read(const uint8_t* data) {
  T value;
  std::memcpy(&value, data, sizeof(value));
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy, so that an overread past the input is caught.
  const std::string owned(reinterpret_cast<const char*>(data), size);

  // The label of any value can be read without a throw, and is the decoded
  // schedule's wherever one decodes.
  const std::string label = ReadScheduleLabel(ConstTuple(owned.data(), owned.size()));
  try {
    const SnapshotSchedule decoded = DecodeSchedule(ConstTuple(owned.data(), owned.size()));
    Check(decoded.label == label);
    const Tuple encoded = EncodeSchedule(decoded);
    Check(DecodeSchedule(encoded) == decoded);
  } catch (const InvalidArgumentException&) {
  }

  try {
    const SnapshotScheduleInterval interval = SnapshotScheduleInterval::Parse(owned);
    if (interval.type != SnapshotScheduleInterval::Type::Undefined) {
      Check(SnapshotScheduleInterval::Parse(interval.ToString()) == interval);
    }
  } catch (const InvalidArgumentException&) {
  }

  try {
    SnapshotSchedule::StartTimeToSeconds(owned, false);
  } catch (const std::exception&) {
  }

  if (size >= 24) {
    SnapshotSchedule schedule;
    schedule.start = Read<uint64_t>(data);
    const uint64_t now = Read<uint64_t>(data + 8);
    schedule.interval = SnapshotScheduleInterval::FromMonthsAndMinutes(data[16] & 1 ? Read<uint32_t>(data + 17) : 0,
                                                                       data[16] & 1 ? 0 : Read<uint32_t>(data + 17));
    schedule.retention = static_cast<uint32_t>(data[21]) | (static_cast<uint32_t>(data[22]) << 8);
    const uint64_t due = SnapshotSchedule::GetLastDueTime(schedule, now);
    Check(due >= schedule.start);
    Check(due <= (now > schedule.start ? now : schedule.start));
    const auto window = SnapshotSchedule::GetRetentionWindow(schedule, now);
    Check(window.first <= due);
    SnapshotSchedule::GetRetentionSpan(schedule, due);
  }
  return 0;
}
