#include "ConfigManager/ConfigKeyValueHelper.h"

#include <array>
#include <cstddef>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"

namespace Config {

namespace {

constexpr uint8_t kMinEncryption = 1;
constexpr uint8_t kMaxEncryption = 5;

// Sizes first, then one buffer of exactly the total, then each element
// encoded at its offset: a key costs one allocation.
template <typename Elements>
Tuple EncodeTuple(const Elements& elements) {
  uint64_t total = 0;
  for (const TupleElement& element : elements) {
    total += element.GetSerializedSize();
  }
  Tuple tuple;
  if (total == 0) {
    return tuple;
  }
  tuple.Reserve(total);
  char* at = tuple.GetBuffer().Data();
  for (const TupleElement& element : elements) {
    element.Encode(TupleElementProto::At(at));
    at += element.GetSerializedSize();
  }
  tuple.SetSize(total);
  return tuple;
}

TupleElement TargetElement(const std::string& target) {
  return target == kSystemTarget ? TupleElement::Empty() : TupleElement(target);
}

// The prefix followed by __min__, and by __max__.
template <size_t N>
MutableBufferPair MakeRange(const std::array<TupleElement, N>& prefix) {
  std::array<TupleElement, N + 1> lower;
  std::array<TupleElement, N + 1> upper;
  for (size_t i = 0; i < N; ++i) {
    lower[i] = prefix[i];
    upper[i] = prefix[i];
  }
  lower[N] = TupleElement::Min();
  upper[N] = TupleElement::Max();
  Tuple first = EncodeTuple(lower);
  Tuple last = EncodeTuple(upper);
  return MutableBufferPair(std::move(first.GetBuffer()), std::move(last.GetBuffer()));
}

}  // namespace

uint8_t ConfigKeyValueHelper::SerializeEncryption(Encryption encryption) {
  const auto value = static_cast<uint8_t>(encryption);
  if (value < kMinEncryption || value > kMaxEncryption) {
    ORVIK_THROW(InternalErrorException("Invalid setting encryption " + std::to_string(unsigned{value})));
  }
  return value;
}

ConfigKeyValueHelper::Encryption ConfigKeyValueHelper::DeserializeEncryption(uint8_t byte) {
  if (byte < kMinEncryption || byte > kMaxEncryption) {
    ORVIK_THROW(InternalErrorException("Invalid config scope " + std::to_string(unsigned{byte})));
  }
  return static_cast<Encryption>(byte);
}

Tuple ConfigKeyValueHelper::MakeSettingKey(Encryption encryption, NodeId node, const std::string& target,
                                           const std::string& name) {
  const uint8_t kind = SerializeEncryption(encryption);
  const std::array<TupleElement, 5> elements = {TupleElement(kConfigKeyMarker), TupleElement(kind),
                                                TupleElement(node), TargetElement(target), TupleElement(name)};
  return EncodeTuple(elements);
}

ConfigKeyValueHelper::Encryption ConfigKeyValueHelper::GetEncryption(const ConstTuple& key) {
  return DeserializeEncryption(key.Get(1).GetUInt8());
}

NodeId ConfigKeyValueHelper::GetNodeId(const ConstTuple& key) { return key.Get(2).GetUInt32(); }

std::string ConfigKeyValueHelper::GetTarget(const ConstTuple& key) {
  const TupleElement target = key.Get(3);
  if (target.GetType() == TupleElementType::Empty) {
    return kSystemTarget;
  }
  return target.TextAsString();
}

std::string ConfigKeyValueHelper::GetName(const ConstTuple& key) { return key.Get(4).TextAsString(); }

MutableBufferPair ConfigKeyValueHelper::AllSettingsRange() {
  return MakeRange(std::array<TupleElement, 1>{TupleElement(kConfigKeyMarker)});
}

MutableBufferPair ConfigKeyValueHelper::EncryptionRange(Encryption encryption) {
  const uint8_t kind = SerializeEncryption(encryption);
  return MakeRange(std::array<TupleElement, 2>{TupleElement(kConfigKeyMarker), TupleElement(kind)});
}

MutableBufferPair ConfigKeyValueHelper::NodeRange(Encryption encryption, NodeId node) {
  const uint8_t kind = SerializeEncryption(encryption);
  return MakeRange(
      std::array<TupleElement, 3>{TupleElement(kConfigKeyMarker), TupleElement(kind), TupleElement(node)});
}

MutableBufferPair ConfigKeyValueHelper::TargetRange(Encryption encryption, NodeId node, const std::string& target) {
  const uint8_t kind = SerializeEncryption(encryption);
  return MakeRange(std::array<TupleElement, 4>{TupleElement(kConfigKeyMarker), TupleElement(kind),
                                               TupleElement(node), TargetElement(target)});
}

KeyRangeQuery ConfigKeyValueHelper::RangeQuery(const MutableBufferPair& range) {
  return KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId);
}

KeyRangeQuery ConfigKeyValueHelper::KeyQuery(const ConstTuple& key) {
  return KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId);
}

std::string ConfigKeyValueHelper::FormatSettingText(const std::string& fullName, bool mask, const Setting& setting) {
  return fullName + ": " + (mask ? std::string("<encrypted>") : setting.GetValueString());
}

Tuple ConfigKeyValueHelper::MakeStringListTuple(const std::vector<std::string>& texts) {
  std::vector<TupleElement> elements;
  elements.reserve(texts.size());
  for (const std::string& text : texts) {
    elements.emplace_back(text);
  }
  return EncodeTuple(elements);
}

Tuple ConfigKeyValueHelper::MakeStringListTuple(std::initializer_list<std::string> texts) {
  std::vector<TupleElement> elements;
  elements.reserve(texts.size());
  for (const std::string& text : texts) {
    elements.emplace_back(text);
  }
  return EncodeTuple(elements);
}

}  // namespace Config
