#include "ObjectLayout/Descriptor.h"

#include <set>
#include <sstream>
#include <string>

#include <boost/uuid/uuid.hpp>
#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace ObjectLayout {
namespace {

boost::uuids::uuid Id(uint8_t seed) {
  boost::uuids::uuid id{};
  for (uint8_t i = 0; i < 16; ++i) {
    id.data[i] = static_cast<uint8_t>(seed + i);
  }
  return id;
}

Pointer DataPointer(uint8_t seed) { return Pointer::MakeData(Id(seed), {100u * seed, 10}, Version(1, seed)); }
Pointer DescrPointer(uint8_t seed) { return Pointer::MakeDescriptor(Id(seed), {seed, 500}, Version()); }

template <typename Exception, typename Call>
std::string MessageOf(Call call) {
  try {
    call();
  } catch (const Exception& error) {
    return GetOriginalExceptionMessage(error);
  }
  return "no exception";
}

template <typename T>
std::string Text(const T& value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

TEST(DescriptorLevelsTest, GranularityCapacityAndLevelOfBlocks) {
  const uint32_t granularity[] = {1, 128, 16384, 2097152, 268435456};
  for (uint8_t level = 1; level <= 5; ++level) {
    EXPECT_EQ(Descriptor::CalculatePointerGranularity(level), granularity[level - 1]);
    EXPECT_EQ(Descriptor::CalculateDescriptorCapacity(level), uint64_t{granularity[level - 1]} * 128);
  }
  EXPECT_EQ(Descriptor::CalculateDescriptorCapacity(0), 1u);
  EXPECT_EQ(Descriptor::CalculateDescriptorCapacity(5), 34359738368u);
  for (const uint8_t bad : {uint8_t{0}, uint8_t{6}}) {
    EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { Descriptor::CalculatePointerGranularity(bad); }),
              "Invalid descriptor level");
  }
  EXPECT_EQ(MessageOf<InvalidArgumentException>([] { Descriptor::CalculateDescriptorCapacity(6); }),
            "Invalid descriptor level");
  const std::pair<uint32_t, uint8_t> levels[] = {{0, 1},     {127, 1},       {128, 2},       {16383, 2},
                                                 {16384, 3}, {268435455, 4}, {268435456, 5}, {4294967295u, 5}};
  for (const auto& [block, level] : levels) {
    EXPECT_EQ(Descriptor::LevelForBlock(block), level) << block;
  }
}

TEST(DescriptorTest, SlotsOfALevelTwoDescriptor) {
  const Descriptor descriptor(2, Version(3, 4), 16384);
  EXPECT_EQ(descriptor.Granularity(), 128u);
  EXPECT_EQ(descriptor.GetPointerIndex(16384), 0);
  EXPECT_EQ(descriptor.GetPointerIndex(16512), 1);
  EXPECT_EQ(descriptor.GetPointerIndex(32767), 127);
  EXPECT_EQ(descriptor.GetPointerIndex(16383), -1);
  EXPECT_EQ(descriptor.GetPointerIndex(32768), -1);
  EXPECT_EQ(MessageOf<AssertionFailedException>([] { Descriptor(2, Version(), 128); }),
            "StartBlockId doesn't correspond to descriptor's level");
}

TEST(DescriptorTest, InitFailures) {
  Descriptor empty;
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { empty.Init(); }), "Uninitialized descriptor level");
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { empty.GetPointerIndex(0); }),
            "Uninitialized descriptor level");
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { empty.GetPointer(0); }), "Uninitialized descriptor level");
  Descriptor ready(1, Version(), 0);
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { ready.Init(); }), "Already initialized");
}

