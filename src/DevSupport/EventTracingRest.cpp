#include "DevSupport/EventTracingRest.h"

#include <cstdint>
#include <vector>

#include <boost/lexical_cast.hpp>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Utils/TextUtils.h"
#include "DevSupport/Internal/RestReply.h"

EventTracingRest::EventTracingRest() = default;

EventTracingRest::~EventTracingRest() = default;

void EventTracingRest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                               std::istream* in, std::ostream* out) {
  if (path == "status") {
    GetStatus(parameters, out);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

void EventTracingRest::HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                               std::istream* in, std::ostream* out) {
  if (path == "on") {
    StartTracing(parameters, out);
  } else if (path == "off") {
    StopTracing(parameters, out);
  } else if (path == "configure") {
    Configure(parameters, out);
  } else if (path == "dump") {
    DumpTracing(parameters, out);
  } else if (path == "clear") {
    ClearTracing(parameters, out);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

void EventTracingRest::GetStatus(const HttpParameters& /*parameters*/, std::ostream* out) {
  const TracerStatus status = EventTracerManager::Instance().GetStatus();
  Poco::JSON::Array::Ptr active = new Poco::JSON::Array();
  Poco::JSON::Array::Ptr inactive = new Poco::JSON::Array();
  for (const EventTracer& tracer : status.tracers) {
    (tracer.IsTracing() ? active : inactive)->add(tracer.GetName());
  }
  Poco::JSON::Object object;
  object.set("activeTracers", active);
  object.set("enabled", status.enabled);
  object.set("inactiveTracers", inactive);
  object.set("maxEvents", status.maxEventsPerTracer);
  DevSupportInternal::WriteJson(out, object, true);
}

void EventTracingRest::StartTracing(const HttpParameters& parameters, std::ostream* /*out*/) {
  EventTracerManager& manager = EventTracerManager::Instance();
  manager.Enable();
  const std::string* tracers = DevSupportInternal::FindExactParameter(parameters, "tracers");
  if (tracers == nullptr) {
    return;
  }
  if (*tracers == "all") {
    manager.StartAllTracers();
    return;
  }
  std::vector<std::string> names = SplitByDelimiter(*tracers, ',');
  // A final comma ends the list; it does not name an empty tracer.
  if (!tracers->empty() && tracers->back() == ',' && !names.empty() && names.back().empty()) {
    names.pop_back();
  }
  for (const std::string& name : names) {
    manager.StartTracer(Trim(name));
  }
}

void EventTracingRest::StopTracing(const HttpParameters& /*parameters*/, std::ostream* /*out*/) {
  EventTracerManager::Instance().Disable();
}

void EventTracingRest::Configure(const HttpParameters& parameters, std::ostream* /*out*/) {
  const std::string* maxEvents = DevSupportInternal::FindExactParameter(parameters, "maxEvents");
  if (maxEvents == nullptr) {
    return;
  }
  EventTracerManager::Instance().SetMaxEventsPerTracer(boost::lexical_cast<uint64_t>(*maxEvents));
}

void EventTracingRest::DumpTracing(const HttpParameters& parameters, std::ostream* /*out*/) {
  const std::string* filename = DevSupportInternal::FindExactParameter(parameters, "filename");
  if (filename == nullptr) {
    ORVIK_THROW(InvalidArgumentException("No filename specified to dump the traces in."));
  }
  const std::string* tracers = DevSupportInternal::FindExactParameter(parameters, "tracers");
  if (tracers == nullptr) {
    ORVIK_THROW(InvalidArgumentException("No tracers to dump."));
  }
  EventTracerManager::DumpTraceEvents(*tracers, *filename);
}

void EventTracingRest::ClearTracing(const HttpParameters& /*parameters*/, std::ostream* /*out*/) {
  EventTracerManager::Instance().ClearAll();
}
