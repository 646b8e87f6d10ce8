#include "ObjectLayout/ObjectSerializer.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <gtest/gtest.h>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ObjectLayout/DescriptorSerializer.h"
#include "ScopedKeyStackVersion.h"

namespace ObjectLayout {
namespace {

// The Version width of writers follows the process's key-stack version
// (ScopedKeyStackVersion).

boost::uuids::uuid Id(uint8_t seed) {
  boost::uuids::uuid id{};
  for (uint8_t i = 0; i < 16; ++i) {
    id.data[i] = static_cast<uint8_t>(seed + i + 1);
  }
  return id;
}

ObjectSerializer::LayoutDescriptors OneDataDescriptor() {
  Descriptor descriptor(1, Version(1, 42), 0);
  descriptor.SetPointer(0, Pointer::MakeData(Id(1), {89, 1100}, Version(1, 7)));
  return {descriptor};
}

std::string Bytes(const MutableBuffer& buffer, size_t from, size_t length) {
  return std::string(buffer.Data() + from, length);
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (const unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
    text += ' ';
  }
  return text;
}

ObjectSerializer::LayoutDescriptors Read(const SerializationContext& context, const MutableBuffer& buffer,
                                         size_t pos = 0) {
  ObjectSerializer::LayoutDescriptors descriptors;
  ObjectSerializer::Deserialize(context, buffer.GetRange(), &descriptors, pos);
  return descriptors;
}

void Rehash(MutableBuffer* object) {
  uint32_t dataOffset = 0;
  std::memcpy(&dataOffset, object->Data() + 4, 4);
  uint8_t digest[16];
  CalculateMD5(object->Data() + 32, dataOffset - 32, digest);
  std::memcpy(object->Data() + 12, digest, 16);
}

TEST(ObjectSerializerTest, LayoutThreeObjectToTheByte) {
  const ScopedKeyStackVersion scope(KeyStackV3);
  const SerializationContext context(KelsumVersion::V8);
  MutableBuffer object;
  uint32_t dataOffset = 0;
  const std::vector<MemRange> blocks = {MemRange("abc", 3)};
  const size_t end = ObjectSerializer::Serialize(context, OneDataDescriptor(), blocks, &object, 0, &dataOffset);
  EXPECT_EQ(dataOffset, 89u);
  EXPECT_EQ(end, 92u);
  EXPECT_EQ(object.Size(), 92u);
  EXPECT_EQ(Hex(Bytes(object, 0, 12)), "C0 DE BA 5E 59 00 00 00 03 00 00 00 ");
  EXPECT_EQ(Hex(Bytes(object, 28, 4)), "01 00 00 00 ");
  EXPECT_EQ(Bytes(object, 89, 3), "abc");
  EXPECT_EQ(Read(context, object), OneDataDescriptor());
}

TEST(ObjectSerializerTest, LayoutTwoWithNarrowVersions) {
  const ScopedKeyStackVersion scope(KeyStackV2);
  const SerializationContext context(KelsumVersion::V6);
  MutableBuffer object;
  uint32_t dataOffset = 0;
  ObjectSerializer::Serialize(context, OneDataDescriptor(), std::vector<MemRange>{}, &object, 0, &dataOffset);
  EXPECT_EQ(dataOffset, 81u);
  EXPECT_EQ(Hex(Bytes(object, 8, 4)), "02 00 00 00 ");
  EXPECT_EQ(Read(context, object), OneDataDescriptor());
}

TEST(ObjectSerializerTest, RoundTripSetsSingleIdFlagAndKeepsHoles) {
  const ScopedKeyStackVersion scope(KeyStackV3);
  const SerializationContext context(KelsumVersion::V11);
  Descriptor leaf(1, Version(1, 5), 128);
  leaf.SetPointer(0, Pointer::MakeData(Id(1), {1, 2}, Version(1, 1)));
  leaf.SetPointer(3, Pointer::MakeData(Id(2), {3, 4}, Version(1, 2)));
  Descriptor upper(2, Version(1, 5), 0);
  upper.SetPointer(1, Pointer::MakeDescriptor(Id(3), {0, 200}, Version()));
  const ObjectSerializer::LayoutDescriptors written = {leaf, upper};

  MutableBuffer object;
  ObjectSerializer::SerializeLayout(context, written, &object, 0);
  const ObjectSerializer::LayoutDescriptors read = Read(context, object);
  ASSERT_EQ(read, written);
  EXPECT_EQ(read[0].PointerCount(), 4u);
  EXPECT_EQ(read[0].GetPointer(1).type, Pointer::Uninitialized);
  EXPECT_EQ(read[1].Granularity(), 128u);
  EXPECT_TRUE(read[0].HasFlag(Descriptor::SingleLogicalId));
  EXPECT_TRUE(read[1].HasFlag(Descriptor::SingleLogicalId));

  // A nil id ahead of the first id keeps the flag; a nil id after it clears it.
  for (const auto& [first, second, same] :
       {std::tuple{Version(), Version(1, 5), true}, std::tuple{Version(1, 5), Version(), false},
        std::tuple{Version(1, 5), Version(1, 6), false}}) {
    Descriptor a(1, first, 0);
    a.SetPointer(0, Pointer::MakeData(Id(1), {1, 2}, Version(1, 1)));
    Descriptor b(1, second, 128);
    b.SetPointer(0, Pointer::MakeData(Id(1), {1, 2}, Version(1, 1)));
    MutableBuffer pair;
    ObjectSerializer::SerializeLayout(context, {a, b}, &pair, 0);
    const ObjectSerializer::LayoutDescriptors got = Read(context, pair);
    EXPECT_EQ(got[0].HasFlag(Descriptor::SingleLogicalId), same);
    EXPECT_EQ(got[1].HasFlag(Descriptor::SingleLogicalId), same);
  }
}

TEST(ObjectSerializerTest, ObjectInsideALargerBufferReadsTheSame) {
  const ScopedKeyStackVersion scope(KeyStackV3);
  const SerializationContext context(KelsumVersion::V8);
  MutableBuffer buffer(7);
  std::memset(buffer.Data(), 'x', 7);
  const size_t end = ObjectSerializer::SerializeLayout(context, OneDataDescriptor(), &buffer, 7);
  EXPECT_EQ(end, 7u + 89u);
  ObjectSerializer::LayoutDescriptors read;
  EXPECT_EQ(ObjectSerializer::Deserialize(context, buffer.GetRange(), &read, 7), 7u + 89u);
  EXPECT_EQ(read, OneDataDescriptor());
}

TEST(ObjectSerializerTest, WritersRefuseEmptyLayouts) {
  const ScopedKeyStackVersion scope(KeyStackV3);
  const SerializationContext context(KelsumVersion::V8);
  MutableBuffer object;
  try {
    ObjectSerializer::SerializeLayout(context, {Descriptor(1, Version(), 0)}, &object, 0);
    FAIL();
  } catch (const SerializationException& error) {
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Cannot serialize empty layout descriptor");
  }
  try {
    ObjectSerializer::SerializeLayout(context, {}, &object, 0);
    FAIL();
  } catch (const SerializationException& error) {
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Cannot serialize physical layout without any descriptors");
  }
}

// Each damage to a stored object is refused with its own text and the
// exception class that decides whether the read path may heal the object.
TEST(ObjectSerializerTest, DamagedObjectsAreRefused) {
  const ScopedKeyStackVersion scope(KeyStackV3);
  const SerializationContext context(KelsumVersion::V8);
  MutableBuffer good;
  ObjectSerializer::SerializeLayout(context, OneDataDescriptor(), &good, 0);
  // Offsets in the one-descriptor object: the descriptor starts at 32 with a
  // 12-byte logical id; level at 44, start block at 45, count at 49.
  auto patch = [](size_t at, std::vector<uint8_t> bytes, bool rehash) {
    return [=](MutableBuffer* object) {
      std::memcpy(object->Data() + at, bytes.data(), bytes.size());
      if (rehash) {
        Rehash(object);
      }
    };
  };
  struct Case {
    const char* name;
    std::function<void(MutableBuffer*)> damage;
    const char* message;
    bool serialization;
  };
  const Case cases[] = {
      {"signature", patch(0, {0xC1}, false), "Invalid signature", true},
      {"version 0", patch(8, {0}, false), "Invalid version", true},
      {"version 4", patch(8, {4}, false), "Invalid version", true},
      {"version 1", patch(8, {1}, false), "Invalid header length", true},
      {"digest", patch(12, {0x00, 0x11}, false), "Invalid MD5", true},
      {"region byte", patch(60, {0x77}, false), "Invalid MD5", true},
      {"count 4097", patch(28, {0x01, 0x10}, false), "Invalid count of descriptors", true},
      {"count 2", patch(28, {2}, false), "Unable to deserialize Version", true},
      {"data offset 31", patch(4, {31}, false), "Invalid header length", true},
      {"data offset past end", patch(4, {200}, false), "Deserializing buffer too small", true},
      {"level 0", patch(44, {0}, true), "Invalid layout level", true},
      {"level 6", patch(44, {6}, true), "Invalid descriptor level", false},
      {"pointers 0", patch(49, {0}, true), "Layout pointer count cannot be zero", true},
      {"pointers 129", patch(49, {129}, true), "Max number of layout pointers exceeded", true},
      {"misaligned start", patch(45, {1}, true), "StartBlockId doesn't correspond to descriptor's level", false},
      {"short header", [](MutableBuffer* object) { object->SetBufferSize(31); }, "Deserializing buffer too small",
       true},
      {"short region", [](MutableBuffer* object) { object->SetBufferSize(88); }, "Deserializing buffer too small",
       true},
      {"empty", [](MutableBuffer* object) { object->SetBufferSize(0); }, "Deserializing buffer too small", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MutableBuffer object = good;
    c.damage(&object);
    ObjectSerializer::LayoutDescriptors read;
    try {
      ObjectSerializer::Deserialize(context, object.GetRange(), &read, 0);
      ADD_FAILURE() << "read a damaged object";
    } catch (const std::exception& error) {
      EXPECT_STREQ(GetOriginalExceptionMessage(error), c.message);
      EXPECT_EQ(dynamic_cast<const SerializationException*>(&error) != nullptr, c.serialization);
    }
  }
  // The data region is not covered by the digest.
  MutableBuffer withData;
  ObjectSerializer::Serialize(context, OneDataDescriptor(), std::vector<MemRange>{MemRange("abc", 3)}, &withData, 0,
                              nullptr);
  withData.Data()[90] = 'X';
  EXPECT_EQ(Read(context, withData), OneDataDescriptor());
}

TEST(ObjectSerializerTest, EdgeCountsAreRead) {
  const ScopedKeyStackVersion scope(KeyStackV3);
  const SerializationContext context(KelsumVersion::V8);
  // 4096 descriptors, the most an object may hold, and 128 slots.
  ObjectSerializer::LayoutDescriptors many;
  for (uint32_t i = 0; i < 4096; ++i) {
    Descriptor descriptor(1, Version(1, 1), i * 128);
    descriptor.SetPointer(127, Pointer::MakeData(Id(1), {i, 1}, Version(1, i)));
    many.push_back(descriptor);
  }
  MutableBuffer object;
  ObjectSerializer::Serialize(context, many, std::vector<MemRange>{}, &object, 0, nullptr);
  EXPECT_EQ(Read(context, object), many);

  // Zero descriptors, data offset 32 and the digest of nothing: an empty list.
  MutableBuffer empty(32);
  std::memset(empty.Data(), 0, 32);
  const uint32_t fields[] = {ObjectSerializer::kSignature, 32, 3};
  std::memcpy(empty.Data(), fields, sizeof(fields));
  Rehash(&empty);
  EXPECT_TRUE(Read(context, empty).empty());
}

TEST(ObjectSerializerTest, LayoutTwoOfKelsumSevenNeedsItsContext) {
  MutableBuffer object;
  {
    const ScopedKeyStackVersion scope(KeyStackV3);
    Descriptor descriptor(1, Version(1, 9), 0);
    descriptor.SetPointer(0, Pointer::MakeData(Id(1), {1, 2}, Version(1, 3)));
    ObjectSerializer::SerializeLayout(SerializationContext(KelsumVersion::V7), {descriptor}, &object, 0);
  }
  EXPECT_EQ(Read(SerializationContext(KelsumVersion::V7), object).at(0).LogicalId(), Version(1, 9));
  try {
    Read(SerializationContext(KelsumVersion::V8), object);
    FAIL();
  } catch (const SerializationException& error) {
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "Layout pointer count cannot be zero");
  }
}

}  // namespace
}  // namespace ObjectLayout
