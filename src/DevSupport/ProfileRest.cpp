#include "DevSupport/ProfileRest.h"

#include <cstdint>
#include <limits>
#include <sstream>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "Common/Profile/Profiler.h"
#include "DevSupport/Internal/RestReply.h"

namespace {

// Every registered profiler, by name; the snapshot is taken under the
// registry's mutex.
ProfilerRegistry::ProfilerMap AllProfilers() { return ProfilerRegistry::Instance().FindMatching(".*"); }

void WriteInfo(std::ostream* out) {
  const bool enabled = IsProfilingEnabled();
  Poco::JSON::Object object;
  object.set("enabled", enabled);
  object.set("profilersCount",
             enabled ? static_cast<uint64_t>(AllProfilers().size()) : std::numeric_limits<uint64_t>::max());
  DevSupportInternal::WriteJson(out, object, true);
}

void WriteProfilers(const HttpParameters& parameters, std::ostream* out) {
  Poco::JSON::Object object;
  if (IsProfilingEnabled()) {
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
    if (FindQueryParameter(parameters, "json") != parameters.end()) {
      for (const auto& [name, profiler] : AllProfilers()) {
        // The statistics keep this order, not the name order of other objects.
        Poco::JSON::Object::Ptr entry = new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
        entry->set("name", name);
        entry->set("count", profiler->GetCount());
        entry->set("avg", profiler->GetAverage());
        entry->set("min", profiler->GetMin());
        entry->set("max", profiler->GetMax());
        entry->set("sd", profiler->GetStdDev());
        array->add(entry);
      }
      object.set("profilers", array);
    } else {
      std::ostringstream report;
      WriteProfilerReport(report, ProfilerRegistry::Instance());
      std::istringstream lines(report.str());
      std::string line;
      while (std::getline(lines, line)) {
        array->add(line);
      }
      object.set("text", array);
    }
  }
  DevSupportInternal::WriteJson(out, object, false);
}

}  // namespace

ProfileRest::ProfileRest() = default;

ProfileRest::~ProfileRest() = default;

void ProfileRest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                          std::istream* in, std::ostream* out) {
  if (path == "info") {
    WriteInfo(out);
  } else if (path == "profilers") {
    WriteProfilers(parameters, out);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

void ProfileRest::HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                          std::istream* in, std::ostream* out) {
  if (path == "enable") {
    SetProfilingEnabled(true);
  } else if (path == "disable") {
    SetProfilingEnabled(false);
  } else if (path == "reset" && IsProfilingEnabled()) {
    ProfilerRegistry::Instance().ResetAll();
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}
