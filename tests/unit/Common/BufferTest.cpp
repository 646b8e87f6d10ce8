/*
 * Pins down the contract of the byte buffers: read-only views, buffers that own and grow their
 * storage, and writable views over a caller's fixed memory. Writes work out their end as offset
 * plus length; an owning buffer grows to exactly that size, a fixed one refuses. For the range
 * reads, copies and fills a length of 0 means "as much as there is", and sums that wrap around 64
 * bits must fail. The serialisation functions build on the same buffers and return the offset just
 * after the value, so calls can be chained. Failures are checked by exception type, message and
 * reported values.
 */
#include "Common/Buffers/Buffer.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Buffers/Serialization.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "ThrownBy.h"
#include "Common/Exceptions.h"

namespace {

// As an offset or length this makes a sum wrap around, which the overflow cases below depend on.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

std::string Text(MemRange range) { return std::string(range.Data(), range.Size()); }

// Borrows the bytes of the string. A temporary made from a literal lives until the end of the full
// expression, long enough for a call that copies or compares at once, but such a range must not be
// kept in a variable.
MemRange Range(const std::string& text) { return MemRange(text.data(), text.size()); }

// ---- Read access ------------------------------------------------------------

TEST(BufferTest, ViewReportsItsPointerAndSize) {
  const char bytes[] = "hello";
  // Size 5 leaves out the terminating zero of the array.
  const Buffer buffer(bytes, 5);
  const BufferBase& base = buffer;
  EXPECT_EQ(base.Data(), bytes);
  EXPECT_EQ(base.Begin(), bytes);
  EXPECT_EQ(base.End(), bytes + 5);
  EXPECT_EQ(base.Size(), 5u);
  EXPECT_FALSE(base.IsEmpty());
  EXPECT_EQ(base.GetRange().Data(), bytes);
  EXPECT_EQ(base.GetRange().Size(), 5u);
  EXPECT_TRUE(Buffer().IsEmpty());
  EXPECT_EQ(Buffer().Data(), nullptr);
}

TEST(BufferTest, AtReturnsByteBelowSizeAndThrowsAtSize) {
  const Buffer buffer("abcde", 5);
  EXPECT_EQ(buffer.At(0), 'a');
  EXPECT_EQ(buffer.At(4), 'e');
  // The last valid index is 4. The listed values are the index and the size, here both 5.
  ExpectWrapped<std::out_of_range>([&] { buffer.At(5); }, "Argument larger than size", {"5", "5"});
  ExpectWrapped<std::out_of_range>([&] { Buffer().At(0); }, "Argument larger than size", {"0", "0"});
}

TEST(BufferTest, CompareOrdersByBytesThenLength) {
  struct Case {
    std::string left;
    std::string right;
    int sign;
  };
  // Equal prefixes are decided by length, so "ab" sorts before "abc". The last pair would turn
  // round if bytes were compared as signed, since 0x80 would then be -128.
  const Case cases[] = {
      {"abc", "abc", 0}, {"abc", "abd", -1}, {"abd", "abc", 1}, {"ab", "abc", -1},
      {"abc", "ab", 1},  {"", "", 0},        {"", "a", -1},     {"\x80", "\x7f", 1},  // unsigned bytes
  };
  for (const Case& c : cases) {
    // Only the sign is compared in this loop, because memcmp promises no particular magnitude.
    const int result = Buffer(c.left.data(), c.left.size()).Compare(Range(c.right));
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.left << " vs " << c.right;
  }
  // A differing byte gives the byte comparison's own value, a length
  // difference exactly -1 or 1.
  EXPECT_EQ(Buffer("abc", 3).Compare(Range("abd")), std::memcmp("abc", "abd", 3));
  // The two common bytes are equal, so the length alone decides.
  EXPECT_EQ(Buffer("ab", 2).Compare(Range("abc")), -1);
  EXPECT_EQ(Buffer("abc", 3).Compare(Range("ab")), 1);
}

TEST(BufferTest, StreamsUpperCaseHexPairsAndRestoresDecimal) {
  const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x7b};
  std::ostringstream stream;
  stream << Buffer(bytes, sizeof(bytes));
  // Each byte is followed by a blank, the last one too.
  EXPECT_EQ(stream.str(), "0A FF 00 7B ");
  // The stream must come back as it was: 255 prints in decimal again, and the later std::hex gives
  // "ff" in lower case, so the upper-case flag has not stuck either.
  stream << 255 << ' ' << std::hex << 255;
  EXPECT_EQ(stream.str(), "0A FF 00 7B 255 ff");

