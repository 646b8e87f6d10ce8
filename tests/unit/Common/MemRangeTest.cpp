#include "Common/Buffers/MemRange.h"
#include "Common/Buffers/MemRangeStreamBuf.h"
#include "Common/Utils/MemorySafety.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <string>
#include <typeinfo>

#include "ThrownBy.h"
#include "Common/Exceptions.h"

namespace {

// ---- Range ------------------------------------------------------------------

TEST(MemRangeTest, EmptyRangeHasNullPointerAndSizeZero) {
  const MemRange range;
  EXPECT_EQ(range.Data(), nullptr);
  EXPECT_EQ(range.Size(), 0u);
  EXPECT_TRUE(range.IsEmpty());
  static_assert(sizeof(MemRange) == 2 * sizeof(void*));
  static_assert(std::is_trivially_copyable_v<MemRange>);
}

TEST(MemRangeTest, TypedReadTakesBytesInHostOrderFromAnyAlignment) {
  const uint8_t bytes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const MemRange unaligned(bytes + 1, 8);
  uint64_t expected64;
  std::memcpy(&expected64, bytes + 1, 8);
  EXPECT_EQ(unaligned.Read<uint64_t>(), expected64);
  int64_t expectedSigned;
  std::memcpy(&expectedSigned, bytes + 1, 8);
  EXPECT_EQ(unaligned.Read<int64_t>(), expectedSigned);
  uint32_t expected32;
  std::memcpy(&expected32, bytes + 1, 4);
  EXPECT_EQ(unaligned.Read<uint32_t>(), expected32);
}

TEST(MemRangeTest, TypedReadFromShorterRangeThrowsBadCast) {
  const uint8_t bytes[8] = {};
  ExpectWrapped<std::bad_cast>([&] { MemRange(bytes, 7).Read<uint64_t>(); }, std::bad_cast().what());
  ExpectWrapped<std::bad_cast>([&] { MemRange(bytes, 3).Read<uint32_t>(); }, std::bad_cast().what());
  ExpectWrapped<std::bad_cast>([&] { MemRange().VerifySize<uint8_t>(); }, std::bad_cast().what());
  EXPECT_NO_THROW(MemRange(bytes, 4).VerifySize<uint32_t>());
}

// ---- SafeMemcpy -------------------------------------------------------------

TEST(SafeMemcpyTest, CopiesTheCount) {
  const char source[] = "abcdef";
  uint8_t target[6] = {};
  SafeMemcpy(target, source, 4);
  EXPECT_EQ(std::memcmp(target, "abcd\0\0", 6), 0);
}

TEST(SafeMemcpyTest, ZeroCountIgnoresThePointers) {
  EXPECT_NO_THROW(SafeMemcpy(nullptr, nullptr, 0));
  char target = 'x';
  EXPECT_NO_THROW(SafeMemcpy(&target, nullptr, 0));
  EXPECT_EQ(target, 'x');
}

TEST(SafeMemcpyTest, NullPointerWithACountThrows) {
  char target = 'x';
  const char source = 'y';
  ExpectWrapped<AssertionFailedException>([&] { SafeMemcpy(&target, nullptr, 1); },
                                          "SafeMemcpy: Null pointer provided");
  ExpectWrapped<AssertionFailedException>([&] { SafeMemcpy(nullptr, &source, 1); },
                                          "SafeMemcpy: Null pointer provided");
  EXPECT_EQ(target, 'x');
}

// ---- MemRangeStreamBuf ------------------------------------------------------

class MemRangeStreamBufTest : public ::testing::Test {
 protected:
  using pos_type = MemRangeStreamBuf::pos_type;
  using off_type = MemRangeStreamBuf::off_type;
  static constexpr off_type kFailed = -1;
  static constexpr auto kIn = std::ios_base::in;
  static constexpr auto kOut = std::ios_base::out;

