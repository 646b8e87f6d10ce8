// The byte work of attribute values: merging written bytes into an existing
// value at a position, the choice between record and data stream with the
// request handed to the stream writer, reading back from a position within a
// bound, and the checks of the request. Values go through the real record
// helper and cipher, so every check reads back what a store would hold.
#include "Metadata/Helpers/SetAttribute.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "Common/Exceptions.h"
#include "ThrownBy.h"
#include "unit/Metadata/AttributeTestSupport.h"

namespace {

using MetadataTest::Bytes;
using MetadataTest::Text;

/// Writes every request into a stream of its own numbering, and asks for a
/// stream from a threshold on.
class RecordingWriter final : public DataStreamWriterBase {
 public:
  explicit RecordingWriter(uint64_t threshold) : threshold_(threshold) {}
  void Write(const DataStreamWriteRequest& request, FileId& stream) override {
    requests.push_back({std::string(request.name), Text(MutableBuffer(request.bytes)), request.position,
                        request.merge, request.entry, request.hint, stream});
    stream = FileId(900 + requests.size(), 7);
  }
  bool ShouldUseDataStream(const std::string& /*name*/, uint64_t totalSize) override {
    asked.push_back(totalSize);
    return totalSize >= threshold_;
  }

  struct Seen {
    std::string name;
    std::string bytes;
    uint64_t position;
    bool merge;
    FileId entry;
    std::optional<std::string> hint;
    FileId streamBefore;
  };
  std::vector<Seen> requests;
  std::vector<uint64_t> asked;

 private:
  uint64_t threshold_;
};

class SetAttributeTest : public ::testing::Test {
 protected:
  SetAttributeHelper Request(uint32_t flags, uint64_t position, DataStreamWriterBase* writer = nullptr) {
    return SetAttributeHelper(link_, entry_, "user.note", 0, flags, position, std::string("/dir/file"),
                              SetAttributeHelper::Interface{&helper_, writer != nullptr ? writer : &nullWriter_});
  }

  /// The plain bytes of a record value, through the record helper.
  std::string Decoded(const Tuple& value) {
    AttributeValue decoded;
    helper_.ParseValue(value, link_, decoded);
    return Text(std::get<MutableBuffer>(decoded));
  }

  MetadataTest::AttributeParts parts_;
  const FileId entry_ = parts_.file.fileId;
  const LinkId link_ = parts_.file.linkId;
  FileAttributeKvHelperWrapper& helper_ = parts_.helper;
  NullDataStreamReader& reader_ = parts_.reader;
  NullDataStreamWriter nullWriter_;
};

}  // namespace

TEST_F(SetAttributeTest, WrittenBytesMergeIntoTheExistingValueAtThePosition) {
  const std::string twenty = "abcdefghijklmnopqrst";
  struct Case {
    const char* name;
    uint32_t flags;
    uint64_t position;
    std::string existing;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"merge into an absent value", kAttrSetMerge, 5, "", std::string(5, '\0') + "XYZ"},
      {"replace a longer value", 0, 5, twenty, std::string(5, '\0') + "XYZ"},
      {"merge inside a longer value", kAttrSetMerge, 5, twenty, "abcdeXYZijklmnopqrst"},
      {"merge past the end", kAttrSetMerge, 22, twenty, twenty + std::string(2, '\0') + "XYZ"},
      {"merge over the end", kAttrSetMerge, 18, twenty, "abcdefghijklmnopqrXYZ"},
      {"replace at the start", 0, 0, twenty, "XYZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tuple value = Request(c.flags, c.position).MakeValue(Bytes("XYZ"), MutableBuffer(Bytes(c.existing)));
    EXPECT_EQ(Decoded(value), c.expected);
  }
  // Nothing written over nothing is an empty value, which still decrypts.
  EXPECT_EQ(Decoded(Request(0, 0).MakeValue(MemRange(), MutableBuffer())), "");
}

TEST_F(SetAttributeTest, TheMergeFlagIsBitTwoAndTheRequestKeepsItsFields) {
  const SetAttributeHelper merging = Request(kAttrSetCreate | kAttrSetMerge, 3);
  EXPECT_TRUE(merging.IsMerge());
  EXPECT_FALSE(Request(kAttrSetCreate | kAttrSetReplace, 3).IsMerge());
  EXPECT_EQ(merging.GetPosition(), 3u);
  EXPECT_EQ(merging.GetHint(), std::optional<std::string>("/dir/file"));
  EXPECT_EQ(merging.MakeKey(-2).ToString(), helper_.MakeKey(entry_, "user.note", -2).ToString());
}

