// Directory-entry and parent-link values of each format: what is written reads
// back field by field, a malformed value from another client is refused, the
// parent link derived from a directory entry names the entry's LinkId and its
// directory, the range of a name tag holds the entries whose hash begins with
// it, and the shared flag is rewritten in place.
#include "Metadata/KvHelpers/EntryKvHelper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "DecodedEntryValue.h"
#include "ThrownBy.h"

namespace {

// Takes the size from the buffer, so zero bytes in hashes and tags survive the comparison.
std::string Text(const MutableBuffer& buffer) { return std::string(buffer.Data(), buffer.Size()); }

// The range is made from the string's own pointer and length. Where a temporary string is passed
// below, the range is used within the same expression.
MemRange Bytes(const std::string& text) { return MemRange(text.data(), text.size()); }

using Decoded = EntryRecordsTest::DecodedEntryValue;

// The five texts are all different, so a parser that mixes up two byte fields returns the wrong
// one and is noticed.
const std::string kName = "sealed name";
const std::string kEntryKey = "wrapped entry key";
const std::string kFwdKey = "wrapped forward key";
const std::string kBwdKey = "wrapped backward key";
const std::string kTarget = "sealed target";

// Fills the fields of one directory entry. LinkId and FileId differ on purpose of the checks, (21,
// 7) against (22, 7), so the tests can tell which of them was stored or read. The forward key and
// the target stay unset unless asked for; name, entry key and backward key are always there.
KvEntryFields Fields(FsEntry::Type type, bool withFwd, bool withTarget, bool shared) {
  KvEntryFields fields;
  fields.encryptedName = Bytes(kName);
  fields.linkId = LinkId(FileId(21, 7));
  fields.fileId = FileId(22, 7);
  fields.type = type;
  fields.wrappedEntryKey = Bytes(kEntryKey);
  if (withFwd) {
    fields.wrappedFwdKey = Bytes(kFwdKey);
  }
  fields.wrappedBwdKey = Bytes(kBwdKey);
  if (withTarget) {
    fields.encryptedLinkTarget = Bytes(kTarget);
  }
  fields.shared = shared;
  return fields;
}

}  // namespace

TEST(EntryKvHelper, EachFormatReadsBackWhatItWrote) {
  struct Case {
    KelsumVersion version;
    FsEntry::Type type;
    bool withFwd;
    bool withTarget;
    bool shared;
    // Formats up to V10 keep one identifier: the FileId serves as LinkId.
    bool pairedIds;
  };
  // The flags are, in order, forward key, target, shared and paired ids. Across the cases each
  // optional field is present at least once and absent at least once, and both shared values
  // occur.
  for (const Case& c : {Case{KelsumVersion::V11, FsEntry::Type::Dir, true, false, false, true},
                        Case{KelsumVersion::V12, FsEntry::Type::Link, false, true, true, true},
                        Case{KelsumVersion::V10, FsEntry::Type::File, false, false, true, false},
                        Case{KelsumVersion::V6, FsEntry::Type::Dir, true, false, false, false}}) {
    SCOPED_TRACE(c.version.ToString());
    const auto helper = NodeKvHelper::Create(c.version);
    const Tuple value = helper->Fwd().MakeValue(Fields(c.type, c.withFwd, c.withTarget, c.shared));
    Decoded out;
    // Outputs of fields the record does not hold are emptied.
    out.fwdKey = MutableBuffer(Bytes("stale"));
    out.target = MutableBuffer(Bytes("stale"));
    helper->Fwd().ParseValue(value, out.Outputs());
    EXPECT_EQ(Text(out.name), kName);
    // Formats up to V10 are given LinkId (21, 7) as well but do not keep it, so V10 and V6 read
    // back (22, 7) for both identifiers.
    EXPECT_EQ(out.link, c.pairedIds ? LinkId(FileId(21, 7)) : LinkId(FileId(22, 7)));
    EXPECT_EQ(out.file, FileId(22, 7));
    EXPECT_EQ(out.type, c.type);
    EXPECT_EQ(Text(out.entryKey), kEntryKey);
    EXPECT_EQ(Text(out.fwdKey), c.withFwd ? kFwdKey : "");
    EXPECT_EQ(Text(out.bwdKey), kBwdKey);
    EXPECT_EQ(Text(out.target), c.withTarget ? kTarget : "");
    EXPECT_EQ(out.shared, c.shared);
    // These accessors take single fields straight from the stored value, without the output
    // structure. They have to agree with what ParseValue gave above.
    EXPECT_EQ(helper->Fwd().GetFileId(value), FileId(22, 7));
    EXPECT_EQ(helper->GetEntryType(value), c.type);
    EXPECT_EQ(helper->Fwd().IsShared(value), c.shared);

    // The same fields written as a parent link: the value has another layout and is read through
    // Bwd, though the names and keys in it are the same.
    const Tuple bwd = helper->Bwd().MakeValue(Fields(c.type, c.withFwd, c.withTarget, c.shared));
    Decoded back;
    // Set before parsing so that an untouched flag can be told from one written as false. The
    // first and last cases store shared as false, and true still has to remain.
    back.shared = true;
    helper->Bwd().ParseValue(bwd, back.Outputs());
    EXPECT_EQ(Text(back.name), kName);
    EXPECT_EQ(back.file, FileId(22, 7));
    EXPECT_EQ(Text(back.fwdKey), c.withFwd ? kFwdKey : "");
    EXPECT_EQ(Text(back.bwdKey), kBwdKey);
    EXPECT_TRUE(back.shared) << "a parent link keeps no shared flag";
    EXPECT_EQ(helper->Bwd().GetType(bwd), c.type);
  }
}