  std::ostringstream empty;
  empty << Buffer();
  EXPECT_EQ(empty.str(), "");
}

// ---- GetBuffer --------------------------------------------------------------

TEST(MutableBufferTest, GetBufferChecksOffsetAndLength) {
  MutableBuffer buffer(Range("0123456789"));
  struct Case {
    uint64_t offset;
    uint64_t length;
    std::string expected;
  };
  // Length 0 reads to the end, so offset 4 gives 6 bytes. An offset equal to the size is still
  // valid and gives an empty range; only 11 and above is refused.
  const Case good[] = {{0, 0, "0123456789"}, {4, 0, "456789"}, {4, 6, "456789"},
                       {9, 1, "9"},          {10, 0, ""},      {0, 10, "0123456789"}};
  for (const Case& c : good) {
    const MemRange range = buffer.GetBuffer(c.offset, c.length);
    EXPECT_EQ(Text(range), c.expected) << c.offset << "," << c.length;
    EXPECT_EQ(range.Data(), buffer.Data() + c.offset);
  }
  ExpectWrapped<std::out_of_range>([&] { buffer.GetBuffer(11, 0); }, "The offset should not be greater than size",
                                   {"11", "10"});
  // 4 + 7 = 11 is one more than the 10 bytes held.
  ExpectWrapped<std::out_of_range>([&] { buffer.GetBuffer(4, 7); }, "Offset plus len should not exceed size",
                                   {"4", "7", "10"});
  // A length whose sum with the offset wraps around must not pass the check.
  ExpectWrapped<std::out_of_range>([&] { buffer.GetBuffer(5, kMax); }, "Offset plus len should not exceed size",
                                   {"5", std::to_string(kMax), "10"});
  // Reading through GetBuffer does not grow the buffer, not even on a refused request.
  EXPECT_EQ(buffer.Size(), 10u);
}

// ---- Copy into an owning buffer ---------------------------------------------

TEST(MutableBufferTest, CopyGrowsExactlyToOffsetPlusCount) {
  const std::string source = "0123456789";
  struct Case {
    uint64_t offset;
    uint64_t length;
    uint64_t expected_size;
    std::string expected_tail;
  };
  // Length 0 copies the whole source: offset 4 plus 10 bytes gives size 14, while offset 4 with
  // length 3 gives 7.
  const Case cases[] = {
      {4, 0, 14, "0123456789"}, {4, 3, 7, "012"}, {0, 0, 10, "0123456789"}, {0, 10, 10, "0123456789"}};
  for (const Case& c : cases) {
    MutableBuffer target;
    const MemRange written = target.Copy(Range(source), c.offset, c.length);
    EXPECT_EQ(target.Size(), c.expected_size);
    // Compared with the pointer after the copy, since growing may have moved the storage.
    EXPECT_EQ(written.Data(), target.Data() + c.offset);
    EXPECT_EQ(Text(written), c.expected_tail);
    // Read from the offset on; the bytes before it were not written by the copy, so nothing is
    // expected of them.
    EXPECT_EQ(Text(target.GetBuffer(c.offset, 0)), c.expected_tail);
  }
}

TEST(MutableBufferTest, CopyKeepsBytesBeforeTheOffsetWhenGrowing) {
  MutableBuffer target(Range("abcd"));
  // Ends at 3 + 3 = 6, so the buffer grows from 4 to 6 and the 'd' is overwritten.
  target.Copy(Range("XYZ"), 3);
  EXPECT_EQ(Text(target.GetRange()), "abcXYZ");
  // Ends at 2, inside the buffer: the size stays 6, as a copy does not shrink its target.
  target.Copy(Range("12"), 0);
  EXPECT_EQ(Text(target.GetRange()), "12cXYZ");
}

