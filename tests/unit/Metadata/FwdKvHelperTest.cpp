// Directory-entry records: the exact stored form of keys and values, the
// decoders' refusal of values of another shape, the parent link each entry
// implies, and the ranges that select a directory's children and a node's
// own records.
#include "Metadata/FwdKvHelper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Tuple/TupleComparator.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "ThrownBy.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"

using KvHelpersTest::FromHex;
using KvHelpersTest::Hex;
using KvHelpersTest::Within;

namespace {

MemRange Bytes(const std::string& text) { return MemRange(text.data(), text.size()); }

// The size is passed explicitly, so a buffer holding zero bytes is compared whole.
std::string Text(const MutableBuffer& buffer) { return std::string(buffer.Data(), buffer.Size()); }

// A wide Version element: tag 05, the 64-bit counter and the 32-bit node,
// little-endian.
std::string VersionHex(uint64_t counter, uint32_t node) {
  // Shifting by whole bytes from the lowest up gives little-endian order on a host of either
  // endianness. VersionHex(7, 3) is 05, then 07 and seven zero bytes, then 03 and three zero
  // bytes: 13 bytes in all. Two of them make the 26 bytes, 1A in hex, that the nested ids tuple
  // announces as its length.
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(counter >> (8 * i)));
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(node >> (8 * i)));
  return "05" + ToHexUpper(bytes);
}

const std::string kName = "NAME";
const std::string kEntryKey = "EK";
const std::string kFwdKey = "FK";
const std::string kBwdKey = "BK";
const std::string kTarget = "TG";
// 20 bytes, as a keyed SHA-1 hash is.
const std::string kHash = "0123456789abcdefghij";

// Only the arguments vary between tests. The link id (7, 3) and the file id (9, 3) are fixed, and
// the expected hex and the parent-link checks rely on them; they differ so that a mix-up of the
// two shows.
FwdValueParams Params(FsEntry::Type type, const std::string& fwdKey, const std::string& target, bool shared) {
  FwdValueParams params;
  params.encryptedName = Bytes(kName);
  params.linkId = LinkId(FileId(7, 3));
  params.fileId = FileId(9, 3);
  params.type = type;
  params.wrappedEntryKey = Bytes(kEntryKey);
  params.wrappedFwdKey = Bytes(fwdKey);
  params.wrappedBwdKey = Bytes(kBwdKey);
  params.encryptedLinkTarget = Bytes(target);
  params.shared = shared;
  return params;
}

}  // namespace

