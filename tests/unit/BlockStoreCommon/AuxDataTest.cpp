// Block attribute maps in the aux area, metadata blocks, the checks of the
// blocks of put and truncate requests, and block counts of file sizes.
#include "BlockStore/Common/AuxDataHelper.h"

#include <cstring>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/Common/MetadataOperationUtils.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/TextUtils.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"

namespace BlockStore {
namespace {

class AuxDataTest : public testing::Test {
 protected:
  void SetUp() override { BlockBuffer::SetBlockDataSize(4096); }
  void TearDown() override { BlockBuffer::ReleasePooledBuffers(); }

  static std::string AuxBytes(const Block& block, size_t length) {
    return std::string(block.buffer.GetAuxBuffer().Data(), length);
  }
};

FileMetadataOperation Change(uint64_t size) { return FileMetadataOperation(1, 2, 4096, size, TieringData{3}); }

template <typename Exception, typename Call>
std::string MessageOf(Call call) {
  try {
    call();
  } catch (const Exception& error) {
    return GetOriginalExceptionMessage(error);
  }
  return "no exception";
}

TEST_F(AuxDataTest, OneEntryToTheByte) {
  const MutableBuffer bytes = AuxDataHelper::Serialize({{"k", "v"}}, 1124);
  ASSERT_EQ(bytes.Size(), 34u);
  const std::string expected = std::string("\xC0\xDE\xBA\x5E", 4) +      // signature
                               std::string("\x03\x1E\x00\x00\x00", 5) +  // HeaderLen 30
                               std::string("\x03\x01\x00\x00\x00", 5) +  // version 1
                               std::string("\x03\x64\x04\x00\x00", 5) +  // buffer size 1124
                               std::string("\x03\x01\x00\x00\x00", 5) +  // one entry
                               std::string("\x01\x01\x00k\x00", 5) + std::string("\x01\x01\x00v\x00", 5);
  EXPECT_EQ(std::string(bytes.Data(), bytes.Size()), expected);
  uint32_t bufferSize = 0;
  EXPECT_EQ(AuxDataHelper::Deserialize(bytes.GetRange(), &bufferSize), (AuxData{{"k", "v"}}));
  EXPECT_EQ(bufferSize, 1124u);

  Block block(0, BlockBuffer(100));
  block.WriteAuxAttributes({{"k", "v"}});
  EXPECT_EQ(AuxBytes(block, 34).substr(0, 14), expected.substr(0, 14));
  EXPECT_EQ(AuxBytes(block, 1024).substr(34), std::string(1024 - 34, '\0'));
  EXPECT_EQ(block.ParseAuxAttributes(), (AuxData{{"k", "v"}}));
}

TEST_F(AuxDataTest, EmptyMapsAndForeignAreas) {
  EXPECT_TRUE(AuxDataHelper::Serialize({}, 10).IsEmpty());
  Block block(0, BlockBuffer(10));
  block.WriteAuxAttributes({{"a", "b"}});
  block.WriteAuxAttributes({});
  EXPECT_EQ(AuxBytes(block, 1024), std::string(1024, '\0'));
  EXPECT_TRUE(block.ParseAuxAttributes().empty());
  std::memcpy(block.buffer.GetAuxBuffer().Data(), "\xC0\xDE\xBA\x5F", 4);
  EXPECT_TRUE(block.ParseAuxAttributes().empty());
  EXPECT_TRUE(Block().ParseAuxAttributes().empty());
  EXPECT_TRUE(AuxDataHelper::Deserialize(MemRange(), nullptr).empty());
  EXPECT_THROW(AuxDataHelper::Deserialize(MemRange("\xC0\xDE", 2), nullptr), std::bad_cast);
}

TEST_F(AuxDataTest, DamagedAreasAreRefused) {
  const MutableBuffer good = AuxDataHelper::Serialize({{"key", "value"}, {"raw_size", "77"}}, 0);
  struct Case {
    const char* name;
    size_t at;
    char byte;
    size_t keep;
    const char* detail;
  };
  const Case cases[] = {
      {"header length 0", 5, 0, 0, "HeaderLen"},
      {"version 2", 10, 2, 0, "Unknown version for deserialization"},
      {"cut after the count", 0, 0, 24, "HeaderLen"},
      {"cut inside an entry", 0, 0, 40, "HeaderLen"},
      // A string whose length runs past the elements, and past the area.
      {"long key", 25, 120, 0, "HeaderLen"},
      {"longest key", 26, '\xFF', 0, "HeaderLen"},
      {"count past the entries", 20, 3, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string area(good.Data(), good.Size());
    if (c.keep != 0) {
      area.resize(c.keep);
    } else {
      area[c.at] = c.byte;
    }
    // The map and the look-up of one attribute refuse alike.
    const MemRange bytes(area.data(), area.size());
    for (const auto& read :
         std::vector<std::function<void()>>{[&] { AuxDataHelper::Deserialize(bytes, nullptr); },
                                            [&] { AuxDataHelper::FindAttribute(bytes, "raw_size"); }}) {
      try {
        read();
        ADD_FAILURE() << "read a damaged area";
      } catch (const ObjectLayout::ObjectSerializerParseException& error) {
        ASSERT_NE(c.detail, nullptr);
        const auto& details = dynamic_cast<const ExceptionDetails&>(error);
        EXPECT_EQ(details.AdditionalArguments().front(), c.detail);
      } catch (const std::out_of_range& error) {
        EXPECT_EQ(c.detail, nullptr);
        EXPECT_NE(std::string(GetOriginalExceptionMessage(error)).find("TupleElementIterator past last element"),
                  std::string::npos);
      }
    }
  }
}

// One attribute looked up is what the map holds under its name, empty text
// when it holds none, for the areas the map is read from.
TEST_F(AuxDataTest, OneAttributeIsWhatTheMapHolds) {
  const std::vector<AuxData> maps = {
      {},
      {{"tag", "0123456789abcdef"}},
      {{"iv", "x"}, {"tag", "t"}, {"zz", "last"}},
      {{"tag", ""}, {"other", "o"}},
      {{"ta", "short"}, {"tags", "long"}},
  };
  for (const AuxData& map : maps) {
    const MutableBuffer bytes = AuxDataHelper::Serialize(map, 4096);
    for (const char* name : {"tag", "zz", "ta", "absent", ""}) {
      SCOPED_TRACE(std::string(name) + " of " + std::to_string(map.size()) + " entries");
      const auto held = map.find(name);
      EXPECT_EQ(AuxDataHelper::FindAttribute(bytes.GetRange(), name), held == map.end() ? "" : held->second);
    }
  }
  const std::string foreign("\xC0\xDE\xBA\x5F and more", 12);
  EXPECT_EQ(AuxDataHelper::FindAttribute(MemRange(foreign.data(), foreign.size()), "tag"), "");
  EXPECT_THROW(AuxDataHelper::FindAttribute(MemRange("\xC0\xDE", 2), "tag"), std::bad_cast);
}

// What a read of one attribute of an area ends with: the text it found, or
// the kind, message and first detail of what it threw.
template <typename Read>
std::string OutcomeOf(Read read) {
  try {
    return "found \"" + read() + "\"";
  } catch (const std::exception& error) {
    const auto* details = dynamic_cast<const ExceptionDetails*>(&error);
    return std::string("threw ") + typeid(error).name() + ": " + GetOriginalExceptionMessage(error) + " / " +
           (details == nullptr || details->AdditionalArguments().empty() ? std::string()
                                                                         : details->AdditionalArguments().front());
  }
}

// The look-up of one attribute answers, for every area however damaged, as
// the map read from it does: the value or "", or the same error. The areas
// are the forms written (a few maps), each byte of each set to a few values,
// each cut at every length, and areas laid out otherwise than they are
// written (compact strings, a nested tuple, a name twice, elements after
// the entries).
TEST_F(AuxDataTest, OneAttributeOfADamagedAreaIsWhatTheMapOfItHolds) {
  std::vector<std::string> areas;
  for (const AuxData& map : std::vector<AuxData>{{{"tag", "0123456789abcdef"}},
                                                 {{"iv", "x"}, {"tag", "t"}},
                                                 {{"tag", ""}, {"tag2", "second"}},
                                                 {{"", "unnamed"}, {"tag", "v"}}}) {
    const MutableBuffer written = AuxDataHelper::Serialize(map, 4096);
    // As a block's area holds it: zero bytes behind the entries.
    const std::string area = std::string(written.Data(), written.Size()) + std::string(8, '\0');
    for (size_t at = 0; at < area.size(); ++at) {
      for (const int change : {0, 1, -1, 0x80}) {
        std::string damaged = area;
        damaged[at] = static_cast<char>(change == 0 ? 0 : change == 0x80 ? area[at] ^ 0x80 : area[at] + change);
        areas.push_back(damaged);
      }
      areas.push_back(area.substr(0, at));
    }
    areas.push_back(area);
  }
  const std::string signature("\xC0\xDE\xBA\x5E", 4);
  const auto number = [](uint32_t value) {
    return std::string("\x03", 1) + std::string(reinterpret_cast<const char*>(&value), 4);
  };
  const auto areaOf = [&](const std::string& entries, uint32_t count, uint32_t extra = 0) {
    const std::string tail = number(1) + number(4096) + number(count) + entries;
    return signature + number(static_cast<uint32_t>(5 + tail.size() - extra)) + tail;
  };
  // "tag" -> "v": a compact key, a compact value, a nested tuple as the value.
  const std::string key = std::string("\x01\x03\x00tag\x00", 7);
  areas.push_back(areaOf(std::string("\x0D\x03tag\x00", 6) + std::string("\x01\x01\x00v\x00", 5), 1));
  areas.push_back(areaOf(key + std::string("\x0D\x01v\x00", 4), 1));
  areas.push_back(areaOf(key + std::string("\x07\x02\x00\x02\x07", 5), 1));
  // A name twice: the map keeps its first value.
  areas.push_back(areaOf(key + std::string("\x01\x01\x00v\x00", 5) + key + std::string("\x01\x01\x00w\x00", 5), 2));
  // A number after the entries, inside the header length and outside it.
  areas.push_back(areaOf(key + std::string("\x01\x01\x00v\x00", 5) + number(9), 1));
  areas.push_back(areaOf(key + std::string("\x01\x01\x00v\x00", 5) + number(9), 1, 5));

  for (const std::string& area : areas) {
    const MemRange bytes(area.data(), area.size());
    for (const char* name : {"tag", "tag2", ""}) {
      SCOPED_TRACE(ToHexUpper(area) + " name \"" + name + "\"");
      const std::string byMap = OutcomeOf([&] {
        const AuxData map = AuxDataHelper::Deserialize(bytes, nullptr);
        const auto held = map.find(name);
        return held == map.end() ? std::string() : held->second;
      });
      EXPECT_EQ(OutcomeOf([&] { return std::string(AuxDataHelper::FindAttribute(bytes, name)); }), byMap);
    }
  }
}

// A map too large for the aux area is refused and the area keeps what it
// held: the crypto store's "iv" and "tag" must survive a failed write.
TEST_F(AuxDataTest, AnOversizedMapLeavesTheAreaAsItWas) {
  Block block(3, BlockBuffer(100));
  block.WriteAuxAttributes({{"iv", "012345678901"}, {"tag", "0123456789abcdef"}});
  const std::string before = AuxBytes(block, 1024);
  EXPECT_EQ(MessageOf<std::out_of_range>([&] {
              block.WriteAuxAttributes({{"big", std::string(1100, 'x')}});
            }),
            "This buffer cannot be expanded!");
  EXPECT_EQ(AuxBytes(block, 1024), before);
  EXPECT_EQ(block.ParseAuxAttributes().at("tag"), "0123456789abcdef");
  // A map that just fits is written: 4 + 20 + (3 + 4) + (L + 4) bytes.
  const std::string fits(1024 - 35, 'y');
  block.WriteAuxAttributes({{"big", fits}});
  EXPECT_EQ(block.ParseAuxAttributes().at("big"), fits);
  EXPECT_THROW(block.WriteAuxAttributes({{"big", fits + "y"}}), std::out_of_range);
  EXPECT_EQ(block.ParseAuxAttributes().at("big"), fits);
}

TEST_F(AuxDataTest, MetadataAttributeKeepsTheOthers) {
  Block block(0, BlockBuffer(10));
  EXPECT_FALSE(block.HasMetadataAttribute());
  FileMetadataOperation read = Change(7);
  EXPECT_FALSE(block.GetMetadataAttribute(&read));
  EXPECT_EQ(read, Change(7));
  EXPECT_FALSE(block.RemoveMetadataAttribute());

  block.WriteAuxAttributes({{"raw_size", "10"}});
  block.SetMetadataAttribute(Change(1));
  block.SetMetadataAttribute(Change(2));
  ASSERT_TRUE(block.GetMetadataAttribute(&read));
  EXPECT_EQ(read, Change(2));
  EXPECT_TRUE(block.RemoveMetadataAttribute());
  EXPECT_EQ(block.ParseAuxAttributes(), (AuxData{{"raw_size", "10"}}));

  Block unallocated;
  unallocated.SetMetadataAttribute(Change(3));
  EXPECT_TRUE(unallocated.buffer.IsAllocated());
  EXPECT_EQ(unallocated.buffer.Size(), 0u);
  EXPECT_TRUE(unallocated.HasMetadataAttribute());
}

TEST_F(AuxDataTest, MetadataBlocksAndTheBlocksOfARequest) {
  const Block metadata = MakeMetadataBlock(Change(5));
  EXPECT_EQ(metadata.index, Block::kMetadataBlockIndex);
  EXPECT_TRUE(metadata.buffer.IsAllocated());
  EXPECT_EQ(metadata.buffer.Size(), 0u);
  EXPECT_TRUE(metadata.HasMetadataAttribute());
  uint32_t bufferSize = 99;
  AuxDataHelper::Deserialize(metadata.buffer.GetAuxBuffer().GetRange(), &bufferSize);
  EXPECT_EQ(bufferSize, 0u);

  auto request = [&](std::vector<Block> blocks) {
    PutRequest put;
    put.blocks = std::move(blocks);
    return put;
  };
  const Block data(0, BlockBuffer(std::string("data")));
  const Block empty(1, BlockBuffer(0));
  struct Case {
    const char* name;
    PutRequest put;
    const char* putError;
    const char* truncateError;
  };
  const Case cases[] = {
      {"none", request({}), "Empty blocks", "Empty blocks"},
      {"data then metadata", request({data, metadata}), "The metadata block should be alone in a put request",
       "The metadata block should be alone in a put request"},
      {"metadata alone", request({metadata}), nullptr, nullptr},
      {"empty last", request({data, empty}), "Only the metadata block can be empty", nullptr},
      {"empty first", request({empty, data}), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string put = MessageOf<AssertionFailedException>([&] { ValidatePutBlocks(&c.put); });
    EXPECT_EQ(put, c.putError == nullptr ? "no exception" : c.putError);
    TruncateRequest truncate;
    truncate.blocks = c.put.blocks;
    const std::string cut = MessageOf<AssertionFailedException>([&] { ValidateTruncateBlocks(&truncate); });
    EXPECT_EQ(cut, c.truncateError == nullptr ? "no exception" : c.truncateError);
  }
  EXPECT_TRUE(IsMetadataOperation(&cases[2].put));
  EXPECT_FALSE(IsMetadataOperation(&cases[4].put));
}

TEST(OffsetToBlockUtilsTest, BlocksCoveringAFileSize) {
  const std::pair<uint64_t, uint32_t> cases[] = {
      {0, 0}, {1, 1}, {4096, 1}, {4097, 2}, {4096ull * 0xFFFFFFFFull, 0xFFFFFFFFu}};
  for (const auto& [size, blocks] : cases) {
    EXPECT_EQ(OffsetToBlockUtils::FileSizeToSizeInBlocks(size, 4096), blocks) << size;
  }
  EXPECT_EQ(MessageOf<FileStore::FileTooBigException>(
                [] { OffsetToBlockUtils::FileSizeToSizeInBlocks(4096ull * 0xFFFFFFFFull + 1, 4096); }),
            "File size limit exceeded.");
}

}  // namespace
}  // namespace BlockStore
