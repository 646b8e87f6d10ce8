// GC marker records of the current form read back: what the writer saves for
// each pointer type comes back as the file and the pointer as far as the
// record keeps it, and records of any other shape, which may arrive from other
// clients, are refused rather than read as a pointer at some other object.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "Common/Exceptions.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"

namespace {

using ObjectLayout::LayoutKvHelperBase;
using ObjectLayout::Pointer;

const FileId kFile(41, 7);

Tuple Elements(std::initializer_list<TupleElement> elements) {
  Tuple tuple;
  for (const TupleElement& element : elements) {
    tuple.AppendCompact(element);
  }
  return tuple;
}

boost::uuids::uuid PhysId() {
  boost::uuids::uuid id{};
  id.data[0] = 0xC4;
  id.data[15] = 0x09;
  return id;
}

std::unique_ptr<LayoutKvHelperBase> Helper() { return ObjectLayout::LayoutKvHelper::Create(KelsumVersion::V11); }

TEST(GcMarker, WhatTheWriterSavesReadsBack) {
  const std::unique_ptr<LayoutKvHelperBase> helper = Helper();
  struct Case {
    const char* name;
    Pointer written;
    Pointer read;
  };
  const Version ver(9, 1234);
  const Case cases[] = {
      {"data", Pointer::MakeData(PhysId(), {4096, 777}, ver), Pointer::MakeData(PhysId(), {4096, 777}, ver)},
      // The descriptor index is not stored: it reads 0.
      {"descriptor", Pointer::MakeDescriptor(PhysId(), {5, 640}, ver),
       Pointer::MakeDescriptor(PhysId(), {0, 640}, ver)},
      // A nil pointer is saved as a non-data marker with an empty value.
      {"nil", Pointer::MakeNil(ver), Pointer::MakeDescriptor(boost::uuids::uuid{}, {0, 0}, ver)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tuple key = helper->MakeGcMarkerKey(kFile, c.written);
    const Tuple value = helper->MakeGcMarkerValue(c.written);
    EXPECT_TRUE(LayoutKvHelperBase::IsGcMarkerKey(key));
    const ObjectLayout::GcMarker marker = LayoutKvHelperBase::ParseGcMarker(key, value);
    EXPECT_EQ(marker.file, kFile);
    EXPECT_EQ(marker.pointer, c.read);
    // What was read is written to the same record again.
    EXPECT_EQ(KvHelpersTest::Hex(helper->MakeGcMarkerKey(marker.file, marker.pointer)), KvHelpersTest::Hex(key));
    if (c.written.type != Pointer::Nil) {
      EXPECT_EQ(KvHelpersTest::Hex(helper->MakeGcMarkerValue(marker.pointer)), KvHelpersTest::Hex(value));
    }
  }
}

TEST(GcMarker, OnlyMarkerKeysAreMarkerKeys) {
  const std::unique_ptr<LayoutKvHelperBase> helper = Helper();
  const std::unique_ptr<LayoutKvHelperBase> v3 = ObjectLayout::LayoutKvHelper::Create(KelsumVersion::V3);
  const Pointer data = Pointer::MakeData(PhysId(), {1, 2}, Version(1, 1));
  EXPECT_FALSE(LayoutKvHelperBase::IsGcMarkerKey(helper->MakeRootPointerKey(kFile)));
  EXPECT_FALSE(LayoutKvHelperBase::IsGcMarkerKey(v3->MakeGcMarkerKey(kFile, data)));
  EXPECT_FALSE(LayoutKvHelperBase::IsGcMarkerKey(Tuple()));
  EXPECT_FALSE(LayoutKvHelperBase::IsGcMarkerKey(Elements({TupleElement(uint32_t{1})})));
  const Tuple key = helper->MakeGcMarkerKey(kFile, data);
  // Cut short, the bytes are no tuple.
  EXPECT_FALSE(LayoutKvHelperBase::IsGcMarkerKey(ConstTuple(key.Data(), 1)));
}

TEST(GcMarker, RecordsOfAnotherShapeAreRefused) {
  const Version ver(3, 3);
  const TupleElement one(uint8_t{1});
  const TupleElement file(static_cast<const Version&>(kFile));
  const TupleElement version(ver);
  const TupleElement physId(PhysId());
  const TupleElement dataKind(uint8_t{0});
  const Tuple goodKey = Elements({one, file, version, physId, dataKind});
  const Tuple goodValue = Elements({TupleElement(uint32_t{8}), TupleElement(uint32_t{9})});
  ASSERT_NO_THROW(LayoutKvHelperBase::ParseGcMarker(goodKey, goodValue));
  struct Case {
    const char* name;
    Tuple key;
    Tuple value;
  };
  const Case cases[] = {
      {"not a marker", Elements({TupleElement(uint8_t{2}), file, version, physId, dataKind}), goodValue},
      {"element missing", Elements({one, file, version, physId}), goodValue},
      {"element too many", Elements({one, file, version, physId, dataKind, dataKind}), goodValue},
      {"file not a version", Elements({one, TupleElement(uint32_t{41}), version, physId, dataKind}), goodValue},
      {"version not a version", Elements({one, file, TupleElement(std::string("v")), physId, dataKind}), goodValue},
      {"physId not a uuid", Elements({one, file, version, TupleElement(uint64_t{5}), dataKind}), goodValue},
      {"kind not a byte", Elements({one, file, version, physId, TupleElement(uint32_t{0})}), goodValue},
      {"one word", goodKey, Elements({TupleElement(uint32_t{8})})},
      {"three words", goodKey,
       Elements({TupleElement(uint32_t{8}), TupleElement(uint32_t{9}), TupleElement(uint32_t{1})})},
      {"word not 4 bytes", goodKey, Elements({TupleElement(uint64_t{8}), TupleElement(uint32_t{9})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(LayoutKvHelperBase::ParseGcMarker(c.key, c.value), KeyValueParseException);
  }
  // Bytes that are no tuple, in key or value.
  EXPECT_THROW(LayoutKvHelperBase::ParseGcMarker(ConstTuple(goodKey.Data(), goodKey.DataSize() - 1), goodValue),
               KeyValueParseException);
  EXPECT_THROW(LayoutKvHelperBase::ParseGcMarker(goodKey, ConstTuple(goodValue.Data(), goodValue.DataSize() - 1)),
               KeyValueParseException);
}

}  // namespace