TEST(MutableBufferTest, CopyOfEmptySourceBeyondTheEndGrowsToTheOffset) {
  MutableBuffer target(Range("abcd"));
  // Nothing is written, but the end is 8 + 0 = 8 and the buffer still grows to it. Bytes 4 to 7
  // have no defined contents and are not checked.
  const MemRange written = target.Copy(MemRange(), 8);
  EXPECT_EQ(target.Size(), 8u);
  EXPECT_EQ(written.Size(), 0u);
  EXPECT_EQ(Text(target.GetBuffer(0, 4)), "abcd");
}

TEST(MutableBufferTest, CopyLongerThanSourceThrowsAndLeavesTargetAlone) {
  MutableBuffer target(Range("abcd"));
  // Asks for 11 bytes of a 10-byte source. The check must come before any growth, or the target
  // would no longer be "abcd".
  ExpectWrapped<std::out_of_range>([&] { target.Copy(Range("0123456789"), 0, 11); },
                                   "len cannot be greater than the size of the source buffer", {"11", "10"});
  EXPECT_EQ(Text(target.GetRange()), "abcd");
}

TEST(MutableBufferTest, CopyPrepareThenCopyImplAssemblesPieces) {
  MutableBuffer target;
  // Sizes the target for the whole 9 bytes once and returns the resolved count. The CopyImpl calls
  // then place the pieces at offsets 0 and 3, and 3 + 6 fills it exactly.
  EXPECT_EQ(target.CopyPrepare(9, 0, 0), 9u);
  EXPECT_EQ(target.Size(), 9u);
  target.CopyImpl(Range("abc"), 0, 3);
  target.CopyImpl(Range("defghi"), 3, 6);
  EXPECT_EQ(Text(target.GetRange()), "abcdefghi");
}

// ---- Fill, At, SetBufferSize on an owning buffer ----------------------------

TEST(MutableBufferTest, FillCoversTheRequestedRangeAndGrows) {
  struct Case {
    uint64_t offset;
    uint64_t length;
    uint64_t expected_size;
    std::string expected_prefix;  // the bytes with defined contents afterwards
    // Size of the range that Fill returns, which is 0 when the offset is at or beyond the end and
    // no length is given.
    uint64_t written;
  };
  const Case cases[] = {
      {0, 0, 5, "xxxxx", 5},    // length 0: up to the end
      {2, 0, 5, "abxxx", 3},    //
      {1, 2, 5, "axxde", 2},    //
      {3, 4, 7, "abcxxxx", 4},  // grows to offset + length
      {5, 0, 5, "abcde", 0},    // at the end: nothing
      {7, 0, 7, "abcde", 0},    // beyond the end: grows to the offset only
  };
  for (const Case& c : cases) {
    // A fresh buffer for each case, because Fill may change both contents and size.
    MutableBuffer buffer(Range("abcde"));
    const MemRange filled = buffer.Fill('x', c.offset, c.length);
    EXPECT_EQ(filled.Data(), buffer.Data() + c.offset);
    EXPECT_EQ(filled.Size(), c.written) << c.offset << "," << c.length;
    EXPECT_EQ(buffer.Size(), c.expected_size) << c.offset << "," << c.length;
    // Only the defined prefix is compared: after growing from 5 to 7 with nothing filled, bytes 5
    // and 6 may hold anything.
    EXPECT_EQ(Text(buffer.GetBuffer(0, c.expected_prefix.size())), c.expected_prefix);
  }
}

TEST(MutableBufferTest, FillUsesTheLowEightBitsOfTheValue) {
  MutableBuffer buffer(3);
  // 0x1AB does not fit a byte; the upper bits are dropped and 0xAB is stored, as memset does.
  buffer.Fill(0x1AB);
  for (uint64_t i = 0; i < 3; ++i) {
    // The cast matters where char is signed: 0xAB would otherwise compare as -85.
    EXPECT_EQ(static_cast<uint8_t>(buffer.Data()[i]), 0xAB);
  }
}

