// The stored form of the principal records: one record of each kind pinned
// byte for byte (other clients and the hub read these bytes), and the
// readers' tolerance of the shorter forms older writers left.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/Buffers/MemRange.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "FileSystem/Auth/V6/PrincipalKeyValueHelper.h"

namespace {

using Auth::PrincipalType;
using Auth::V6::KeyEnvelope;
using Auth::V6::PrincipalCryptoData;
using Auth::V6::PrincipalKeyValueHelper;
using Auth::V6::PrincipalProfile;

// Fills the 16 bytes with consecutive values starting at the seed, so Id(1) is 01 to 10 in hex and
// Id(0x40) is 40 to 4f. Different seeds give different ids, and a byte that lands in the wrong
// place shows up in the pinned hex.
boost::uuids::uuid Id(uint8_t seed) {
  boost::uuids::uuid id{};
  for (size_t i = 0; i < id.size(); ++i) {
    id.data[i] = static_cast<uint8_t>(seed + i);
  }
  return id;
}

// Writes two lower-case digits per byte, the high half first, so the byte 0x6b becomes "6b". The
// expected strings must be lower-case as well, because they are compared as text.
std::string Hex(const char* data, uint64_t size) {
  static const char* const kDigits = "0123456789abcdef";
  std::string text;
  for (uint64_t i = 0; i < size; ++i) {
    // The cast comes before the shift because char may be signed: a byte of 0x80 or more would
    // otherwise turn negative and index in front of the digit table.
    const auto byte = static_cast<uint8_t>(data[i]);
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

std::string Hex(const ConstTuple& tuple) { return Hex(tuple.Data(), tuple.DataSize()); }

// The hex of an id made by Id(seed).
std::string IdHex(uint8_t seed) {
  const boost::uuids::uuid id = Id(seed);
  return Hex(reinterpret_cast<const char*>(id.data), 16);
}

// The payload is handed over as pointer and size, so a zero byte in it would count as content and
// not end it.
KeyEnvelope Envelope(const std::string& descriptor, const std::string& payload) {
  KeyEnvelope envelope;
  envelope.descriptor = descriptor;
  envelope.payload = MutableBuffer(MemRange(payload.data(), payload.size()));
  return envelope;
}

// An empty range is answered before its data pointer is used, so a default-made buffer compares
// equal to the empty string.
std::string Text(const MutableBuffer& buffer) {
  const MemRange range = buffer.GetRange();
  return range.Size() == 0 ? std::string() : std::string(range.Data(), range.Size());
}

// Each filled field holds a different letter, so two swapped fields change the pinned bytes.
// adminKey and protectedTuple stay empty on purpose: the tests also pin how empty parts are
// written.
PrincipalCryptoData UserCrypto() {
  PrincipalCryptoData crypto;
  crypto.publicKey = "P";
  crypto.privateKey = "K";
  crypto.envelope = Envelope("d", "x");
  crypto.extra = "e";
  return crypto;
}

// One const helper serves all the tests. The setters can be called on it too, since what they
// change is the tuple passed to them and not the helper.
const PrincipalKeyValueHelper kHelper;

// Pins the keys: in these bytes an element is a type byte followed by its value, with 02 before a
// one-byte number, 06 before an id and 03 before a 32-bit number stored low byte first. The login
// item number 0x01020304 therefore ends its key as 03 04030201.
TEST(PrincipalKeyValueHelperTest, KeysOfEveryKindHaveTheirFixedBytes) {
  struct Case {
    const char* name;
    Tuple key;
    std::string hex;
  };
  // The checks after the loop pick cases by index (0 principal, 1 membership, 2 login item, 3
  // scram), so a new case belongs at the end.
  const std::vector<Case> cases = {
      {"principal", kHelper.MakePrincipalKey(boost::uuids::uuid{}), "0206020106" + std::string(32, '0')},
      {"membership", kHelper.MakeMembershipKey(Id(1), Id(0x40)), "0206020306" + IdHex(1) + "06" + IdHex(0x40)},
      {"login item", kHelper.MakeLoginItemKey(Id(1), 0x01020304), "0206020806" + IdHex(1) + "0304030201"},
      {"scram", kHelper.MakeScramKey(Id(1)), "0206020706" + IdHex(1)},
      {"sso key record", kHelper.MakeSsoKeyRecordKey(), "02060204"},
      {"config key by sso key", kHelper.MakeConfigKeyBySsoKeyKey(), "02060205"},
      {"kelsum key entry", kHelper.MakeKelsumKeyEntryKey(Id(1)), "0206020606" + IdHex(1)},
      {"range of all, begin", Tuple(ConstTuple(kHelper.PrincipalKeyRangeAll().start.GetRange())), "02060a"},
      {"range of all, end", Tuple(ConstTuple(kHelper.PrincipalKeyRangeAll().end.GetRange())), "02060b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.key), c.hex) << c.name;
  }
  // The sizes follow from the elements: two small numbers take 2 bytes each and an id takes 17, so
  // a principal key is 4 + 17 = 21 bytes. A membership key adds a second id for 38, and a login
  // item key adds a 5-byte number for 26.
  EXPECT_EQ(cases[0].key.DataSize(), 21u);
  EXPECT_EQ(cases[1].key.DataSize(), 38u);
  EXPECT_EQ(cases[2].key.DataSize(), 26u);
  EXPECT_EQ(cases[3].key.DataSize(), 21u);
  // Reading back goes by position: the user's id is element 2 and the last field is element 3,
  // which is a number in a login item key and the second id in a membership key.
  EXPECT_EQ(kHelper.GetLoginItemNumber(cases[2].key), 0x01020304u);
  EXPECT_EQ(kHelper.GetLoginItemPrincipalId(cases[2].key), Id(1));
  EXPECT_EQ(kHelper.GetMembershipUserId(cases[1].key), Id(1));
  EXPECT_EQ(kHelper.GetKeyField3(cases[1].key), Id(0x40));
}

// Builds the expected bytes from the inside out, so that each tuple length can be checked by hand,
// then decodes the same value. Lengths here take two bytes, low byte first, whatever the size of
// the content.
TEST(PrincipalKeyValueHelperTest, PrincipalValueIsPinnedInTheTwoByteForm) {
  const Tuple value = kHelper.MakePrincipalValue("Al", UserCrypto(), Tuple(), PrincipalType::User, "OrViK");
  // The key group holds public key, private key and protected tuple. The two keys take 4 bytes
  // each (type, two length bytes, one letter) and the empty tuple takes 3, which makes 11, the 0b
  // in the "070b00" that precedes the group below.
  const std::string keyGroup =
      "080100"
      "50"
      "080100"
      "4b"
      "070000";
  const std::string envelope =
      "080100"
      "64"
      "080100"
      "78";
  // The group takes 3 + 11 bytes, the envelope 3 + 8, the extra text 4 and the empty administrator
  // key 3. That sums to 32, or 0x20, which is the length in the "072000" of the whole value.
  const std::string crypto = "070b00" + keyGroup + "070800" + envelope +
                             "080100"
                             "65"
                             "080000";
  // A string ends in a zero byte that its length leaves out: "Al" is written with length 2 and
  // takes three bytes after it. The blobs inside the crypto tuple have no such ending.
  EXPECT_EQ(Hex(value),
            "0200"  // type: user
            "010200"
            "416c"
            "00"  // name, case kept
            "072000" +
                crypto +  // crypto tuple, user form
                "070000"  // profile as given (empty)
                "010500"
                "6f7276696b"
                "00");  // provider, lower-cased

  // The provider comes back as stored, in lower case, so a caller that compares it with what was
  // passed in must ignore case. The name keeps its case.
  const Auth::PrincipalKey key = kHelper.GetPrincipalKey(value);
  EXPECT_EQ(key.name, "Al");
  EXPECT_EQ(key.provider, "orvik");
  EXPECT_EQ(key.type, PrincipalType::User);
  const PrincipalCryptoData decoded = kHelper.GetPrincipalCryptoData(value);
  EXPECT_EQ(decoded.publicKey, "P");
  EXPECT_EQ(decoded.privateKey, "K");
  EXPECT_EQ(decoded.envelope.descriptor, "d");
  EXPECT_EQ(Text(decoded.envelope.payload), "x");
  EXPECT_EQ(decoded.extra, "e");
  EXPECT_EQ(decoded.adminKey, "");
  EXPECT_EQ(decoded.protectedTuple.DataSize(), 0u);
  EXPECT_TRUE(kHelper.HasCrypto(value));
}

// A single-sign-on principal uses one-byte lengths and has six elements. Elements 2 and 3 stay as
// empty tuples so that the provider remains at index 4, where the five-element form has it, and
// the profile goes to index 5.
TEST(PrincipalKeyValueHelperTest, SsoPrincipalValueIsPinnedInTheShortestForm) {
  const Tuple value = kHelper.MakeSsoPrincipalValue("Ops", Tuple(), PrincipalType::Group, "SsO");
  EXPECT_EQ(Hex(value),
            "0201"  // type: group
            "0d03"
            "4f7073"
            "00"  // name
            "0f00"
            "0f00"  // no crypto tuple, no element-3 profile: two bytes each
            "0d03"
            "73736f"
            "00"      // provider, lower-cased
            "0f00");  // the profile passed (empty)
  EXPECT_EQ(value.Size(), 6u);
  EXPECT_FALSE(kHelper.HasCrypto(value));
  // Decoding a value without a crypto tuple gives empty fields and does not throw, so a caller
  // that needs keys has to ask HasCrypto first.
  const PrincipalCryptoData crypto = kHelper.GetPrincipalCryptoData(value);
  EXPECT_TRUE(crypto.publicKey.empty() && crypto.privateKey.empty() && crypto.extra.empty());
  EXPECT_EQ(kHelper.GetPrincipalProvider(value), "sso");
  // Here the method is given a value and not a key: the 1 it returns is the first element, the
  // type byte 01 of a group.
  EXPECT_EQ(kHelper.GetKeyKindByte(value), 1);
}

TEST(PrincipalKeyValueHelperTest, OtherValuesArePinned) {
  ScramRecord scram;
  scram.storedKey = SecureString("ab");
  scram.salt = "s";
  // 210000 is 0x00033450, so its four bytes appear low byte first as 50 34 03 00 in the scram case
  // below.
  scram.iterations = 210000;
  Tuple profile;
  // The middle part is left absent to show that it still takes a place, the single byte 0c, which
  // keeps the flag at its index.
  kHelper.EncodeProfile(PrincipalProfile{std::string("hi"), std::nullopt, true}, profile);

  struct Case {
    const char* name;
    Tuple value;
    std::string hex;
  };
  // The read-back checks below use the indexes 0, 2, 4, 5, 6 and 7 of this list, so the order
  // matters. In the last case 1 << 40 sets only the sixth of eight bytes, counted from the low
  // end, which gives 0000000000010000.
  const std::vector<Case> cases = {
      {"membership", kHelper.MakeMembershipValue("k"),
       "010100"
       "6b"
       "00"},
      {"sso membership", kHelper.MakeEmptyValue(), ""},
      {"scram", kHelper.MakeScramValue(scram),
       "0d02"
       "6162"
       "00"
       "0d01"
       "73"
       "00"
       "0350340300"},
      {"profile", profile,
       "080200"
       "6869"
       "0c"
       "0201"},
      {"sso key record", kHelper.MakeSsoKeyRecordValue("t", Envelope("d", "p")),
       "1101"
       "74"
       "0f06"
       "110164"
       "110170"},
      {"config key", kHelper.MakeConfigKeyBySsoKeyValue(std::string("c\0k", 3)),
       "1103"
       "63006b"},
      {"sso key", kHelper.MakeSsoKeyValue("z"),
       "1101"
       "7a"},
      {"kelsum key entry", kHelper.MakeKelsumKeyEntryValue(Envelope("d", "p"), uint64_t{1} << 40),
       "0f06"
       "110164"
       "110170"
       "04"
       "0000000000010000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(c.value), c.hex) << c.name;
  }

  const ScramRecord back = kHelper.GetScramRecord(cases[2].value);
  EXPECT_EQ(back.storedKey, scram.storedKey);
  EXPECT_EQ(back.salt, "s");
  EXPECT_EQ(back.iterations, 210000);
  EXPECT_EQ(kHelper.GetMembershipText(cases[0].value), "k");
  // The length is passed to std::string because the text has a zero byte in the middle. The value
  // stores it as 63 00 6b with length 3, and reading must return all three bytes.
  EXPECT_EQ(kHelper.GetConfigKeyBySsoKey(cases[5].value), std::string("c\0k", 3));
  EXPECT_EQ(kHelper.GetSsoKeyFromValue(cases[6].value), "z");
  EXPECT_EQ(kHelper.GetSsoKeyRecordText(cases[4].value), "t");
  EXPECT_EQ(Text(kHelper.GetSsoKeyRecordEnvelope(cases[4].value).payload), "p");
  // The entry is put together from two sources: the id comes from the key, the number and the
  // envelope from the value. Id(9) appears nowhere in the value, which proves where it was read.
  const Auth::V6::KelsumKeyEntry entry =
      kHelper.GetKelsumKeyEntry(kHelper.MakeKelsumKeyEntryKey(Id(9)), cases[7].value);
  EXPECT_EQ(entry.id, Id(9));
  EXPECT_EQ(entry.number, uint64_t{1} << 40);
  EXPECT_EQ(entry.envelope.descriptor, "d");
  EXPECT_EQ(kHelper.GetKelsumKeyEntryEnvelope(cases[7].value).descriptor, "d");
}

TEST(PrincipalKeyValueHelperTest, KeyChecksCountElementsAndReadAreaAndKind) {
  struct Case {
    const char* name;
    Tuple key;
    bool principal, membership, scram, loginItem;
  };
  // A key has to match in area, kind and number of elements. The cases with kind 1 and kind 7 and
  // a fourth element fail on the count alone, and the one with area 16 fails on the area alone.
  const std::vector<Case> cases = {
      {"principal", kHelper.MakePrincipalKey(Id(1)), true, false, false, false},
      {"membership", kHelper.MakeMembershipKey(Id(1), Id(2)), false, true, false, false},
      {"scram", kHelper.MakeScramKey(Id(1)), false, false, true, false},
      {"login item", kHelper.MakeLoginItemKey(Id(1), 3), false, false, false, true},
      {"kind 1 with four elements", BuildTuple({uint8_t{6}, uint8_t{1}, Id(1), Id(2)}), false, false, false, false},
      {"kind 7 with four elements", BuildTuple({uint8_t{6}, uint8_t{7}, Id(1), Id(2)}), false, false, false, false},
      {"another area", BuildTuple({uint8_t{16}, uint8_t{1}, Id(1)}), false, false, false, false},
      {"kelsum key entry", kHelper.MakeKelsumKeyEntryKey(Id(1)), false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kHelper.IsPrincipalKey(c.key), c.principal) << c.name;
    EXPECT_EQ(kHelper.IsMembershipKey(c.key), c.membership) << c.name;
    EXPECT_EQ(kHelper.IsScramKey(c.key), c.scram) << c.name;
    EXPECT_EQ(kHelper.IsLoginItemKey(c.key), c.loginItem) << c.name;
  }

  // This check is looser on length than the others: the two leading elements are enough, with or
  // without an id after them. It is strict on type, so a 32-bit 6 does not pass for the one-byte
  // 6, and a key of one element throws where the others could answer false.
  EXPECT_TRUE(kHelper.IsKelsumKeyEntryKey(BuildTuple({uint8_t{6}, uint8_t{6}})));
  EXPECT_TRUE(kHelper.IsKelsumKeyEntryKey(kHelper.MakeKelsumKeyEntryKey(Id(1))));
  EXPECT_FALSE(kHelper.IsKelsumKeyEntryKey(BuildTuple({uint32_t{6}, uint8_t{6}})));
  EXPECT_FALSE(kHelper.IsKelsumKeyEntryKey(kHelper.MakePrincipalKey(Id(1))));
  EXPECT_THROW(kHelper.IsKelsumKeyEntryKey(BuildTuple({uint8_t{6}})), std::out_of_range);
}

// Whether the store's order puts the key inside the range's bounds.
bool InRange(const TupleRange& range, const ConstTuple& key) {
  // Both bounds count as inside. The order is the one of ConstTuple::Compare, not a plain
  // comparison of the hex texts.
  return ConstTuple::Compare(ConstTuple(range.start.GetRange()), key, true) <= 0 &&
         ConstTuple::Compare(key, ConstTuple(range.end.GetRange()), true) <= 0;
}

TEST(PrincipalKeyValueHelperTest, RangesHoldExactlyTheirKind) {
  // Id(1) ends in 0x10, and flipping its lowest bit gives 0x11, so the two ids differ in a single
  // bit at the very end. A range built from a shortened id would take in both.
  boost::uuids::uuid neighbour = Id(1);
  neighbour.data[15] ^= 1;
  const Tuple principal = kHelper.MakePrincipalKey(Id(1));
  const Tuple membership = kHelper.MakeMembershipKey(Id(1), Id(2));
  const Tuple neighbourMembership = kHelper.MakeMembershipKey(neighbour, Id(2));
  const Tuple scram = kHelper.MakeScramKey(Id(1));
  // Number 0 is the smallest a login item can have, so this key tests the lower end of the
  // principal's range.
  const Tuple login = kHelper.MakeLoginItemKey(Id(1), 0);
  const Tuple otherLogin = kHelper.MakeLoginItemKey(neighbour, 0);

  EXPECT_TRUE(InRange(kHelper.PrincipalKeyRangeKind1(), principal));
  EXPECT_FALSE(InRange(kHelper.PrincipalKeyRangeKind1(), membership));
  EXPECT_TRUE(InRange(kHelper.PrincipalKeyRangeKind3(), membership));
  EXPECT_FALSE(InRange(kHelper.PrincipalKeyRangeKind3(), principal));
  EXPECT_TRUE(InRange(kHelper.MembershipKeyRangeOfUser(Id(1)), membership));
  EXPECT_FALSE(InRange(kHelper.MembershipKeyRangeOfUser(Id(1)), neighbourMembership));
  EXPECT_TRUE(InRange(kHelper.ScramKeyRangeAll(), scram));
  EXPECT_FALSE(InRange(kHelper.ScramKeyRangeAll(), principal));
  EXPECT_TRUE(InRange(kHelper.LoginItemKeyRangeOfPrincipal(Id(1)), login));
  EXPECT_FALSE(InRange(kHelper.LoginItemKeyRangeOfPrincipal(Id(1)), otherLogin));
  EXPECT_TRUE(InRange(kHelper.KelsumKeyEntryRange(), kHelper.MakeKelsumKeyEntryKey(Id(3))));
  for (const Tuple* key : {&principal, &membership, &scram, &login}) {
    EXPECT_TRUE(InRange(kHelper.PrincipalKeyRangeAll(), *key));
  }
  // Area 7 comes directly after area 6, so this key shows that the upper bound of the full range
  // stops before the next area.
  EXPECT_FALSE(InRange(kHelper.PrincipalKeyRangeAll(), BuildTuple({uint8_t{7}, uint8_t{1}})));
}

// Compares values of four, five and six elements. The four-element form has no provider and reads
// as an empty one, while a missing name or login item number throws out_of_range.
TEST(PrincipalKeyValueHelperTest, ProviderIsReadFromElementFourOnlyWhenPresent) {
  const Tuple four = BuildTuple({uint8_t{0}, TupleElement(std::string("old")), Tuple(), Tuple()});
  const Tuple five = kHelper.MakePrincipalValue("n", {}, Tuple(), PrincipalType::User, "Azure");
  const Tuple six = kHelper.MakeSsoPrincipalValue("n", Tuple(), PrincipalType::User, "OKTA");
  EXPECT_EQ(kHelper.GetPrincipalProvider(four), "");
  EXPECT_EQ(kHelper.GetPrincipalProvider(five), "azure");
  EXPECT_EQ(kHelper.GetPrincipalProvider(six), "okta");
  EXPECT_EQ(kHelper.GetPrincipalKey(four).name, "old");
  EXPECT_THROW(kHelper.GetKeyFieldText1(Tuple()), std::out_of_range);
  // A principal key has three elements, so there is no element 3 to read the number from.
  EXPECT_THROW(kHelper.GetLoginItemNumber(kHelper.MakePrincipalKey(Id(1))), std::out_of_range);
}

// A group's crypto tuple holds the key group and the envelope and nothing else. The extra text "e"
// and the administrator key "A" are passed in but dropped, so they decode as empty.
TEST(PrincipalKeyValueHelperTest, GroupsAndShortCryptoTuplesDecodeWithEmptyParts) {
  PrincipalCryptoData crypto = UserCrypto();
  crypto.adminKey = "A";
  const Tuple group = kHelper.MakePrincipalValue("g", crypto, Tuple(), PrincipalType::Group, "");
  const PrincipalCryptoData decoded = kHelper.GetPrincipalCryptoData(group);
  EXPECT_EQ(decoded.publicKey, "P");
  EXPECT_EQ(decoded.extra, "");
  EXPECT_EQ(decoded.adminKey, "");
  EXPECT_EQ(kHelper.GetAdminKey(group), "");
  EXPECT_EQ(ConstTuple(group.Get(2)).Size(), 2u);

  // Older writers: a two-element key group and a three-element crypto tuple.
  const Tuple keyGroup = BuildTuple({MemRange("P", 1), MemRange("K", 1)});
  const Tuple envelope = BuildTuple({MemRange("d", 1), MemRange("x", 1)});
  const Tuple three = BuildTuple({keyGroup, envelope, MemRange("e", 1)});
  const Tuple old =
      BuildTuple({uint8_t{0}, TupleElement(std::string("u")), three, Tuple(), TupleElement(std::string())});
  const PrincipalCryptoData oldDecoded = kHelper.GetPrincipalCryptoData(old);
  // The two-element key group still yields the private key, and the protected tuple it lacks reads
  // as empty.
  EXPECT_EQ(oldDecoded.privateKey, "K");
  EXPECT_EQ(oldDecoded.protectedTuple.DataSize(), 0u);
  // The three-element tuple does hold "e" in last place, yet extra reads as empty: what an older
  // value carries there is not handed out as the extra text.
  EXPECT_EQ(oldDecoded.extra, "");
  EXPECT_EQ(kHelper.GetAdminKey(old), "");

  // A type that is neither user nor group has no crypto tuple.
  const Tuple other = kHelper.MakePrincipalValue("o", crypto, Tuple(), static_cast<PrincipalType>(7), "");
  EXPECT_FALSE(kHelper.HasCrypto(other));
}

// Makes a value with all six elements filled, then changes one part at a time and compares the
// others. The new texts are longer than the old ones, so everything behind them has to move
// without changing.
TEST(PrincipalKeyValueHelperTest, SettersReplaceOneElementAndKeepTheRestByteForByte) {
  PrincipalCryptoData crypto = UserCrypto();
  // The protected tuple sits in the same key group as the private key, so it must be non-empty for
  // the test to notice a SetPrivateKey that drops it.
  crypto.protectedTuple = BuildTuple({uint8_t{9}});
  Tuple value = kHelper.MakePrincipalValue("alice", crypto, BuildTuple({uint8_t{1}}), PrincipalType::User, "orvik");
  kHelper.SetSsoProfile(BuildTuple({uint8_t{2}}), value);
  const Tuple before = value;

  kHelper.SetPrincipalName("Alice-Long-Name", value);
  EXPECT_EQ(kHelper.GetKeyFieldText1(value), "Alice-Long-Name");
  for (uint64_t index : {0, 2, 3, 4, 5}) {
    // Cutting out one element compares its type byte and length as well as its content, so an
    // element rewritten in another form would fail even if it decoded the same.
    EXPECT_EQ(Hex(ConstTuple(value.SubTuple(index, 1))), Hex(ConstTuple(before.SubTuple(index, 1)))) << index;
  }

  // The private key lies two tuples deep, inside the key group of the crypto tuple. A longer key
  // therefore changes the lengths of both tuples around it.
  kHelper.SetPrivateKey("a much longer private key", value);
  PrincipalCryptoData after = kHelper.GetPrincipalCryptoData(value);
  EXPECT_EQ(after.privateKey, "a much longer private key");
  EXPECT_EQ(after.publicKey, "P");
  EXPECT_EQ(Hex(after.protectedTuple), Hex(crypto.protectedTuple));
  EXPECT_EQ(after.extra, "e");

  kHelper.SetAdminKey("admin key", value);
  EXPECT_EQ(kHelper.GetAdminKey(value), "admin key");
  EXPECT_EQ(kHelper.GetPrincipalCryptoData(value).privateKey, "a much longer private key");
  EXPECT_EQ(Hex(kHelper.GetProfile(value)), Hex(BuildTuple({uint8_t{1}})));
  EXPECT_EQ(Hex(kHelper.GetSsoProfile(value)), Hex(BuildTuple({uint8_t{2}})));

  // A group's two-element crypto tuple takes the administrator key at index 3
  // after a filler element.
  Tuple group = kHelper.MakePrincipalValue("g", crypto, Tuple(), PrincipalType::Group, "");
  kHelper.SetAdminKey("k", group);
  const ConstTuple groupCrypto(group.Get(2));
  EXPECT_EQ(groupCrypto.Size(), 4u);
  // The filler is the Empty marker, not an empty text. It keeps the administrator key at index 3,
  // the place it has in a user's tuple, so that GetAdminKey reads both kinds the same way.
  EXPECT_EQ(groupCrypto.Get(2).GetType(), TupleElementType::Empty);
  EXPECT_EQ(kHelper.GetAdminKey(group), "k");

  Tuple replaced = before;
  // An empty tuple in place of the keys is how a principal without keys is stored, so HasCrypto
  // turns false while the element itself stays.
  kHelper.SetPrincipalCrypto(Tuple(), replaced);
  EXPECT_FALSE(kHelper.HasCrypto(replaced));
  kHelper.SetProfile(BuildTuple({uint8_t{3}}), replaced);
  EXPECT_EQ(Hex(kHelper.GetProfile(replaced)), Hex(BuildTuple({uint8_t{3}})));
}

TEST(PrincipalKeyValueHelperTest, ProfilesRoundTripAndAbsentPartsAreMarkers) {
  struct Case {
    const char* name;
    PrincipalProfile profile;
    std::string hex;
  };
  // An absent flag (0c) and a false one (0200) are stored differently, and the round trip must
  // keep them apart. Absent parts are written out, so a profile with nothing in it is three bytes
  // long and not empty.
  const std::vector<Case> cases = {
      {"nothing", {}, "0c0c0c"},
      {"all",
       {std::string("t"), std::string("ext"), false},
       "080100"
       "74"
       "080300"
       "657874"
       "0200"},
      {"flag only", {std::nullopt, std::nullopt, true}, "0c0c0201"},
  };
  for (const Case& c : cases) {
    Tuple encoded;
    kHelper.EncodeProfile(c.profile, encoded);
    EXPECT_EQ(Hex(encoded), c.hex) << c.name;
    const PrincipalProfile back = kHelper.DecodeProfile(encoded);
    EXPECT_EQ(back.text, c.profile.text) << c.name;
    EXPECT_EQ(back.externalId, c.profile.externalId) << c.name;
    EXPECT_EQ(back.passwordChangeRequired, c.profile.passwordChangeRequired) << c.name;
  }
  const PrincipalProfile empty = kHelper.DecodeProfile(Tuple());
  // The flag is an optional, so this line asks whether it is present and not whether it is true.
  // An empty tuple leaves all three parts absent.
  EXPECT_FALSE(empty.text || empty.externalId || empty.passwordChangeRequired);
  // The stored flag is a number, and a 2 reads as true as well as a 1.
  EXPECT_EQ(kHelper.DecodeProfile(BuildTuple({TupleElement::Empty(), TupleElement::Empty(), uint8_t{2}}))
                .passwordChangeRequired,
            true);
}

TEST(PrincipalKeyValueHelperTest, ShortestFormPicksTheLengthFieldBySize) {
  // A one-byte length reaches 255, so 200 characters fit and 300 need the two-byte form. Readers
  // must accept either type byte, as the two descriptor checks below show.
  const std::string small(200, 'd');
  const std::string large(300, 'd');
  const Tuple smallValue = kHelper.MakeSsoKeyRecordValue("t", Envelope(small, "p"));
  const Tuple largeValue = kHelper.MakeSsoKeyRecordValue("t", Envelope(large, "p"));
  const ConstTuple smallEnvelope(smallValue.Get(1));
  const ConstTuple largeEnvelope(largeValue.Get(1));
  EXPECT_EQ(static_cast<uint8_t>(smallEnvelope.Data()[0]), 17);  // blob, 1-byte length
  EXPECT_EQ(static_cast<uint8_t>(largeEnvelope.Data()[0]), 8);   // blob, 2-byte length
  EXPECT_EQ(kHelper.GetSsoKeyRecordEnvelope(smallValue).descriptor, small);
  EXPECT_EQ(kHelper.GetSsoKeyRecordEnvelope(largeValue).descriptor, large);

  const Tuple emptyEntry = kHelper.MakeKelsumKeyEntryValue(KeyEnvelope{}, 0);
  // Empty blobs are still written, as a type byte and a zero length each, so even an empty
  // envelope has two elements.
  EXPECT_EQ(Hex(ConstTuple(emptyEntry.Get(0))), "11001100");
}

// Two length bytes hold at most 65535, so 65536 is the first size that must be refused. Without
// the refusal the length would wrap to 0 and the bytes after it would be read as further elements.
TEST(PrincipalKeyValueHelperTest, TwoByteRecordsRefuseWhatTheirLengthCannotHold) {
  PrincipalCryptoData crypto;
  crypto.publicKey = std::string(70000, 'p');
  EXPECT_THROW(kHelper.MakePrincipalValue("n", crypto, Tuple(), PrincipalType::Group, ""), InvalidArgumentException);
  EXPECT_THROW(kHelper.MakeMembershipValue(std::string(65536, 'm')), InvalidArgumentException);
  Tuple value = kHelper.MakePrincipalValue("n", UserCrypto(), Tuple(), PrincipalType::User, "");
  const Tuple before = value;
  EXPECT_THROW(kHelper.SetPrincipalName(std::string(65536, 'n'), value), InvalidArgumentException);
  // A refused name leaves the value exactly as it was, so a caller may catch the exception and go
  // on using the tuple.
  EXPECT_EQ(Hex(value), Hex(before));
  // The shortest form takes it whole.
  const std::string big(70000, 'k');
  EXPECT_EQ(kHelper.GetConfigKeyBySsoKey(kHelper.MakeConfigKeyBySsoKeyValue(big)), big);
}

}  // namespace
