#include "ConfigManager/BasicTypesKvHelper.h"

#include <cstring>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Tuple/TupleElement.h"

namespace {

constexpr KelsumVersion kFirstTupleLayoutVersion{4};

// The bytes as they are, in a tuple's buffer (not a tuple encoding).
Tuple BareBytes(const char* data, size_t size) {
  Tuple tuple;
  tuple.Reserve(size);
  if (size != 0) {
    std::memcpy(tuple.GetBuffer().Data(), data, size);
  }
  tuple.SetSize(size);
  return tuple;
}

}  // namespace

BasicTypesKvHelperBase::~BasicTypesKvHelperBase() = default;

std::unique_ptr<BasicTypesKvHelperBase> BasicTypesKvHelper::Create(KelsumVersion version) {
  if (version < kFirstTupleLayoutVersion) {
    return std::make_unique<BasicTypesKvHelperV3>();
  }
  return std::make_unique<BasicTypesKvHelper>();
}

std::unique_ptr<BasicTypesKvHelperBase> BasicTypesKvHelper::Create(KeyStackVersion keyStack) {
  if (ResolveKeyStackVersion(keyStack) == KeyStackV1) {
    return std::make_unique<BasicTypesKvHelperV3>();
  }
  return std::make_unique<BasicTypesKvHelper>();
}

Tuple BasicTypesKvHelper::EncodeUInt64(uint64_t value) const {
  Tuple tuple;
  tuple.Append(TupleElement(value));
  return tuple;
}

Tuple BasicTypesKvHelper::EncodeString(const std::string& text) const {
  Tuple tuple;
  tuple.Append(TupleElement(text));
  return tuple;
}

uint64_t BasicTypesKvHelper::DecodeUInt64(const ConstTuple& stored) const {
  if (!stored.IsValid() || stored.Size() != 1 || stored.Get(0).GetType() != TupleElementType::UInt64) {
    ORVIK_THROW(InvalidArgumentException("Invalid stored number"), stored.ToString());
  }
  return stored.Get(0).GetUInt64();
}

std::string BasicTypesKvHelper::DecodeString(const ConstTuple& stored) const {
  if (!stored.IsValid() || stored.Size() != 1 || stored.Get(0).GetType() != TupleElementType::String) {
    ORVIK_THROW(InvalidArgumentException("Invalid stored text"), stored.ToString());
  }
  return stored.Get(0).TextAsString();
}

Tuple BasicTypesKvHelperV3::EncodeUInt64(uint64_t value) const {
  char bytes[sizeof(uint64_t)];
  for (size_t i = 0; i < sizeof(bytes); ++i) {
    bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return BareBytes(bytes, sizeof(bytes));
}

Tuple BasicTypesKvHelperV3::EncodeString(const std::string& text) const {
  return BareBytes(text.data(), text.size());
}

uint64_t BasicTypesKvHelperV3::DecodeUInt64(const ConstTuple& stored) const {
  if (stored.DataSize() != sizeof(uint64_t)) {
    ORVIK_THROW(InvalidArgumentException("Invalid stored number"), stored.DataSize());
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(stored.Data());
  uint64_t value = 0;
  for (size_t i = 0; i < sizeof(uint64_t); ++i) {
    value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  }
  return value;
}

std::string BasicTypesKvHelperV3::DecodeString(const ConstTuple& stored) const {
  return std::string(stored.Data(), stored.DataSize());
}
