#include "ConfigManager/Client/Internal/LocalSettingValueCodec.h"

#include <sstream>
#include <string>
#include <vector>

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "ConfigManager/Settings/Setting.h"

namespace ClientConfigInternal {

using namespace Config;

namespace {

Tuple OneElement(const TupleElement& element) {
  Tuple tuple;
  tuple.Append(element);
  return tuple;
}

}  // namespace

std::optional<Poco::Dynamic::Var> EncodePlainValue(const ConstTuple& value) {
  const TupleElement element = value.Get(0);
  switch (element.GetType()) {
    case TupleElementType::String:
    case TupleElementType::UInt32:
    case TupleElementType::UInt64:
      return Poco::Dynamic::Var(Setting::ToString(value));
    case TupleElementType::Tuple: {
      Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
      const ConstTuple list(element);
      for (uint64_t i = 0; i < list.Size(); ++i) {
        array->add(list.Get(i).TextAsString());
      }
      return Poco::Dynamic::Var(array);
    }
    default:
      return std::nullopt;
  }
}

Tuple DecodePlainValue(const Poco::Dynamic::Var& member, TupleElementType type) {
  switch (type) {
    case TupleElementType::String:
      return OneElement(TupleElement(member.convert<std::string>()));
    case TupleElementType::UInt32:
      return OneElement(TupleElement(member.convert<uint32_t>()));
    case TupleElementType::UInt64:
      return OneElement(TupleElement(member.convert<uint64_t>()));
    case TupleElementType::Tuple: {
      const Poco::JSON::Array::Ptr array = member.extract<Poco::JSON::Array::Ptr>();
      if (array.isNull()) {
        throw Poco::InvalidAccessException("The list setting is null");
      }
      std::vector<std::string> texts;
      texts.reserve(array->size());
      for (size_t i = 0; i < array->size(); ++i) {
        texts.push_back(array->get(static_cast<unsigned int>(i)).convert<std::string>());
      }
      return Setting("List.Value", texts).value;
    }
    default:
      return Tuple();
  }
}

std::string EncodeStoredValue(const ConstTuple& stored) {
  std::ostringstream text;
  Poco::Base64Encoder encoder(text);
  encoder.write(stored.Data(), static_cast<std::streamsize>(stored.DataSize()));
  encoder.close();
  return text.str();
}

Tuple DecodeStoredValue(const Poco::Dynamic::Var& member) {
  std::istringstream text(member.convert<std::string>());
  Poco::Base64Decoder decoder(text);
  std::string bytes((std::istreambuf_iterator<char>(decoder)), std::istreambuf_iterator<char>());
  if (decoder.bad()) {
    throw Poco::DataFormatException("Invalid Base64 text");
  }
  Tuple stored{ConstTuple(bytes)};
  if (!stored.IsWellFormed()) {
    ORVIK_THROW(InvalidArgumentException("Invalid stored setting value"));
  }
  return stored;
}

}  // namespace ClientConfigInternal