TEST(DescriptorTest, SetClearAndAppendKeepTheSlotRules) {
  Descriptor descriptor(1, Version(1, 1), 0);
  descriptor.SetPointer(5, DataPointer(1));
  ASSERT_EQ(descriptor.PointerCount(), 6u);
  for (uint16_t i = 0; i < 5; ++i) {
    EXPECT_EQ(descriptor.GetPointer(i).type, Pointer::Uninitialized);
  }
  EXPECT_EQ(descriptor.GetPointer(10), Pointer());
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { descriptor.GetPointer(200); }),
            "parameter 'index' out of bounds");
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { descriptor.SetPointer(128, DataPointer(1)); }),
            "parameter 'index' out of bounds");
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { descriptor.SetPointer(1, DescrPointer(1)); }),
            "Trying to set invalid pointer type");

  // [A, empty, empty, B]: clearing B drops the empty slots before it too.
  Descriptor a(1, Version(), 0);
  a.SetPointer(0, DataPointer(1));
  a.SetPointer(3, DataPointer(2));
  a.ClearPointer(3);
  ASSERT_EQ(a.PointerCount(), 1u);
  EXPECT_EQ(a.GetPointer(0), DataPointer(1));
  a.ClearPointer(2);
  EXPECT_EQ(a.PointerCount(), 1u);
  a.SetPointer(1, DataPointer(2));
  a.ClearPointer(0);
  ASSERT_EQ(a.PointerCount(), 2u);
  EXPECT_EQ(a.GetPointer(0).type, Pointer::Uninitialized);
  EXPECT_EQ(a.GetPointer(1), DataPointer(2));
  a.ClearPointer(1);
  EXPECT_EQ(a.PointerCount(), 0u);

  Descriptor upper(2, Version(), 0);
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { upper.Append(DataPointer(1)); }),
            "Trying to append invalid pointer type");
  for (int i = 0; i < 128; ++i) {
    upper.Append(DescrPointer(1));
  }
  EXPECT_LE(upper.Pointers().capacity(), 128u);
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { upper.Append(DescrPointer(1)); }),
            "Max number of layout pointers exceeded");
}

TEST(DescriptorTest, BlockPointersOutsideTheDescriptorChangeNothing) {
  Descriptor descriptor(1, Version(), 128);
  EXPECT_FALSE(descriptor.SetDataPointerForBlock(127, Id(1), {1, 2}, Version(1, 1)));
  EXPECT_FALSE(descriptor.SetDataPointerForBlock(256, Id(1), {1, 2}, Version(1, 1)));
  EXPECT_EQ(descriptor.PointerCount(), 0u);
  EXPECT_TRUE(descriptor.SetDataPointerForBlock(130, Id(1), {1, 2}, Version(1, 1)));
  EXPECT_EQ(descriptor.GetPointerForBlock(130), Pointer::MakeData(Id(1), {1, 2}, Version(1, 1)));
  EXPECT_EQ(descriptor.GetPointerForBlock(129), Pointer());
  EXPECT_EQ(descriptor.GetPointerForBlock(5), Pointer());

  Descriptor upper(2, Version(), 0);
  EXPECT_TRUE(upper.SetDescriptorPointerForBlock(300, Id(2), {3, 77}));
  EXPECT_EQ(upper.GetPointer(2), Pointer::MakeDescriptor(Id(2), {3, 77}, Version()));
}

TEST(DescriptorTest, EqualityIgnoresFlagsAndNoData) {
  Descriptor a(1, Version(1, 2), 0);
  a.SetPointer(0, DataPointer(1));
  Descriptor b = a;
  Pointer marked = DataPointer(1);
  marked.noData = true;
  b.SetPointer(0, marked);
  b.SetFlag(Descriptor::SingleLogicalId, true);
  EXPECT_EQ(a, b);
  b.SetPointer(0, DataPointer(2));
  EXPECT_NE(a, b);
  EXPECT_NE(a, Descriptor(1, Version(1, 3), 0));
}