TEST(FwdKvHelper, ValuesHaveTheirStoredFormAndReadBack) {
  KvHelpersTest::KeyStackScope wide;
  struct Case {
    FsEntry::Type type;
    std::string fwdKey;
    std::string target;
    bool shared;
    std::string hex;
  };
  // Blob elements are 11 <u8 length> bytes, nested tuples 0F <u8 length>.
  const std::string ids = "0F1A" + VersionHex(7, 3) + VersionHex(9, 3);
  // An empty forward key or link target is stored as the single byte 0C, not as a blob of length
  // zero. A byte element is 02 and its value, so 0201, 0202 and 0203 are a file, a directory and a
  // link, and the closing 0200 or 0201 is the shared flag.
  const std::vector<Case> cases = {
      {FsEntry::Type::File, "", "", false,
       "11044E414D45" + ids + "0201" + "1102454B" + "0C" + "1102424B" + "0C" + "0200"},
      {FsEntry::Type::Dir, kFwdKey, "", true,
       "11044E414D45" + ids + "0202" + "1102454B" + "1102464B" + "1102424B" + "0C" + "0201"},
      {FsEntry::Type::Link, "", kTarget, false,
       "11044E414D45" + ids + "0203" + "1102454B" + "0C" + "1102424B" + "11025447" + "0200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    const Tuple value = FwdKvHelper::MakeValue(Params(c.type, c.fwdKey, c.target, c.shared));
    EXPECT_EQ(Hex(value), c.hex);

    MutableBuffer name, entryKey, fwdKey, bwdKey, target;
    LinkId link;
    FileId file;
    FsEntry::Type type = FsEntry::Type::None;
    // Starts as the opposite of the expected flag, just as the type starts as None, so a decoder
    // that leaves the output untouched fails the test.
    bool shared = !c.shared;
    FwdKvHelper::ParseValue(
        value, KvValueOutputs{&name, &link, &file, &type, &entryKey, &fwdKey, &bwdKey, &target, &shared});
    EXPECT_EQ(Text(name), kName);
    EXPECT_EQ(link, LinkId(FileId(7, 3)));
    EXPECT_EQ(file, FileId(9, 3));
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(Text(entryKey), kEntryKey);
    // The 0C element reads back as an empty buffer, so a missing key needs no separate signal.
    EXPECT_EQ(Text(fwdKey), c.fwdKey);
    EXPECT_EQ(Text(bwdKey), kBwdKey);
    EXPECT_EQ(Text(target), c.target);
    EXPECT_EQ(shared, c.shared);
    EXPECT_EQ(FwdKvHelper::GetFileId(value), FileId(9, 3));
    EXPECT_EQ(FwdKvHelper::IsShared(value), c.shared);
  }
}

TEST(FwdKvHelper, TheSharedFlagIsRewrittenInPlace) {
  Tuple value = FwdKvHelper::MakeValue(Params(FsEntry::Type::Dir, kFwdKey, "", false));
  const std::string before = Hex(value);
  FwdKvHelper::SetShared(&value, true);
  EXPECT_TRUE(FwdKvHelper::IsShared(value));
  // The flag's value is the last byte, hence the last two hex digits: 0200 becomes 0201 and all
  // before it must stay the same. The whole value is compared once the flag is cleared again.
  EXPECT_EQ(Hex(value).substr(0, before.size() - 2), before.substr(0, before.size() - 2));
  FwdKvHelper::SetShared(&value, false);
  EXPECT_EQ(Hex(value), before);
}

TEST(FwdKvHelper, ValuesOfAnotherShapeAreRefused) {
  const Tuple good = FwdKvHelper::MakeValue(Params(FsEntry::Type::File, "", "", false));
  // Each call changes one element of a fresh copy of the good value, so a single check can be the
  // one that refuses it.
  auto replaced = [&](uint64_t index, const TupleElement& element) {
    Tuple copy(good);
    copy.SetCompact(index, element);
    return copy;
  };
  Tuple oneId;
  oneId.AppendCompact(TupleElement(static_cast<const Version&>(FileId(1, 1))));
  // The first eight elements stay valid, so only the count can be at fault.
  Tuple ninth(good);
  ninth.AppendCompact(TupleElement(uint8_t{0}));
  struct Case {
    std::string what;
    std::string bytes;
    std::string condition;
  };
  // Cases are kept as raw bytes, because one of them is no tuple at all: 11 05 41 announces a blob
  // of five bytes and carries one.
  auto bytesOf = [](const Tuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); };
  // The condition text tells which check refused the value, so a case cannot pass because of
  // another one. No bytes at all count as a valid tuple of zero elements and fail on the count.
  // Elements are refused by their stored kind, not their number: type 1 is right as a byte and
  // wrong as a u32. The entry key and the backward key must be blobs, while the forward key and
  // the link target may also be empty.
  const std::vector<Case> cases = {
      {"not a tuple", FromHex("11 05 41"), "!value.IsValid()"},
      {"empty", "", "value.ElementCount() != 8"},
      {"nine elements", bytesOf(ninth), "value.ElementCount() != 8"},
      {"name as a string", bytesOf(replaced(0, TupleElement("name"))), "name is not a blob"},
      {"ids as a blob", bytesOf(replaced(1, TupleElement(Bytes("ids")))), "ids are not a tuple"},
      {"one id", bytesOf(replaced(1, TupleElement(static_cast<const ConstTuple&>(oneId)))),
       "ids.ElementCount() != 2"},
      {"type as u32", bytesOf(replaced(2, TupleElement(uint32_t{1}))), "type is not a byte"},
      {"entry key empty", bytesOf(replaced(3, TupleElement::Empty())), "entry key is not a blob"},
      {"forward key as u8", bytesOf(replaced(4, TupleElement(uint8_t{1}))), "forward key is not a blob"},
      {"backward key empty", bytesOf(replaced(5, TupleElement::Empty())), "backward key is not a blob"},
      {"link target as string", bytesOf(replaced(6, TupleElement("t"))), "link target is not a blob"},
      {"shared as u64", bytesOf(replaced(7, TupleElement(uint64_t{1}))), "shared is not a byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ConstTuple value(c.bytes);
    // The shape is checked in full even when the caller asks for no outputs.
    ExpectWrapped<KeyValueParseException>([&] { FwdKvHelper::ParseValue(value, KvValueOutputs{}); },
                                          kKeyValueParseMessage, {"FwdKvHelper::ParseValue", c.condition});
    // The key is a proper child key, so the value alone is the reason for the empty result. Unlike
    // ParseValue, deriving a link from a malformed value does not throw.
    EXPECT_TRUE(
        FwdKvHelper::DeriveParentLink(ConstKeyValue(FwdKvHelper::MakeChildKey(FileId(1, 1), Bytes(kHash)), value))
            .IsEmpty());
  }
}

TEST(FwdKvHelper, AnEntryImpliesAParentLinkUnderItsLinkIdWithTheNameTag) {
  KvHelpersTest::KeyStackScope wide;
  const FileId directory(5, 3);
  const Tuple key = FwdKvHelper::MakeChildKey(directory, Bytes(kHash));
  // The key is the byte 2, the directory's id, the byte 40 (28 in hex) and the name hash as a blob
  // of 20 bytes (14 in hex).
  EXPECT_EQ(Hex(key), "0202" + VersionHex(5, 3) + "0228" + "1114" + ToHexUpper(kHash));
  const Tuple value = FwdKvHelper::MakeValue(Params(FsEntry::Type::File, "", "", false));

  // The two ids change places: the link's key starts with the entry's link id (7, 3), taken from
  // the value, and then names the directory (5, 3), taken from the key. The byte 30 (1E in hex)
  // stands where the entry has 40, and only the first eight bytes of the hash follow. The value is
  // carried over unchanged.
  const KeyValue link = FwdKvHelper::DeriveParentLink(ConstKeyValue(key, value));
  EXPECT_EQ(Hex(link.key),
            "0202" + VersionHex(7, 3) + "021E" + VersionHex(5, 3) + "1108" + ToHexUpper(kHash.substr(0, 8)));
  EXPECT_EQ(Hex(link.value), Hex(value));
  EXPECT_TRUE(Within(link.key, FwdKvHelper::MakeParentLinkRange(FileId(7, 3))));

  FileId parent;
  std::string nonce;
  FwdKvHelper::ParseParentLinkKey(link.key, &parent, &nonce);
  EXPECT_EQ(parent, directory);
  // The key holds eight bytes of the hash and the nonce is twelve, so four zero bytes fill it up.
  // MakeNonce must give the same from the full hash, or the entry and its parent link would
  // disagree on the nonce.
  EXPECT_EQ(nonce, kHash.substr(0, 8) + std::string(4, '\0'));
  EXPECT_EQ(FwdKvHelper::MakeNonce(Bytes(kHash)), nonce);

  FileId parsedDirectory;
  MutableBuffer hash;
  FwdKvHelper::ParseChildKey(key, &parsedDirectory, &hash);
  EXPECT_EQ(parsedDirectory, directory);
  EXPECT_EQ(Text(hash), kHash);

  // Records of other kinds imply nothing and are no entry keys.
  for (const Tuple& other : {FwdKvHelper::MakeLinkRecordKey(FileId(9, 3), FileId(7, 3)), link.key}) {
    // The value is a good one here, so it is the key that makes the result empty.
    EXPECT_TRUE(FwdKvHelper::DeriveParentLink(ConstKeyValue(other, value)).IsEmpty());
    ExpectWrapped<KeyValueParseException>([&] { FwdKvHelper::ParseChildKey(other, nullptr, nullptr); },
                                          kKeyValueParseMessage, {"FwdKvHelper::ParseChildKey", "!IsChildKey(key)"});
  }
}

TEST(FwdKvHelper, ANodesRangeHoldsItsOwnRecordsButNotItsLinksOrChildren) {
  const FileId id(4, 2);
  const MutableBufferPair node = FwdKvHelper::MakeNodeRange(id);
  // Builds a key of the node with the given kind byte and one more element, since the range must
  // take in longer keys below a kind, not just the bare prefix.
  auto nodeKey = [&](uint8_t kind) {
    Tuple key;
    key.AppendCompact(TupleElement(uint8_t{2}))
        .AppendCompact(TupleElement(static_cast<const Version&>(id)))
        .AppendCompact(TupleElement(kind))
        .AppendCompact(TupleElement(uint32_t{1}));
    return key;
  };
  struct Case {
    uint8_t kind;
    bool inNode;
  };
  // 30 is the kind of parent links and 40 that of directory entries, as the stored keys above
  // show. The range therefore has to end after 25 and no later than 30.
  for (const Case& c : std::vector<Case>{{10, true}, {16, true}, {20, true}, {25, true}, {30, false}, {40, false}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(Within(nodeKey(c.kind), node), c.inNode);
  }
  const Tuple child = FwdKvHelper::MakeChildKey(id, Bytes(kHash));
  EXPECT_TRUE(Within(child, FwdKvHelper::MakeChildrenRange(id)));
  // The neighbouring id has the same counter and differs only in its node part, so a range built
  // from the counter alone would fail here.
  EXPECT_FALSE(Within(child, FwdKvHelper::MakeChildrenRange(FileId(4, 3))));
  EXPECT_TRUE(FwdKvHelper::IsChildKey(child));
  EXPECT_FALSE(FwdKvHelper::IsChildKey(FwdKvHelper::MakeDirPrefix(id)));
}
