#include "DevSupport/DebugRest.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/lexical_cast.hpp>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "DevSupport/DebugPointManager.h"
#include "DevSupport/Internal/RestReply.h"

namespace {

Poco::JSON::Array::Ptr ToArray(const std::vector<std::string>& names) {
  Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
  for (const std::string& name : names) {
    array->add(name);
  }
  return array;
}

void WriteList(std::ostream* out, const std::string& key, const std::vector<std::string>& names) {
  Poco::JSON::Object object;
  object.set(key, ToArray(names));
  DevSupportInternal::WriteJson(out, object, true);
}

}  // namespace

std::shared_ptr<DebugRest> DebugRest::Create() {
  if (!DebugPointManager::IsEnabled()) {
    return nullptr;
  }
  return std::make_shared<DebugRest>();
}

DebugRest::DebugRest() : DebugRest(DebugPointManager::Instance().GetControl()) {}

DebugRest::DebugRest(std::shared_ptr<DebugPointControl> control) : control_(std::move(control)) {}

DebugRest::~DebugRest() = default;

void DebugRest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                        std::istream* in, std::ostream* out) {
  if (path == "info") {
    Poco::JSON::Object object;
    object.set("enabled", control_->IsEnabled());
    object.set("debugPointsCount", control_->GetPointsCount());
    object.set("debugActionsCount", control_->GetActionsCount());
    object.set("debugEventsCount", control_->GetEventsCount());
    object.set("debugConditonsCount", control_->GetConditionsCount());
    DevSupportInternal::WriteJson(out, object, true);
  } else if (path == "points") {
    WriteList(out, "debugPoints", control_->ListPoints());
  } else if (path == "actions") {
    WriteList(out, "actions", control_->ListActions());
  } else if (path == "events") {
    WriteList(out, "events", control_->ListEvents());
  } else if (path == "conditions") {
    WriteList(out, "conditions", control_->ListConditions());
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

void DebugRest::HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                        std::istream* in, std::ostream* out) {
  if (path == "arm") {
    Arm(parameters);
  } else if (path == "disarm") {
    Disarm(parameters);
  } else if (path == "trigger") {
    Trigger(parameters);
  } else if (path == "set") {
    SetCondition(parameters);
  } else if (path == "reset") {
    ResetCondition(parameters);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

void DebugRest::Arm(const HttpParameters& parameters) {
  std::string point;
  std::string action;
  int32_t times = 0;
  int32_t step = 1;
  for (const auto& [name, value] : parameters) {
    if (name == "point") {
      point = value;
    } else if (name == "action") {
      action = value;
    } else if (name == "times") {
      times = boost::lexical_cast<int32_t>(value);
    } else if (name == "step") {
      step = boost::lexical_cast<int32_t>(value);
    }
  }
  if (step == 0) {
    ORVIK_THROW(InvalidArgumentException("step cannot be 0"), point, action, times, step);
  }
  if (point.empty() || action.empty()) {
    ORVIK_THROW(InvalidArgumentException("debug/arm requires both 'point' and 'action' parameters"), point, action,
                times, step);
  }
  control_->Arm(point, action, times, step);
}

void DebugRest::Disarm(const HttpParameters& parameters) {
  const std::string* point = DevSupportInternal::FindExactParameter(parameters, "point");
  if (point == nullptr) {
    ORVIK_THROW(InvalidArgumentException("disarm requires a 'point' parameter"), std::string());
  }
  control_->Disarm(*point);
}

void DebugRest::Trigger(const HttpParameters& parameters) {
  const std::string* found = DevSupportInternal::FindExactParameter(parameters, "event");
  const std::string event = found == nullptr ? std::string() : *found;
  if (event.empty() || !control_->FireEvent(event)) {
    ORVIK_THROW(InvalidArgumentException("fire requires an 'event' name of an existing event"), event);
  }
}

void DebugRest::SetCondition(const HttpParameters& parameters) {
  const std::string* condition = DevSupportInternal::FindExactParameter(parameters, "condition");
  if (condition == nullptr) {
    ORVIK_THROW(InvalidArgumentException("set requires a 'condition' parameter"));
  }
  std::optional<int32_t> occurrences;
  if (const std::string* count = DevSupportInternal::FindExactParameter(parameters, "timesToOccur")) {
    occurrences = boost::lexical_cast<int32_t>(*count);
  }
  control_->SetCondition(*condition, occurrences);
}

void DebugRest::ResetCondition(const HttpParameters& parameters) {
  const std::string* condition = DevSupportInternal::FindExactParameter(parameters, "condition");
  if (condition == nullptr) {
    ORVIK_THROW(InvalidArgumentException("reset requires a 'condition' parameter"));
  }
  control_->ResetCondition(*condition);
}
