// The record of one file-metadata change and the block attribute it travels
// as: construction, the serialized form byte for byte, decoding of the older
// short forms and of damaged input, comparison and the text of log lines.
#include "Metadata/KvHelpers/FileMetadataOperation.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "ThrownBy.h"

namespace {

std::string Bytes(const Tuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); }

/// The 24 bytes of element 1: the three numbers little-endian.
std::string Times(uint64_t blockSize, uint64_t createTime, uint64_t updateTime) {
  std::string bytes;
  for (uint64_t value : {blockSize, createTime, updateTime}) {
    for (int i = 0; i < 8; ++i) {
      bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
  }
  return bytes;
}

Tuple Record(const std::string& times) {
  Tuple tuple;
  tuple.Append(TupleElement(uint64_t{7})).Append(TupleElement(MemRange(times.data(), times.size())));
  return tuple;
}

}  // namespace

TEST(FileMetadataOperation, ADefaultRecordTakesOneClockReadingForBothTimes) {
  const FileMetadataOperation operation;
  EXPECT_EQ(operation.updateTime, operation.createTime);
  EXPECT_GT(operation.updateTime, uint64_t{1'600'000'000} * 1'000'000'000);
  EXPECT_EQ(operation.blockSize, 0u);
  EXPECT_EQ(operation.fileSize, 0u);
  EXPECT_EQ(operation.tiering.lastAccessDay, 0u);
  EXPECT_FALSE(operation.truncate);
}

TEST(FileMetadataOperation, TheSerializedFormIsThePlainTupleOfFourElements) {
  const FileMetadataOperation operation(/*createTime=*/0x0102, /*updateTime=*/0x0304, /*blockSize=*/0x0506,
                                        /*fileSize=*/0x0708, TieringData{0x090A});
  const std::string times = Times(0x0506, 0x0102, 0x0304);
  Tuple tiering;
  tiering.Append(TupleElement(uint64_t{0x090A}));
  Tuple expected;
  expected.Append(TupleElement(UINT64_MAX))
      .Append(TupleElement(MemRange(times.data(), times.size())))
      .Append(TupleElement(uint64_t{0x0708}))
      .Append(TupleElement(tiering));
  EXPECT_EQ(operation.Serialize(), Bytes(expected));
  // Element 1 holds exactly the 24 bytes, least significant byte first.
  EXPECT_EQ(times.substr(0, 2), std::string("\x06\x05", 2));
  EXPECT_EQ(FileMetadataOperation(operation.Serialize()), operation);
}

TEST(FileMetadataOperation, DecodingAcceptsTheOlderShortFormsAndIgnoresElementZero) {
  struct Case {
    const char* name;
    size_t elements;
    uint64_t fileSize;
    uint64_t lastAccessDay;
  };
  const std::string times = Times(30, 10, 20);
  Tuple tiering;
  tiering.Append(TupleElement(uint64_t{9}));
  for (const Case& c :
       {Case{"two elements", 2, 30, 0}, Case{"three elements", 3, 44, 0}, Case{"four elements", 4, 44, 9}}) {
    SCOPED_TRACE(c.name);
    Tuple record = Record(times);
    if (c.elements > 2) {
      record.Append(TupleElement(uint64_t{44}));
    }
    if (c.elements > 3) {
      record.Append(TupleElement(tiering));
    }
    const FileMetadataOperation decoded(Bytes(record));
    EXPECT_EQ(decoded.blockSize, 30u);
    EXPECT_EQ(decoded.createTime, 10u);
    EXPECT_EQ(decoded.updateTime, 20u);
    EXPECT_EQ(decoded.fileSize, c.fileSize);
    EXPECT_EQ(decoded.tiering.lastAccessDay, c.lastAccessDay);
    EXPECT_FALSE(decoded.truncate);
  }
}

TEST(FileMetadataOperation, DamagedRecordsAreRefusedWithoutReadingPastTheirElements) {
  const std::string times = Times(1, 2, 3);
  Tuple one;
  one.Append(TupleElement(UINT64_MAX));
  Tuple emptyTiering = Record(times);
  emptyTiering.Append(TupleElement(uint64_t{1})).Append(TupleElement(Tuple()));
  const Tuple shortTimes = Record(times.substr(0, 23));
  Tuple numberTimes;
  numberTimes.Append(TupleElement(UINT64_MAX)).Append(TupleElement(uint64_t{5}));

  for (const std::string& tooShort : {Bytes(one), std::string()}) {
    EXPECT_TRUE(ThrownBy<std::out_of_range>([&] { FileMetadataOperation{tooShort}; }).thrown);
  }
  EXPECT_EQ(ThrownBy<std::out_of_range>([&] {
              FileMetadataOperation{Bytes(emptyTiering)};
            }).message.rfind("TupleElementIterator past last element on key: ", 0),
            0u);
  for (const std::string& damaged : {Bytes(shortTimes), Bytes(numberTimes), std::string("\x08\xFF\x7F", 3)}) {
    const Thrown thrown = ThrownBy<KeyValueParseException>([&] { FileMetadataOperation{damaged}; });
    EXPECT_EQ(thrown.message, "Error parsing expected key or value structure.");
    EXPECT_EQ(thrown.extras.front(), "FileMetadataOperation");
  }
}

TEST(FileMetadataOperation, ATruncatingChangeNeverTravelsAndIsEqualToItsPlainTwin) {
  FileMetadataOperation truncating(1, 2, 3, 4, TieringData{5});
  truncating.truncate = true;
  const FileMetadataOperation plain(1, 2, 3, 4, TieringData{5});
  EXPECT_EQ(truncating, plain);
  EXPECT_EQ(ThrownBy<AssertionFailedException>([&] { truncating.Serialize(); }).message, "Assertion failed.");

  const std::vector<FileMetadataOperation> others = {{9, 2, 3, 4, TieringData{5}},
                                                     {1, 9, 3, 4, TieringData{5}},
                                                     {1, 2, 9, 4, TieringData{5}},
                                                     {1, 2, 3, 9, TieringData{5}},
                                                     {1, 2, 3, 4, TieringData{9}}};
  for (const FileMetadataOperation& other : others) {
    EXPECT_NE(other, plain) << other;
  }
}

TEST(FileMetadataOperation, TheLogTextNamesTheFieldsInOrderWithBalancedParentheses) {
  FileMetadataOperation operation;
  operation.updateTime = 1;
  operation.createTime = 2;
  operation.blockSize = 3;
  operation.fileSize = 4;
  operation.tiering.lastAccessDay = 5;
  std::ostringstream text;
  text << operation;
  EXPECT_EQ(text.str(),
            "FileMetadataOperation(updateTime=1, createTime=2, blockSize=3, fileSize=4, truncate=0, "
            "TieringData(lastAccessDay=5))");
}