TEST(MutableBufferTest, MutableAtPastTheEndGrowsByExactlyOne) {
  MutableBuffer buffer(Range("abcde"));
  // On a non-const buffer At returns a writable pointer and grows on demand, where the read-only
  // form throws. Index 5 needs size 6.
  char* byte = buffer.At(5);
  EXPECT_EQ(buffer.Size(), 6u);
  // Pointers taken before a growing call may be stale, so the current Data() is used.
  EXPECT_EQ(byte, buffer.Data() + 5);
  *byte = 'f';
  EXPECT_EQ(Text(buffer.GetRange()), "abcdef");
  *buffer.At(0) = 'A';
  EXPECT_EQ(buffer.Size(), 6u);
  // as_const selects the reading overload, which gives the byte itself and not a pointer to it.
  EXPECT_EQ(std::as_const(buffer).At(0), 'A');
}

TEST(MutableBufferTest, SetBufferSizeReallocatesExactlyAndKeepsThePrefix) {
  MutableBuffer buffer(Range("abcdef"));
  buffer.SetBufferSize(3);
  EXPECT_EQ(Text(buffer.GetRange()), "abc");
  // Growing again defines no new contents: only the first 3 of the 5 bytes are checked.
  buffer.Resize(5);
  EXPECT_EQ(buffer.Size(), 5u);
  EXPECT_EQ(Text(buffer.GetBuffer(0, 3)), "abc");
  const char* before = buffer.Data();
  // Asking for the current size must keep the storage, so pointers into it stay valid.
  buffer.SetBufferSize(5);
  EXPECT_EQ(buffer.Data(), before);
  // Size 0 leaves no storage behind: the pointer becomes null.
  buffer.SetBufferSize(0);
  EXPECT_EQ(buffer.Data(), nullptr);
  EXPECT_TRUE(buffer.IsEmpty());
}

TEST(MutableBufferTest, SetBufferSizeBeyondSignedRangeFailsAndKeepsTheBuffer) {
  MutableBuffer buffer(Range("abc"));
  // 2^63, the first size that no longer fits a signed 64-bit integer.
  const uint64_t tooBig = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  EXPECT_THROW(buffer.SetBufferSize(tooBig), std::bad_alloc);
  EXPECT_THROW(buffer.SetBufferSize(kMax), std::bad_alloc);
  // The failed requests must leave the old storage in place, so a caller can go on using the
  // buffer after catching bad_alloc.
  EXPECT_EQ(Text(buffer.GetRange()), "abc");
}

TEST(MutableBufferTest, WritesEndingBeyondTwoToTheSixtyFourFailInsteadOfWrapping) {
  MutableBuffer buffer(Range("abcdef"));
  // The end, 2^64 - 1 + 2, wraps to 1, which would look like a write inside the 6 bytes.
  EXPECT_THROW(buffer.Copy(Range("xy"), kMax), std::bad_alloc);
  // Here 2^64 - 2 + 4 wraps to 2.
  EXPECT_THROW(buffer.Fill('x', kMax - 1, 4), std::bad_alloc);
  // Index 2^64 - 1 would need a size of 2^64, which wraps to 0.
  EXPECT_THROW(buffer.At(kMax), std::bad_alloc);
  EXPECT_EQ(Text(buffer.GetRange()), "abcdef");
}

TEST(MutableBufferTest, SizeConstructorAndRangeConstructorAllocateExactly) {
  EXPECT_EQ(MutableBuffer(7).Size(), 7u);
  EXPECT_EQ(MutableBuffer(uint64_t{0}).Data(), nullptr);
  const std::string text = "key";
  MutableBuffer copy{Range(text)};
  // The range constructor copies the bytes and does not keep the caller's pointer.
  EXPECT_NE(copy.Data(), text.data());
  EXPECT_EQ(Text(copy.GetRange()), "key");
  EXPECT_EQ(MutableBuffer(MemRange()).Data(), nullptr);
}

