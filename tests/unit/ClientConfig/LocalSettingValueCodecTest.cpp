#include "ConfigManager/Client/Internal/LocalSettingValueCodec.h"

#include <string>

#include <gtest/gtest.h>
#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include "Common/Exceptions.h"
#include "ConfigManager/Settings/Setting.h"

namespace ClientConfigInternal {
namespace {

using namespace Config;

// A stored tuple of exactly `size` encoded bytes: one string element.
Tuple StoredOfSize(size_t size) {
  Tuple stored;
  stored.Append(TupleElement(std::string(size - 4, 'k')));  // tag, 16-bit length, NUL
  EXPECT_EQ(stored.DataSize(), size);
  return stored;
}

TEST(LocalSettingValueCodecTest, Base64BreaksLinesAfterEvery72Characters) {
  // 54 bytes are 18 complete groups: 72 characters and a line break.
  const std::string exact = EncodeStoredValue(StoredOfSize(54));
  ASSERT_EQ(exact.size(), 74u);
  EXPECT_EQ(exact.substr(72), "\r\n");
  // 55 bytes: the last, padded group follows without a break of its own.
  const std::string longer = EncodeStoredValue(StoredOfSize(55));
  ASSERT_EQ(longer.size(), 78u);
  EXPECT_EQ(longer.substr(72, 2), "\r\n");
  EXPECT_EQ(longer.substr(76), "==");
  // 200 bytes: a break after each full line, none at the end.
  const std::string many = EncodeStoredValue(StoredOfSize(200));
  EXPECT_EQ(many.find("\r\n"), 72u);
  EXPECT_EQ(many.find("\r\n", 74), 146u);
  EXPECT_NE(many.substr(many.size() - 2), "\r\n");

  for (size_t size : {4, 54, 55, 200, 1000}) {
    const Tuple stored = StoredOfSize(size);
    const Tuple back = DecodeStoredValue(Poco::Dynamic::Var(EncodeStoredValue(stored)));
    EXPECT_EQ(std::string(back.Data(), back.DataSize()), std::string(stored.Data(), stored.DataSize()));
  }
}

TEST(LocalSettingValueCodecTest, DecoderSkipsBlanksAndRefusesGarbage) {
  const Tuple stored = StoredOfSize(20);
  std::string text = EncodeStoredValue(stored);
  text.insert(4, " \t\n ");
  const Tuple back = DecodeStoredValue(Poco::Dynamic::Var(text));
  EXPECT_EQ(ConstTuple::Compare(back, stored, true), 0);

  EXPECT_THROW(DecodeStoredValue(Poco::Dynamic::Var(std::string("!!!not base64!!!"))), Poco::DataFormatException);
  // Valid Base64 of bytes that are no tuple: a string element whose length
  // runs past the end would be read past its bytes.
  const std::string broken(
      "\x01\x40\x00"
      "abc",
      6);
  EXPECT_THROW(DecodeStoredValue(Poco::Dynamic::Var(EncodeStoredValue(ConstTuple(broken)))),
               InvalidArgumentException);
}

TEST(LocalSettingValueCodecTest, PlainValuesByElementType) {
  EXPECT_EQ(EncodePlainValue(Setting("A.b", std::string("text")).value)->toString(), "text");
  EXPECT_EQ(EncodePlainValue(Setting("A.b", uint32_t{42}).value)->toString(), "42");
  EXPECT_TRUE(EncodePlainValue(Setting("A.b", uint32_t{42}).value)->isString());
  EXPECT_EQ(EncodePlainValue(Setting("A.b", uint64_t{1} << 40).value)->toString(), "1099511627776");
  const auto list = EncodePlainValue(Setting("A.b", MultiString{"x", "y"}).value);
  ASSERT_TRUE(list.has_value());
  const auto array = list->extract<Poco::JSON::Array::Ptr>();
  ASSERT_EQ(array->size(), 2u);
  EXPECT_EQ(array->getElement<std::string>(1), "y");
  Tuple byte;
  byte.Append(TupleElement(uint8_t{1}));
  EXPECT_FALSE(EncodePlainValue(byte).has_value());

  using Var = Poco::Dynamic::Var;
  EXPECT_EQ(Setting::ToString(DecodePlainValue(Var(std::string("t")), TupleElementType::String)), "t");
  // Any scalar reads as text for a text setting.
  EXPECT_EQ(Setting::ToString(DecodePlainValue(Var(12), TupleElementType::String)), "12");
  EXPECT_EQ(DecodePlainValue(Var(std::string("7")), TupleElementType::UInt32).Get(0).GetUInt32(), 7u);
  EXPECT_EQ(DecodePlainValue(Var(7), TupleElementType::UInt32).Get(0).GetType(), TupleElementType::UInt32);
  EXPECT_EQ(DecodePlainValue(Var(std::string("5000000000")), TupleElementType::UInt64).Get(0).GetUInt64(),
            5000000000u);
  EXPECT_THROW(DecodePlainValue(Var(std::string("abc")), TupleElementType::UInt32), Poco::SyntaxException);
  EXPECT_THROW(DecodePlainValue(Var(std::string("5000000000")), TupleElementType::UInt32), Poco::SyntaxException);
  EXPECT_ANY_THROW(DecodePlainValue(Var(std::string("x")), TupleElementType::Tuple));
  Poco::JSON::Array::Ptr empty = new Poco::JSON::Array();
  const Tuple emptyList = DecodePlainValue(Var(empty), TupleElementType::Tuple);
  EXPECT_EQ(ConstTuple(emptyList.Get(0)).Size(), 0u);
  EXPECT_EQ(DecodePlainValue(Var(1), TupleElementType::UInt8).DataSize(), 0u);
}

}  // namespace
}  // namespace ClientConfigInternal