  std::array<char, 10> storage_{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  MemRangeStreamBuf buf_{MemRange(storage_.data(), storage_.size())};

  off_type ReadPosition() { return buf_.pubseekoff(0, std::ios_base::cur, kIn); }
  off_type WritePosition() { return buf_.pubseekoff(0, std::ios_base::cur, kOut); }
};

TEST_F(MemRangeStreamBufTest, ReadsTheRangeThenEndOfFile) {
  std::istream in(&buf_);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "0123456789");
  EXPECT_TRUE(in.eof());
}

TEST_F(MemRangeStreamBufTest, SeekToPositionAllowsTheEndAndRefusesBeyond) {
  EXPECT_EQ(off_type(buf_.pubseekpos(10, kIn | kOut)), 10);
  EXPECT_EQ(buf_.sgetc(), std::char_traits<char>::eof());
  EXPECT_EQ(off_type(buf_.pubseekpos(3, kIn | kOut)), 3);
  EXPECT_EQ(off_type(buf_.pubseekpos(11, kIn | kOut)), kFailed);
  EXPECT_EQ(off_type(buf_.pubseekpos(pos_type(off_type(-1)), kIn)), kFailed);
  EXPECT_EQ(ReadPosition(), 3);
  EXPECT_EQ(WritePosition(), 3);
  EXPECT_EQ(buf_.sgetc(), '3');
}

TEST_F(MemRangeStreamBufTest, SeekMovesOnlyTheRequestedPositions) {
  EXPECT_EQ(off_type(buf_.pubseekpos(4, kIn)), 4);
  EXPECT_EQ(ReadPosition(), 4);
  EXPECT_EQ(WritePosition(), 0);
  EXPECT_EQ(off_type(buf_.pubseekpos(6, kOut)), 6);
  EXPECT_EQ(ReadPosition(), 4);
  EXPECT_EQ(WritePosition(), 6);
  // Neither bit: the position is returned and nothing moves.
  EXPECT_EQ(off_type(buf_.pubseekpos(9, std::ios_base::openmode())), 9);
  EXPECT_EQ(ReadPosition(), 4);
  EXPECT_EQ(WritePosition(), 6);
}

TEST_F(MemRangeStreamBufTest, SeekByOffsetFromEachDirection) {
  struct Case {
    std::ios_base::seekdir direction;
    off_type offset;
    std::ios_base::openmode mode;
    off_type expected;
  };
  const Case cases[] = {
      {std::ios_base::beg, 0, kIn | kOut, 0},
      {std::ios_base::beg, 10, kIn, 10},
      {std::ios_base::beg, 11, kIn, kFailed},
      {std::ios_base::beg, -1, kIn, kFailed},
      {std::ios_base::end, -3, kIn | kOut, 7},
      {std::ios_base::end, 0, kIn, 10},
      {std::ios_base::end, 1, kIn, kFailed},
      {std::ios_base::end, -10, kIn, 0},
      {std::ios_base::end, -11, kIn, kFailed},
      {std::ios_base::cur, 2, kIn, 7},
      {std::ios_base::cur, -5, kOut, 0},
      {std::ios_base::cur, 4, kIn, 9},
      {std::ios_base::cur, -6, kOut, kFailed},
      {std::ios_base::cur, 6, kOut, kFailed},
      {std::ios_base::cur, 0, kIn | kOut, kFailed},
      {std::ios_base::cur, 0, std::ios_base::openmode(), kFailed},
  };
  for (const Case& c : cases) {
    buf_.pubseekpos(5, kIn | kOut);
    EXPECT_EQ(off_type(buf_.pubseekoff(c.offset, c.direction, c.mode)), c.expected)
        << "direction " << c.direction << " offset " << c.offset << " mode " << c.mode;
    if (c.expected == kFailed) {
      EXPECT_EQ(ReadPosition(), 5);
      EXPECT_EQ(WritePosition(), 5);
    }
  }
}

TEST_F(MemRangeStreamBufTest, WritingPastTheEndStoresTheFirstBytesAndFails) {
  std::ostream out(&buf_);
  out << "abcdefghij";
  EXPECT_TRUE(out.good());
  out << 'k';
  EXPECT_TRUE(out.bad());
  EXPECT_EQ(std::string(storage_.data(), storage_.size()), "abcdefghij");
}

TEST_F(MemRangeStreamBufTest, StreamsSeekAndTellThroughTheBuffer) {
  std::iostream stream(&buf_);
  stream.seekp(-2, std::ios_base::end);
  stream << "XY";
  stream.seekg(7);
  std::string tail;
  stream >> tail;
  EXPECT_EQ(tail, "7XY");
  stream.clear();
  stream.seekg(2);
  EXPECT_EQ(off_type(stream.tellg()), 2);
}

TEST(MemRangeStreamBufEmptyTest, EmptyRangeReadsNothingAndRefusesWrites) {
  MemRangeStreamBuf buf{MemRange()};
  EXPECT_EQ(buf.sgetc(), std::char_traits<char>::eof());
  EXPECT_EQ(buf.sputc('x'), std::char_traits<char>::eof());
  EXPECT_EQ(MemRangeStreamBuf::off_type(buf.pubseekpos(0, std::ios_base::in)), 0);
  EXPECT_EQ(MemRangeStreamBuf::off_type(buf.pubseekpos(1, std::ios_base::in)), -1);
}

}  // namespace
