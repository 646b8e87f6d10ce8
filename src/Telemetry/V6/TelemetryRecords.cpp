#include "Telemetry/V6/TelemetryRecords.h"

#include "Common/Tuple/TupleElement.h"

namespace V6 {

TelemetryRecords& TelemetryRecords::Add(const std::string& name, std::string&& value) {
  Tuple tuple;
  tuple.Append(TupleElement(value));
  records_.insert_or_assign(name, std::move(tuple));
  return *this;
}

TelemetryRecords& TelemetryRecords::Add(const std::string& name, const std::string& value) {
  Tuple tuple;
  tuple.Append(TupleElement(value));
  records_.insert_or_assign(name, std::move(tuple));
  return *this;
}

TelemetryRecords& TelemetryRecords::AddTuple(const std::string& name, Tuple value) {
  records_.insert_or_assign(name, std::move(value));
  return *this;
}

}  // namespace V6
