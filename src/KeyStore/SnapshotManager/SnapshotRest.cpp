#include "KeyStore/SnapshotManager/SnapshotRest.h"

#include <ostream>
#include <utility>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "KeyStore/SnapshotManager/RestfulServiceHelper.h"

namespace {

constexpr unsigned int kIndent = 4;
constexpr uint64_t kNanosecondsPerSecond = 1000000000;

// Boost's conversion to an unsigned type takes "-1" and wraps it to the
// largest value: only plain decimal digits are numbers here.
bool ToUInt32(const std::string& text, uint32_t* value) {
  if (text.empty() || text.front() == '-' || text.front() == '+') {
    return false;
  }
  try {
    *value = boost::lexical_cast<uint32_t>(text);
    return true;
  } catch (const boost::bad_lexical_cast&) {
    return false;
  }
}

Poco::JSON::Object::Ptr SnapshotInfoToJson(const SnapshotInfo& info) {
  Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
  object->set("creationTime", info.creationTime / kNanosecondsPerSecond);
  object->set("id", info.id);
  object->set("name", info.label);
  object->set("status", SnapshotStateToString(info.state));
  return object;
}

Poco::JSON::Array SnapshotListToJson(const SnapshotList& list) {
  Poco::JSON::Array array;
  for (const SnapshotInfo& info : list) {
    array.add(SnapshotInfoToJson(info));
  }
  return array;
}

Poco::JSON::Object::Ptr SnapshotScheduleToJson(const SnapshotSchedule& schedule) {
  Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
  object->set("interval", schedule.interval.ToString());
  object->set("label", schedule.label);
  object->set("retention", schedule.retention);
  object->set("start", schedule.start);
  return object;
}

SnapshotSchedule ScheduleFromParameters(const HttpParameters& parameters) {
  SnapshotSchedule schedule;
  schedule.label = GetParameterValue(parameters, "name", true);
  SnapshotSchedulesValidator::ValidateLabel(schedule.label);
  const std::string start = GetParameterValue(parameters, "start", false);
  schedule.start = start.empty() ? GetSystemTimeSeconds() : SnapshotSchedule::StartTimeToSeconds(start, true);
  schedule.interval = SnapshotScheduleInterval::Parse(GetParameterValue(parameters, "interval", true));
  SnapshotSchedulesValidator::ValidateInterval(schedule.interval);
  schedule.retention = SnapshotRest::GetScheduleRetentionChecked(parameters);
  return schedule;
}

}  // namespace

std::string SnapshotStateToString(uint8_t state) {
  static const std::vector<std::string> texts = {"invalid", "valid", "deleting", "deleted"};
  return state < texts.size() ? texts[state] : std::string("unknown");
}

uint32_t ParseSnapshotId(const std::string& text) {
  uint32_t id = 0;
  if (!ToUInt32(text, &id)) {
    ORVIK_THROW(InvalidArgumentException(
        (boost::format("Snapshot ID '%s' is invalid, expected a positive integer") % text).str()));
  }
  return id;
}

SnapshotRest::SnapshotRest(SnapshotEntryPoint entryPoint) : entryPoint_(std::move(entryPoint)) {}

SnapshotRest::~SnapshotRest() = default;

uint32_t SnapshotRest::GetScheduleRetentionChecked(const HttpParameters& parameters) {
  uint32_t retention = 0;
  if (!ToUInt32(GetParameterValue(parameters, "retention", true), &retention)) {
    ORVIK_THROW(InvalidArgumentException("Invalid 'retention' format!"));
  }
  SnapshotSchedulesValidator::ValidateRetention(retention);
  return retention;
}

void SnapshotRest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                           std::istream* in, std::ostream* out) {
  if (path == "list") {
    SnapshotListToJson(entryPoint_.ListSnapshots()).stringify(*out, kIndent);
  } else if (path == "schedule/list") {
    const AuthorizationParams credentials = RestfulServiceHelper::GetWorkspaceTokenAuthorization(parameters);
    Poco::JSON::Array array;
    for (const SnapshotSchedule& schedule : entryPoint_.ListSchedules(credentials)) {
      array.add(SnapshotScheduleToJson(schedule));
    }
    array.stringify(*out, kIndent);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

void SnapshotRest::HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                           std::istream* in, std::ostream* out) {
  if (path == "create") {
    const std::string name = GetParameterValue(parameters, "name", false);
    const AuthorizationParams credentials = RestfulServiceHelper::GetWorkspaceTokenAuthorization(parameters);
    const SnapshotList list = entryPoint_.CreateSnapshot(credentials, name);
    if (list.empty()) {
      // The manager puts the new snapshot last; with nothing there is
      // nothing to show as created.
      ORVIK_THROW(InvalidStateException("The snapshot manager returned no snapshots"), name);
    }
    SnapshotInfoToJson(list.back())->stringify(*out, kIndent);
  } else if (path == "delete") {
    const uint32_t id = ParseSnapshotId(GetParameterValue(parameters, "id", true));
    const AuthorizationParams credentials = RestfulServiceHelper::GetWorkspaceTokenAuthorization(parameters);
    entryPoint_.DeleteSnapshot(credentials, id);
  } else if (path == "schedule/start") {
    const SnapshotSchedule schedule = ScheduleFromParameters(parameters);
    const AuthorizationParams credentials = RestfulServiceHelper::GetWorkspaceTokenAuthorization(parameters);
    entryPoint_.CreateSchedule(credentials, schedule);
    SnapshotScheduleToJson(schedule)->stringify(*out, kIndent);
  } else if (path == "schedule/delete") {
    const std::string name = GetParameterValue(parameters, "name", true);
    const AuthorizationParams credentials = RestfulServiceHelper::GetWorkspaceTokenAuthorization(parameters);
    entryPoint_.DeleteSchedule(credentials, name);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}