TEST(EntryKvHelper, MalformedValuesAreRefused) {
  const auto helper = NodeKvHelper::Create(KelsumVersion::V11);
  const Tuple good = helper->Fwd().MakeValue(Fields(FsEntry::Type::Dir, true, false, false));
  // Copies the good value and swaps one element, so each malformed value has a single defect and
  // the reported condition can be tied to it.
  auto replaced = [&](uint64_t index, const TupleElement& element) {
    Tuple value(good);
    value.SetCompact(index, element);
    return value;
  };
  // Seven of the eight elements, without the shared flag at index 7.
  Tuple shorter;
  for (uint64_t i = 0; i < 7; ++i) {
    shorter.AppendCompact(good.Get(i));
  }
  const Tuple single = helper->Fwd().MakeValue(Fields(FsEntry::Type::Dir, true, false, false));
  const std::string notATuple = "\x07\xff";
  struct Case {
    const char* what;
    ConstTuple value;
    const char* condition;
  };
  // The newest format stores LinkId and FileId as a nested tuple at index 1; a single identifier
  // in its place is refused by element type.
  const Tuple wrongIds = replaced(1, TupleElement(Version(7, 22)));
  // The number is stored in a wider element. The parser checks the element's type, so a value that
  // would fit in a byte is still refused.
  const Tuple wrongType = replaced(2, TupleElement(static_cast<uint32_t>(2)));
  // The wrapped entry key is mandatory, unlike the forward key and the target, which the round
  // trips above leave out.
  const Tuple noEntryKey = replaced(3, TupleElement::Empty());
  const Tuple wrongShared = replaced(7, TupleElement(std::string("yes")));
  for (const Case& c : {Case{"not a tuple", ConstTuple(notATuple), "!value.IsValid()"},
                        Case{"seven elements", shorter, "value.ElementCount() != 8"},
                        Case{"one identifier in the newest format", wrongIds, "ids.GetType() != Tuple"},
                        Case{"a wide type", wrongType, "type.GetType() != UInt8"},
                        Case{"no wrapped entry key", noEntryKey, "!IsBytes(entryKey)"},
                        Case{"a text shared flag", wrongShared, "shared.GetType() != UInt8"}}) {
    SCOPED_TRACE(c.what);
    Decoded out;
    const Thrown thrown =
        ThrownBy<KeyValueParseException>([&] { helper->Fwd().ParseValue(c.value, out.Outputs()); });
    EXPECT_EQ(thrown.message, "Error parsing expected key or value structure.");
    // Asserted first because the next line indexes the list. The condition is its second entry.
    ASSERT_EQ(thrown.extras.size(), 2u);
    EXPECT_EQ(thrown.extras[1], c.condition);
  }
  // A format-10 value is not a newest-format one, nor the other way round.
  const Tuple v10 =
      NodeKvHelper::Create(KelsumVersion::V10)->Fwd().MakeValue(Fields(FsEntry::Type::File, false, false, false));
  Decoded out;
  EXPECT_EQ(MessageOf<KeyValueParseException>([&] { helper->Fwd().ParseValue(v10, out.Outputs()); }),
            "Error parsing expected key or value structure.");
  // A well-formed directory entry is still no parent link: Bwd refuses the value that Fwd has just
  // written.
  EXPECT_EQ(MessageOf<KeyValueParseException>([&] { helper->Bwd().ParseValue(single, out.Outputs()); }),
            "Error parsing expected key or value structure.");
}