// ---- Ownership --------------------------------------------------------------

TEST(MutableBufferTest, CopiesOwnTheirBytes) {
  MutableBuffer original(Range("abc"));
  MutableBuffer copy(original);
  EXPECT_NE(copy.Data(), original.Data());
  *original.At(0) = 'X';
  // The write to the original has not reached the copy, so the two share no storage.
  EXPECT_EQ(Text(copy.GetRange()), "abc");

  MutableBuffer assigned(Range("longer text"));
  // Assignment replaces the 11 bytes held before with 3; nothing of the longer text remains.
  assigned = original;
  EXPECT_EQ(Text(assigned.GetRange()), "Xbc");
  EXPECT_NE(assigned.Data(), original.Data());

  const char* before = assigned.Data();
  // A self-assignment on purpose, the case under test: the warning against
  // it is silenced for this line only.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wself-assign-overloaded"
#endif
  assigned = assigned;  // same pointer and size: nothing happens
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  EXPECT_EQ(assigned.Data(), before);

  MutableBuffer empty;
  MutableBuffer emptyCopy(empty);
  EXPECT_EQ(emptyCopy.Data(), nullptr);
  // Assigning an empty buffer drops the storage held, leaving a null pointer and size 0.
  assigned = empty;
  EXPECT_EQ(assigned.Data(), nullptr);
  EXPECT_EQ(assigned.Size(), 0u);
}

TEST(MutableBufferTest, MovesTransferStorageAndEmptyTheSource) {
  // Standard containers such as std::vector move their elements on reallocation only if the move
  // cannot throw, and copy them otherwise.
  static_assert(std::is_nothrow_move_constructible_v<MutableBuffer>);
  static_assert(std::is_nothrow_move_assignable_v<MutableBuffer>);
  MutableBuffer source(Range("abc"));
  const char* storage = source.Data();
  MutableBuffer moved(std::move(source));
  // The same address proves that the bytes were handed over and not copied.
  EXPECT_EQ(moved.Data(), storage);
  // A moved-from buffer is defined to be empty here, not merely in some valid state.
  EXPECT_EQ(source.Data(), nullptr);
  EXPECT_EQ(source.Size(), 0u);

  MutableBuffer target(Range("old"));
  // The target already owns bytes of its own, which the storage taken over replaces.
  target = std::move(moved);
  EXPECT_EQ(target.Data(), storage);
  EXPECT_EQ(Text(target.GetRange()), "abc");
  EXPECT_TRUE(moved.IsEmpty());

  // A self-move on purpose, the case under test (it must keep the storage):
  // the warning against it is silenced for this line only.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wself-move"
#endif
  target = std::move(target);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  EXPECT_EQ(target.Data(), storage);
}

TEST(MutableBufferTest, ResetFreesAndEmpties) {
  MutableBuffer buffer(Range("abc"));
  buffer.Reset();
  EXPECT_EQ(buffer.Data(), nullptr);
  EXPECT_EQ(buffer.Size(), 0u);
  // A reset buffer is still usable and grows from nothing, here to 3 bytes.
  buffer.Copy(Range("new"));
  EXPECT_EQ(Text(buffer.GetRange()), "new");
}

TEST(MutableBufferTest, PairKeepsKeyRangeAliveAfterTheKeys) {
  MutableBufferPair pair;
  {
    std::string first = "first key";
    std::string last = "last key";
    pair = MutableBufferPair(MutableBuffer(Range(first)), MutableBuffer(Range(last)));
    // Overwrites the source keys in place before they go out of scope, so a pair that only pointed
    // at them would show '#' characters.
    first.assign(first.size(), '#');
    last.assign(last.size(), '#');
  }
  EXPECT_EQ(Text(pair.first.GetRange()), "first key");
  EXPECT_EQ(Text(pair.second.GetRange()), "last key");
}

// ---- Views over fixed storage -----------------------------------------------

