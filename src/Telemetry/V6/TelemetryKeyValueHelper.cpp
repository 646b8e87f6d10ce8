#include "Telemetry/V6/TelemetryKeyValueHelper.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"

namespace V6 {

Tuple TelemetryKeyValueHelper::MakeKey(NodeId node, const std::string& name) {
  const TupleElement type(kTelemetryKeyType);
  const TupleElement nodeElement(static_cast<uint32_t>(node));
  const TupleElement nameElement(name);
  const uint64_t typeSize = type.GetSerializedSize();
  const uint64_t nodeSize = nodeElement.GetSerializedSize();
  const uint64_t total = typeSize + nodeSize + nameElement.GetSerializedSize();

  Tuple key;
  key.Reserve(total);
  key.SetSize(total);
  char* data = key.GetBuffer().Data();
  nameElement.Encode(TupleElementProto::At(data + typeSize + nodeSize));
  nodeElement.Encode(TupleElementProto::At(data + typeSize));
  type.Encode(TupleElementProto::At(data));
  return key;
}

std::string TelemetryKeyValueHelper::GetMetricName(const ConstTuple& key) {
  if (key.Size() < 3) {
    ORVIK_THROW(AssertionFailedException());
  }
  const TupleElement element = key.Get(2);
  if (element.GetType() != TupleElementType::String) {
    ORVIK_THROW(AssertionFailedException());
  }
  const MemRange bytes = element.GetMemRange();
  return bytes.Size() == 0 ? std::string() : std::string(bytes.Data(), bytes.Size());
}

NodeId TelemetryKeyValueHelper::GetNodeId(const ConstTuple& key) {
  if (key.Size() < 2) {
    ORVIK_THROW(AssertionFailedException());
  }
  const TupleElement element = key.Get(1);
  if (element.GetType() != TupleElementType::UInt32) {
    ORVIK_THROW(AssertionFailedException());
  }
  return element.GetUInt32();
}

}  // namespace V6