TEST(EntryKvHelper, TheParentLinkOfADirectoryEntryNamesTheEntrysLinkIdAndItsDirectory) {
  const auto helper = NodeKvHelper::Create(KelsumVersion::V11);
  // The hash is longer than the tag kept in a parent link, so the checks below can see where it is
  // cut.
  const std::string hash = "0123456789abcdefghij";  // 20 bytes, as the keyed hash
  const FileId directory(5, 7);
  const Tuple key = helper->MakeChildKey(directory, Bytes(hash));
  const Tuple value = helper->Fwd().MakeValue(Fields(FsEntry::Type::Dir, true, true, true));

  // Turns the record round: a directory entry is keyed by directory and name hash, the parent link
  // by the entry's LinkId, then the directory and the first eight bytes of the hash. The value is
  // rewritten in the parent-link layout.
  const KeyValue link = helper->MakeParentLink(ConstKeyValue(key, value));
  // Asserted because the key is taken apart next, which makes sense only for a parent link.
  ASSERT_TRUE(KvKeyIsKind30(link.key));
  FileId parent, entry;
  MutableBuffer tag;
  helper->ParseChildKeyWithSuffix(link.key, &parent, &entry, &tag);
  EXPECT_EQ(entry, FileId(21, 7)) << "keyed by the LinkId";
  EXPECT_EQ(parent, directory);
  EXPECT_EQ(Text(tag), hash.substr(0, 8));
  // The tag "01234567" is eight bytes and is filled up with four zeros to twelve.
  EXPECT_EQ(WidenIdTo12Bytes(tag.GetRange()), hash.substr(0, 8) + std::string(4, '\0'));
  // Widening the full hash gives the same twelve bytes as widening its tag: bytes after the eighth
  // are dropped, not carried into the last four. An entry and its parent link can therefore be
  // matched by this value.
  EXPECT_EQ(WidenIdTo12Bytes(Bytes(hash)), WidenIdTo12Bytes(tag.GetRange()));
  Decoded out;
  helper->Bwd().ParseValue(link.value, out.Outputs());
  EXPECT_EQ(Text(out.name), kName);
  EXPECT_EQ(Text(out.entryKey), kEntryKey);
  EXPECT_EQ(Text(out.fwdKey), kFwdKey);
  EXPECT_EQ(Text(out.bwdKey), kBwdKey);
  EXPECT_EQ(out.type, FsEntry::Type::Dir);

  // The key lies in the entry's parent-link range, the directory entry in its
  // directory's children range.
  const MutableBufferPair links = helper->MakeParentLinkRange(FileId(21, 7));
  EXPECT_LE(ConstTuple::Compare(links.first.GetRange(), link.key.GetRange(), true), 0);
  EXPECT_GE(ConstTuple::Compare(links.second.GetRange(), link.key.GetRange(), true), 0);
  const MutableBufferPair children = helper->MakeChildrenRange(directory);
  EXPECT_LE(ConstTuple::Compare(children.first.GetRange(), key.GetRange(), true), 0);
  EXPECT_GE(ConstTuple::Compare(children.second.GetRange(), key.GetRange(), true), 0);

  // Any other record yields none.
  EXPECT_TRUE(helper->MakeParentLink(ConstKeyValue(link.key, link.value)).IsEmpty());
  EXPECT_TRUE(helper->MakeParentLink(ConstKeyValue(helper->MakeKind20Key(directory), value)).IsEmpty());
}