class FixedBufferTest : public ::testing::Test {
 protected:
  // Must stay declared before buffer_, whose initialiser takes its address and size. The eight
  // characters carry no terminating zero.
  std::array<char, 8> storage_{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  BasicMutableBuffer buffer_{storage_.data(), storage_.size()};

  // Reads the array directly and not through buffer_, so it shows what is really in memory even
  // after the buffer has been reset.
  std::string Storage() const { return std::string(storage_.data(), storage_.size()); }
};

TEST_F(FixedBufferTest, WritesInsideTheStorageGoToTheCallersMemory) {
  // The returned range points into the caller's array: no private copy is made.
  const MemRange written = buffer_.Copy(Range("XYZ"), 2);
  EXPECT_EQ(written.Data(), storage_.data() + 2);
  // Length 0 fills to the end, bytes 6 and 7. The steps give "abXYZfgh", then "abXYZf--", and the
  // next write makes the first byte '0'.
  buffer_.Fill('-', 6);
  *buffer_.At(0) = '0';
  EXPECT_EQ(Storage(), "0bXYZf--");
  EXPECT_EQ(buffer_.Size(), 8u);
}

TEST_F(FixedBufferTest, EveryWritePastTheEndRefusesToExpandAndWritesNothing) {
  // These calls would need more than the 8 bytes there are: 6 + 3 = 9, 4 + 5 = 9, index 8 needs 9,
  // a UUID takes 16. An empty copy or fill at offset 9 is refused too, although it has no byte to
  // write.
  const std::function<void()> writes[] = {
      [&] { buffer_.Copy(Range("XYZ"), 6); },
      [&] { buffer_.Copy(Range("0123456789")); },
      [&] { buffer_.Copy(MemRange(), 9); },
      [&] { buffer_.Fill('x', 4, 5); },
      [&] { buffer_.Fill('x', 9, 0); },
      [&] { buffer_.At(8); },
      [&] { buffer_.Resize(9); },
      [&] { buffer_.SetBufferSize(kMax); },
      [&] { buffer_.CopyPrepare(3, 6, 0); },
      [&] { Serialize(boost::uuids::uuid{}, &buffer_, 0); },
  };
  for (const auto& write : writes) {
    // Even the huge size gives this error, where an owning buffer throws bad_alloc.
    ExpectWrapped<std::out_of_range>(write, "This buffer cannot be expanded!");
    // No partial write is allowed: the copy of "XYZ" at 6 must not store the two bytes that would
    // fit.
    EXPECT_EQ(Storage(), "abcdefgh");
    EXPECT_EQ(buffer_.Size(), 8u);
  }
}

TEST_F(FixedBufferTest, ShrinkingIsNotImplementedAndTheSameSizeIsAccepted) {
  // Shrinking raises a different exception from growing, and size 0 is no exception to that.
  ExpectWrapped<NotImplementedException>([&] { buffer_.SetBufferSize(4); }, "This operation is not implemented.");
  ExpectWrapped<NotImplementedException>([&] { buffer_.Resize(0); }, "This operation is not implemented.");
  // Asking for the size already there is accepted and changes nothing.
  buffer_.SetBufferSize(8);
  buffer_.Resize(8);
  EXPECT_EQ(buffer_.Size(), 8u);
}

TEST_F(FixedBufferTest, ResetForgetsTheStorageWithoutTouchingIt) {
  buffer_.Reset();
  // Only the view is cleared; the memory belongs to the caller and keeps its contents.
  EXPECT_EQ(buffer_.Data(), nullptr);
  EXPECT_EQ(buffer_.Size(), 0u);
  EXPECT_EQ(Storage(), "abcdefgh");
}

TEST_F(FixedBufferTest, MutableInterfaceWritesThroughTheBaseClass) {
  MutableBufferBase& base = buffer_;
  // Called through the base reference, these writes must still land in the array: "a12defgh"
  // first, then '#' over the first byte.
  base.Copy(Range("12"), 1);
  base.Data()[0] = '#';
  EXPECT_EQ(Storage(), "#12defgh");
  // Index 7 is the last valid one, so At returns its address without trying to grow.
  EXPECT_EQ(base.At(std::as_const(base).Size() - 1), storage_.data() + 7);
}

// ---- Serialisation ----------------------------------------------------------

TEST(BufferSerializationTest, DeserializesUnsignedIntegersInHostOrder) {
  const uint8_t bytes[] = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  const MemRange source(bytes, sizeof(bytes));
  uint32_t value32 = 0;
  // The result is the offset after the value, 4 + 4 = 8, and not the number of bytes read.
  EXPECT_EQ(Deserialize(source, &value32, 4), 8u);
  uint32_t expected32;
  // The expected value is made with memcpy from the same bytes, so the test holds on little-endian
  // and big-endian hosts alike.
  std::memcpy(&expected32, bytes + 4, 4);
  EXPECT_EQ(value32, expected32);
  EXPECT_EQ(Deserialize(source, &value32, 1), 5u);  // unaligned
  std::memcpy(&expected32, bytes + 1, 4);
  EXPECT_EQ(value32, expected32);
  uint8_t value8 = 0;
  EXPECT_EQ(Deserialize(source, &value8, 0), 1u);
  EXPECT_EQ(value8, 0xAA);
  uint64_t value64 = 0;
  EXPECT_EQ(Deserialize(source, &value64, 0), 8u);
  // Of the three types checked only the unsigned integer qualifies; signed integers and bool are
  // kept out.
  static_assert(UnsignedIntegralTypeTrait<uint16_t>::value);
  static_assert(!UnsignedIntegralTypeTrait<int32_t>::value);
  static_assert(!UnsignedIntegralTypeTrait<bool>::value);
}

TEST(BufferSerializationTest, DeserializeFromTooShortSourceThrows) {
  const char bytes[8] = {};
  const MemRange source(bytes, sizeof(bytes));
  // A marker value, to show that a failed read leaves the output as it was.
  uint32_t value32 = 7;
  // 6 + 4 = 10 exceeds 8. The values reported are source size, offset and width of the type.
  ExpectWrapped<SerializationException>([&] { Deserialize(source, &value32, 6); }, "Serialization exception.",
                                        {"8", "6", "4"});
  EXPECT_EQ(value32, 7u);
  uint8_t value8 = 0;
  // An offset equal to the size leaves no room even for a single byte.
  ExpectWrapped<SerializationException>([&] { Deserialize(source, &value8, 8); }, "Serialization exception.",
                                        {"8", "8", "1"});
  // 2^64 - 2 + 4 wraps to 2, which a plain sum check would accept as lying within the 8 bytes.
  ExpectWrapped<SerializationException>([&] { Deserialize(source, &value32, kMax - 1); }, "Serialization exception.",
                                        {"8", std::to_string(kMax - 1), "4"});
  boost::uuids::uuid uuid{};
  ExpectWrapped<SerializationException>([&] { Deserialize(source, &uuid, 0); }, "Serialization exception.",
                                        {"8", "0", "16"});
}

TEST(BufferSerializationTest, UuidRoundTripsAsItsBytes) {
  boost::uuids::uuid uuid;
  for (size_t i = 0; i < uuid.size(); ++i) {
    // Sixteen different bytes, 0xF0 to 0xFF, so a swapped or shifted byte would show.
    uuid.data[i] = static_cast<uint8_t>(0xF0 + i);
  }
  MutableBuffer target(Range("ab"));
  // Written after the 2 bytes already there: the target grows to 2 + 16 = 18, which is also the
  // offset returned.
  EXPECT_EQ(Serialize(uuid, &target, 2), 18u);
  EXPECT_EQ(target.Size(), 18u);
  // The 16 bytes are stored raw and in order, with no length or other prefix before them.
  EXPECT_EQ(std::memcmp(target.Data() + 2, uuid.data, 16), 0);

  boost::uuids::uuid read{};
  EXPECT_EQ(Deserialize(target.GetRange(), &read, 2), 18u);
  EXPECT_EQ(read, uuid);
}

}  // namespace