TEST(PointerTest, OrderByIdTypeVersionAndFields) {
  const Pointer low = Pointer::MakeData(Id(1), {5, 5}, Version(1, 9));
  std::set<Pointer> ordered = {
      Pointer::MakeData(Id(2), {0, 0}, Version()),       low,
      Pointer::MakeDescriptor(Id(1), {0, 0}, Version()), Pointer::MakeData(Id(1), {5, 5}, Version(2, 0)),
      Pointer::MakeData(Id(1), {5, 6}, Version(1, 9)),   Pointer::MakeData(Id(1), {4, 9}, Version(1, 9))};
  std::vector<Pointer> expected = {
      Pointer::MakeData(Id(1), {4, 9}, Version(1, 9)),   low,
      Pointer::MakeData(Id(1), {5, 6}, Version(1, 9)),   Pointer::MakeData(Id(1), {5, 5}, Version(2, 0)),
      Pointer::MakeDescriptor(Id(1), {0, 0}, Version()), Pointer::MakeData(Id(2), {0, 0}, Version())};
  EXPECT_EQ(std::vector<Pointer>(ordered.begin(), ordered.end()), expected);
  // A high first byte orders last: the bytes compare unsigned.
  boost::uuids::uuid high{};
  high.data[0] = 0xF0;
  EXPECT_LT(Pointer::MakeData(Id(1), {0, 0}, Version()), Pointer::MakeData(high, {0, 0}, Version()));
  Pointer marked = low;
  marked.noData = true;
  EXPECT_EQ(low <=> marked, std::strong_ordering::equal);
}

TEST(LayoutTextsTest, PointersDescriptorsAndPaths) {
  EXPECT_EQ(Text(Pointer()),
            "Pointer(physId=00000000-0000-0000-0000-000000000000, type=uninitialized, ver=0:0, noData=false)");
  EXPECT_EQ(Text(Pointer::MakeData(Id(0), {7, 8}, Version(2, 3))),
            "Pointer(physId=00010203-0405-0607-0809-0a0b0c0d0e0f, type=data, ver=2:3, noData=false, "
            "data.offset=7, data.size=8)");
  EXPECT_EQ(Text(Pointer::MakeDescriptor(Id(0), {4, 96}, Version())),
            "Pointer(physId=00010203-0405-0607-0809-0a0b0c0d0e0f, type=descr, ver=0:0, noData=false, "
            "descr.headerSize=96, descr.index=4)");
  EXPECT_EQ(Text(Pointer::MakeNil(Version(1, 1))),
            "Pointer(physId=00000000-0000-0000-0000-000000000000, type=nil, ver=1:1, noData=false)");

  Descriptor descriptor(1, Version(), 0);
  descriptor.SetPointer(0, Pointer::MakeData(Id(0), {1, 2}, Version(1, 1)));
  descriptor.SetPointer(3, Pointer::MakeData(Id(0), {3, 4}, Version(1, 2)));
  EXPECT_EQ(Text(descriptor),
            "Descriptor(level=1, logicalId=<nil>, startBlockId=0, pointers=["
            "[0]=Pointer(physId=00010203-0405-0607-0809-0a0b0c0d0e0f, type=data, ver=1:1, noData=false, "
            "data.offset=1, data.size=2), "
            "[3]=Pointer(physId=00010203-0405-0607-0809-0a0b0c0d0e0f, type=data, ver=1:2, noData=false, "
            "data.offset=3, data.size=4)])");

  const LayoutPath path = {{Pointer::MakeDescriptor(Id(0), {0, 60}, Version()), Descriptor(2, Version(5, 6), 0)},
                           {Pointer(), Descriptor()}};
  const std::string descrText =
      "Pointer(physId=00010203-0405-0607-0809-0a0b0c0d0e0f, type=descr, ver=0:0, "
      "noData=false, descr.headerSize=60, descr.index=0)";
  EXPECT_EQ(Text(path), "[{" + descrText + ", empty descr}, {" + Text(Pointer()) + ", empty descr}]");
  Descriptor filled(2, Version(5, 6), 16384 * 128);
  filled.SetPointer(0, Pointer::MakeDescriptor(Id(0), {0, 60}, Version()));
  EXPECT_EQ(Text(LayoutPath{{Pointer(), filled}}),
            "[{" + Text(Pointer()) + ", descr.level=2, descr.startBlock=2097152}]");
  EXPECT_EQ(Text(DescriptorId{Id(0), 9}), "{00010203-0405-0607-0809-0a0b0c0d0e0f, 9}");
}

}  // namespace
}  // namespace ObjectLayout