// A parent link keeps only the first 8 bytes of the name hash: the range of
// that tag in the directory holds every entry whose hash begins with it,
// whatever its other bytes, and no other.
TEST(EntryKvHelper, TheRangeOfANameTagHoldsEveryEntryWhoseHashBeginsWithIt) {
  const auto helper = NodeKvHelper::Create(KelsumVersion::V11);
  const FileId directory(5, 7);
  const std::string tag = "0123abcd";
  // The tag is already eight bytes long, so the text after it must have no effect on the bounds.
  const MutableBufferPair range = helper->BuildChildKey(directory, Bytes(tag + "ignored"));
  struct Case {
    std::string hash;
    FileId directory;
    bool inside;
  };
  // The first two cases are the lowest and highest hashes that begin with the tag. The next tags
  // down and up, ending in c and e instead of d, are paired with the suffix that brings them
  // closest to the range: 0xFF below it and zeros above it. The last case has a matching hash in
  // another directory.
  const std::vector<Case> cases = {
      {tag + std::string(12, '\0'), directory, true},
      {tag + std::string(12, '\xFF'), directory, true},
      {tag + "zzzzzzzzzzzz", directory, true},
      {"0123abcc" + std::string(12, '\xFF'), directory, false},
      {"0123abce" + std::string(12, '\0'), directory, false},
      {tag + std::string(12, '\0'), FileId(6, 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    const Tuple key = helper->MakeChildKey(c.directory, Bytes(c.hash));
    // Both bounds are counted as inside the range.
    const bool inside = ConstTuple::Compare(range.first.GetRange(), key.GetRange(), true) <= 0 &&
                        ConstTuple::Compare(key.GetRange(), range.second.GetRange(), true) <= 0;
    EXPECT_EQ(inside, c.inside);
  }
  // A shorter tag is padded: its range begins at the tag followed by zeros.
  const MutableBufferPair shortTag = helper->BuildChildKey(directory, Bytes("01"));
  // Two given bytes and eighteen zeros make the twenty of a full hash, so the lower bound equals
  // the key of the smallest hash that starts with "01".
  EXPECT_EQ(ConstTuple(shortTag.first.GetRange()).ToString(),
            helper->MakeChildKey(directory, Bytes(std::string("01") + std::string(18, '\0'))).ToString());

  // The node's own records (kinds 10 to 25) are node-record keys; its parent
  // links, children and short or foreign keys are not.
  const FileId node(9, 7);
  EXPECT_TRUE(helper->IsNodeRecordKey(helper->MakeAttrKey(FsEntryAttribute{node, "user.a", -2})));
  EXPECT_TRUE(helper->IsNodeRecordKey(helper->MakeKind20Key(node)));
  EXPECT_TRUE(helper->IsNodeRecordKey(helper->MakeLinkRecordKey(node, LinkId(FileId(10, 7)))));
  // The end bound of the node's own range still counts as one of its records, while the first
  // bound of the parent-link range on the next line does not, so the test also holds at the edges
  // of the two ranges.
  EXPECT_TRUE(helper->IsNodeRecordKey(ConstTuple(helper->MakeNodeRange(node).second.GetRange())));
  EXPECT_FALSE(helper->IsNodeRecordKey(ConstTuple(helper->MakeParentLinkRange(node).first.GetRange())));
  EXPECT_FALSE(helper->IsNodeRecordKey(helper->MakeChildKey(node, Bytes(tag))));
  // Cut to two elements, the key has no kind left to judge by.
  EXPECT_FALSE(helper->IsNodeRecordKey(helper->MakeDirPrefix(node).SubTuple(0, 2)));
}

TEST(EntryKvHelper, TheSharedFlagIsRewrittenInPlace) {
  const auto helper = NodeKvHelper::Create(KelsumVersion::V11);
  Tuple value = helper->Fwd().MakeValue(Fields(FsEntry::Type::File, false, false, false));
  // A copy made before the rewrite, since SetShared changes the value it is pointed to.
  const Tuple original(value);
  helper->Fwd().SetShared(&value, true);
  EXPECT_TRUE(helper->Fwd().IsShared(value));
  // The flag is a one-byte element whether set or not, so the size must not move; setting it back
  // has to restore every byte, which shows that no neighbouring field was touched.
  EXPECT_EQ(value.DataSize(), original.DataSize());
  helper->Fwd().SetShared(&value, false);
  EXPECT_EQ(std::string(value.Data(), value.DataSize()), std::string(original.Data(), original.DataSize()));
}

TEST(EntryKvHelper, FormatFourKeepsOneIdOneWrappedKeyAndDerivesItsParentLink) {
  const auto helper = NodeKvHelper::Create(KelsumVersion::V4);
  for (const bool withTarget : {false, true}) {
    SCOPED_TRACE(withTarget);
    KvEntryFields fields = Fields(FsEntry::Type::Link, false, withTarget, true);
    // Format 4 has room for one identifier, so both are made equal before writing.
    fields.linkId = LinkId(fields.fileId);
    Tuple value = helper->Fwd().MakeValue(fields);
    // Six elements against the eight of the newest format: one id in place of two, and one wrapped
    // key in place of three.
    EXPECT_EQ(value.Size(), 6u);
    Decoded decoded;
    helper->Fwd().ParseValue(value, decoded.Outputs());
    EXPECT_EQ(Text(decoded.name), kName);
    EXPECT_EQ(decoded.file, FileId(22, 7));
    EXPECT_EQ(decoded.link, LinkId(FileId(22, 7)));
    EXPECT_EQ(decoded.type, FsEntry::Type::Link);
    EXPECT_EQ(Text(decoded.entryKey), kEntryKey);
    EXPECT_EQ(decoded.target.Size() != 0 ? Text(decoded.target) : std::string(), withTarget ? kTarget : "");
    // Fields sets a backward key here, but the format has no place for it, so both keys read back
    // empty.
    EXPECT_EQ(decoded.fwdKey.Size() + decoded.bwdKey.Size(), 0u);
    EXPECT_TRUE(decoded.shared);
    // The shared flag is element 5 here, rewritten in place.
    helper->Fwd().SetShared(&value, false);
    EXPECT_FALSE(helper->Fwd().IsShared(value));
    EXPECT_EQ(helper->Fwd().GetFileId(value), FileId(22, 7));

    const Tuple key = helper->MakeChildKey(FileId(5, 7), Bytes("0123456789abcdefghij"));
    // The link is derived from the value after its shared flag was cleared. With a single id in
    // the value, the parent link is keyed by (22, 7), where the newest format used the separate
    // LinkId.
    const KeyValue link = helper->MakeParentLink(ConstKeyValue(key, value));
    FileId parent, entry;
    MutableBuffer tag;
    helper->ParseChildKeyWithSuffix(link.key, &parent, &entry, &tag);
    EXPECT_EQ(parent, FileId(5, 7));
    EXPECT_EQ(entry, FileId(22, 7));
    EXPECT_EQ(Text(tag), "01234567");
    Decoded up;
    helper->Bwd().ParseValue(link.value, up.Outputs());
    EXPECT_EQ(Text(up.name), kName);
    EXPECT_EQ(Text(up.entryKey), kEntryKey);
    EXPECT_EQ(up.type, FsEntry::Type::Link);
  }
  // Values of the newer formats are not format-4 values, nor the other way.
  const Tuple newest =
      NodeKvHelper::Create(KelsumVersion::V11)->Fwd().MakeValue(Fields(FsEntry::Type::File, false, false, false));
  // Only the exception type and a non-empty text are checked, not the wording. Even reading a
  // single field refuses a value of another format instead of returning whatever stands at that
  // position.
  EXPECT_EQ(MessageOf<KeyValueParseException>([&] { helper->Fwd().GetFileId(newest); }).empty(), false);
  const Tuple four = helper->Fwd().MakeValue(Fields(FsEntry::Type::File, false, false, false));
  EXPECT_EQ(MessageOf<KeyValueParseException>([&] {
              NodeKvHelper::Create(KelsumVersion::V10)->Fwd().GetFileId(four);
            }).empty(),
            false);
  // Within format 4 the two record kinds are also told apart: a directory entry handed to Bwd is
  // refused.
  EXPECT_FALSE(MessageOf<KeyValueParseException>([&] { helper->Bwd().GetType(four); }).empty());
}
