// What an event tracer recorded, for the tests of components that trace.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "Common/Profile/EventTracer.h"

namespace MetadataTest {

/// The text of each event the tracer holds, after its time stamp; the
/// events are taken out of the tracer.
inline std::vector<std::string> TraceEvents(EventTracer& tracer) {
  std::ostringstream out;
  tracer.Dump(out);
  std::vector<std::string> events;
  std::istringstream lines(out.str());
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find(" (UTC) (");
    if (at == std::string::npos) {
      continue;
    }
    const auto comma = line.find(", ", at);
    events.push_back(line.substr(comma + 2, line.size() - comma - 3));
  }
  return events;
}

}  // namespace MetadataTest