TEST_F(SetAttributeTest, ANewValueGoesToAStreamOnlyWhenTheWriterAsksAndAStreamStaysAStream) {
  RecordingWriter writer(/*threshold=*/100);
  // Small and new: asked with the total size, kept in the record.
  const Tuple inline1 = Request(kAttrSetMerge, 10, &writer).MakeValue(Bytes("abc"), MutableBuffer());
  EXPECT_EQ(writer.asked, (std::vector<uint64_t>{13}));
  EXPECT_EQ(Decoded(inline1), std::string(10, '\0') + "abc");
  // An existing value in the record stays there without asking.
  Request(0, 500, &writer).MakeValue(Bytes("abc"), MutableBuffer(Bytes("old")));
  EXPECT_EQ(writer.asked.size(), 1u);

  // Large and new: the writer gets the whole request and a zero stream id.
  const Tuple streamed = Request(kAttrSetMerge, 98, &writer).MakeValue(Bytes("abc"), MutableBuffer());
  ASSERT_EQ(writer.requests.size(), 1u);
  EXPECT_EQ(writer.requests[0].name, "user.note");
  EXPECT_EQ(writer.requests[0].bytes, "abc");
  EXPECT_EQ(writer.requests[0].position, 98u);
  EXPECT_TRUE(writer.requests[0].merge);
  EXPECT_EQ(writer.requests[0].entry, entry_);
  EXPECT_EQ(writer.requests[0].hint, std::optional<std::string>("/dir/file"));
  EXPECT_EQ(writer.requests[0].streamBefore, FileId());
  AttributeValue decoded;
  helper_.ParseValue(streamed, link_, decoded);
  EXPECT_EQ(std::get<FileId>(decoded), FileId(901, 7));

  // A value already in a stream is written there again, whatever its size.
  Request(0, 0, &writer).MakeValue(Bytes("x"), FileId(901, 7));
  ASSERT_EQ(writer.requests.size(), 2u);
  EXPECT_EQ(writer.requests[1].streamBefore, FileId(901, 7));
  EXPECT_EQ(writer.asked.size(), 2u);
}

TEST_F(SetAttributeTest, AValueReadsBackFromAPositionWithinTheBound) {
  const std::string stored = "0123456789";
  struct Case {
    const char* name;
    uint32_t flags;
    uint64_t position;
    std::string outBefore;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"whole value", 0, 0, "zz", "0123456789"},
      {"bounded by a 4-byte buffer", kAttrReadBounded, 0, "zzzz", "0123"},
      {"from a position, grows the buffer", 0, 6, "", "6789"},
      {"from a position, a larger buffer keeps its size", 0, 6, "zzzzzz", "6789zz"},
      {"bounded from a position", kAttrReadBounded, 3, "zz", "34"},
      {"bounded by an empty buffer", kAttrReadBounded, 3, "", ""},
      {"position at the end", 0, 10, "zz", ""},
      {"position past the end", kAttrReadBounded, 11, "zz", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MutableBuffer out(Bytes(c.outBefore));
    ReadValue(reader_, c.flags, c.position, MutableBuffer(Bytes(stored)), &out);
    EXPECT_EQ(Text(out), c.expected);
  }
}

TEST_F(SetAttributeTest, TheWholeValueIsHandedOverWithoutACopy) {
  MutableBuffer value(Bytes("0123456789"));
  const char* bytes = value.Data();
  MutableBuffer out;
  ReadValue(reader_, 0, 0, std::move(value), &out);
  EXPECT_EQ(out.Data(), bytes);
}

TEST_F(SetAttributeTest, ARequestWithoutHelperOrWriterAndAnOverflowingPositionAreRefused) {
  for (const SetAttributeHelper::Interface& missing :
       {SetAttributeHelper::Interface{nullptr, &nullWriter_}, SetAttributeHelper::Interface{&helper_, nullptr}}) {
    EXPECT_EQ(ThrownBy<InvalidConfigException>([&] {
                SetAttributeHelper(link_, entry_, "a", 0, 0, 0, std::nullopt, missing);
              }).message,
              "Invalid configuration.");
  }
  EXPECT_TRUE(ThrownBy<InvalidArgumentException>([&] {
                Request(kAttrSetMerge, UINT64_MAX - 1).MakeValue(Bytes("abc"), MutableBuffer());
              }).thrown);
}
