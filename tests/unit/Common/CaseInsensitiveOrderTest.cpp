// The case-insensitive text order against Poco::UTF8::icompare, the order
// it must keep: every code point, names of several scripts, and byte strings
// that are not well-formed UTF-8, compared alone and inside store keys (where
// the tuple comparison starts the texts' comparison near their first
// difference).
#include "Common/Unicode/CaseInsensitiveOrder.h"

#include <Poco/UTF8String.h>
#include <Poco/Unicode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "TupleOrderReference.h"

namespace {

int SignOf(int value) { return (value > 0) - (value < 0); }

int PocoOrder(const std::string& a, const std::string& b) { return SignOf(Poco::UTF8::icompare(a, b)); }

// Any code point, surrogates included, in the UTF-8 byte pattern.
std::string Encode(int codePoint) {
  std::string text;
  const auto cp = static_cast<unsigned>(codePoint);
  if (cp < 0x80) {
    text += static_cast<char>(cp);
  } else if (cp < 0x800) {
    text += static_cast<char>(0xC0 | cp >> 6);
    text += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    text += static_cast<char>(0xE0 | cp >> 12);
    text += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    text += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | cp >> 18);
    text += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    text += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    text += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return text;
}

// A directory entry's key (table, parent, name, version-like tail) and a
// record key that nests it, as the stores hold them.
Tuple EntryKey(const std::string& name) {
  Tuple key;
  key.Append(TupleElement(uint8_t{3})).Append(TupleElement(uint64_t{0x123456789})).Append(TupleElement(name));
  key.Append(TupleElement(uint32_t{42}));
  return key;
}

Tuple RecordKey(const std::string& name) {
  Tuple user;
  user.Append(TupleElement(uint8_t{6})).Append(TupleElement(name));
  Tuple key;
  key.Append(TupleElement(uint8_t{1})).Append(TupleElement(ConstTuple(user))).Append(TupleElement(uint8_t{9}));
  return key;
}

// The two texts ordered every way the stores order them, each against Poco
// (or the element-wise reference, whose texts Poco orders), both ways round.
void ExpectOrderedAsPoco(const std::string& a, const std::string& b) {
  const int expected = PocoOrder(a, b);
  SCOPED_TRACE("\"" + a + "\" vs \"" + b + "\"");
  EXPECT_EQ(SignOf(CaseInsensitiveOrder::Compare(a.c_str(), b.c_str())), expected);
  EXPECT_EQ(SignOf(CaseInsensitiveOrder::Compare(b.c_str(), a.c_str())), -expected);
  const TupleIComparator comparator;
  for (const auto& build : {&EntryKey, &RecordKey}) {
    const Tuple keyA = build(a);
    const Tuple keyB = build(b);
    // Alike texts leave the order to the elements behind them.
    const int reference =
        tuple_order_reference::ElementWiseOrder(keyA.Data(), keyA.DataSize(), keyB.Data(), keyB.DataSize(), false);
    if (expected != 0) {
      EXPECT_EQ(reference, expected);
    }
    EXPECT_EQ(SignOf(comparator.Compare(keyA.GetRange(), keyB.GetRange())), reference);
    EXPECT_EQ(SignOf(comparator.Compare(keyB.GetRange(), keyA.GetRange())), -reference);
  }
}

// Every code point against its neighbours and Poco's lower case of it (and
// that one's neighbour), with a common suffix that must not change the
// order: the whole lowering table, one entry at a time.
TEST(CaseInsensitiveOrderTest, EveryCodePointLowersAsPocoLowersIt) {
  int mismatches = 0;
  for (int cp = 1; cp < 0x110000 && mismatches < 20; ++cp) {
    const std::string text = Encode(cp);
    if (SignOf(CaseInsensitiveOrder::Compare(text.c_str(), "")) != PocoOrder(text, "")) {
      ADD_FAILURE() << "U+" << std::hex << cp << " against the empty text";
      ++mismatches;
    }
    const int lower = Poco::Unicode::toLower(cp);
    for (int other : {cp - 1, cp + 1, lower, lower + 1, int{'k'}}) {
      if (other <= 0 || other >= 0x110000) {
        continue;
      }
      const std::string otherText = Encode(other) + "x";
      const std::string withSuffix = text + "x";
      const int expected = PocoOrder(withSuffix, otherText);
      if (SignOf(CaseInsensitiveOrder::Compare(withSuffix.c_str(), otherText.c_str())) != expected) {
        ADD_FAILURE() << "U+" << std::hex << cp << " against U+" << other;
        ++mismatches;
      }
    }
  }
}

TEST(CaseInsensitiveOrderTest, NamesOfSeveralScriptsOrderAsPocoOrdersThem) {
  const std::vector<std::string> texts = {
      "",
      "a",
      "A",
      "report.docx",
      "Report.DOCX",
      "\xc3\x9c"
      "berpr\xc3\xbc"
      "fung",  // Überprüfung
      "\xc3\xbc"
      "BERPR\xc3\x9c"
      "FUNG",  // üBERPRÜFUNG
      "\xc3\x9c"
      "berpr\xc3\xbc"
      "fung2",
      "cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
      "e",  // crème brûlée
      "CR\xc3\x88ME BR\xc3\x9bL\xc3\x89"
      "E",
      "\xce\xa3\xce\xbf\xcf\x86\xce\xaf\xce\xb1",  // Σοφία
      "\xcf\x83\xce\xbf\xcf\x86\xce\xaf\xce\xb1",  // σοφία
      "\xcf\x82\xce\xbf\xcf\x86\xce\xaf\xce\xb1",  // final sigma
      "\xd0\x81\xd0\xbb\xd0\xba\xd0\xb0",          // Ёлка
      "\xd1\x91\xd0\xbb\xd0\xba\xd0\xb0",          // ёлка
      "\xd0\x95\xd0\xbb\xd0\xba\xd0\xb0",          // Елка
      "\xe5\xad\xa3\xe5\xba\xa6\xe7\x94\xb2",      // 季度甲
      "\xe5\xad\xa3\xe5\xba\xa6\xe4\xb9\x99",      // 季度乙
      "\xef\xbc\xa1",                              // fullwidth A
      "\xef\xbd\x81",                              // fullwidth a
      "\xe2\x84\xaa",
      "k",
      "K",  // KELVIN SIGN
      "\xc4\xb0stanbul",
      "istanbul",
      "\xc4\xb1stanbul",  // dotted capital I, dotless i
      "\xf0\x90\x90\x80",
      "\xf0\x90\x90\xa8",  // Deseret capital and small long i
      "\xf0\x9f\x98\x80 A",
      "\xf0\x9f\x98\x80 a",  // an emoji before a letter
      "\xc7\x85",
      "\xc7\x86",
      "\xc7\x84",  // title case Dž, dž, DŽ
  };
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      ExpectOrderedAsPoco(a, b);
    }
  }
}

// Poco steps over a text by the length each lead byte announces, whatever
// follows it, and decodes what is not well-formed as no code point: so a
// lead byte may swallow the difference of two texts ("\xE3" "Ab" against
// "\xE3" "Ac" are alike), and where the alike bytes are not whole sequences
// the comparison cannot start near the difference. Every short prefix of
// such bytes, followed by tails that differ in and out of sequences.
TEST(CaseInsensitiveOrderTest, BytesThatAreNotWellFormedOrderAsPocoOrdersThem) {
  const std::vector<char> alphabet = {'A',    'a',    '\x80', '\x9f', '\xa9', '\xbf', '\xc0', '\xc3',
                                      '\xd0', '\xe3', '\xed', '\xf0', '\xf4', '\xf8', '\xfe'};
  const std::vector<std::string> tails = {"", "b", "B", "c", "\xa9", "\x89", "\xc3\xa4", "\xc3\x84", "\xe3\x81"};
  std::vector<std::string> prefixes = {""};
  for (size_t length = 0; length < 3; ++length) {
    const size_t count = prefixes.size();
    for (size_t i = 0; i < count; ++i) {
      if (prefixes[i].size() == length) {
        for (char c : alphabet) {
          prefixes.push_back(prefixes[i] + c);
        }
      }
    }
  }
  for (const std::string& prefix : prefixes) {
    for (const std::string& tailA : tails) {
      for (const std::string& tailB : tails) {
        ExpectOrderedAsPoco(prefix + tailA, prefix + tailB);
        if (HasFailure()) {
          return;
        }
      }
    }
  }
}

// Sequences Poco decodes as no code point (overlong forms, surrogates,
// beyond U+10FFFF, cut short) against the letters they would spell and each
// other, alone and after a letter.
TEST(CaseInsensitiveOrderTest, SequencesThatAreNoCodePointOrderAsPocoOrdersThem) {
  const std::vector<std::string> sequences = {
      "\xc1\x81",
      "\xe0\x81\x81",
      "\xe0\x9f\xbf",
      "\xf0\x80\x81\x81",
      "\xf0\x8f\xbf\xbf",
      "\xed\xa0\x80",
      "\xed\xbf\xbf",
      "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80",
      "\xf8\x88\x80\x80\x80",
      "\xfc\x84\x80\x80\x80\x80",
      "\xe3\x81",
      "\xf0\x9f\x98",
      "\xc3",
      "\xff",
      "\xfe",
  };
  const std::vector<std::string> others = {"", "a", "A", "\xc3\xa4", "\xc3\x84", "\xef\xbf\xbd", "\xf4\x8f\xbf\xbf"};
  for (const std::string& sequence : sequences) {
    for (const std::string& other : others) {
      for (const std::string& head : {std::string(), std::string("x")}) {
        ExpectOrderedAsPoco(head + sequence, head + other);
        ExpectOrderedAsPoco(head + sequence + "b", head + other + "B");
      }
    }
    for (const std::string& second : sequences) {
      ExpectOrderedAsPoco(sequence + "a", second + "A");
    }
  }
  // A lead byte's step swallows a difference that it reaches.
  for (const char* lead : {"\xc3", "\xe3", "\xf0", "\xf8", "\xfc"}) {
    const std::string b = std::string("x") + lead + "abcde";
    for (size_t at = 2; at < b.size(); ++at) {
      std::string a = b;
      a[at] = 'q';
      ExpectOrderedAsPoco(a, b);
    }
  }
}

// Long names with a difference at every position and inside every kind of
// sequence.
TEST(CaseInsensitiveOrderTest, LongNamesDifferingAtAnyPositionOrderAsPocoOrdersThem) {
  const std::string stem =
      "\xd0\x9a\xd0\xb2\xd0\xb0\xd1\x80\xd1\x82\xd0\xb0\xd0\xbb abc \xe5\xad\xa3\xe5\xba\xa6 \xce\xa3\xce\xbf"
      "\xf0\x9f\x98\x80 \xc3\x9c"
      "ber \xe2\x84\xaa";
  for (size_t cut = 0; cut <= stem.size(); ++cut) {
    const std::string head = stem.substr(0, cut);
    for (const char* tailA : {"\xd0\x91", "\xd0\xb1", "x", "\xe4\xb9\x99", ""}) {
      for (const char* tailB : {"\xd0\xb1", "X", "\xe7\x94\xb2", "\xa9"}) {
        ExpectOrderedAsPoco(head + tailA + stem, head + tailB + stem);
      }
    }
  }
}

// Where the comparison of two texts alike up to a byte may start: the code
// point that holds that byte, when the bytes just before it show for sure
// where code points start.
TEST(CaseInsensitiveOrderTest, AResumePointStartsTheCodePointThatHoldsTheDifference) {
  using CaseInsensitiveOrder::kNoResumePoint;
  using CaseInsensitiveOrder::ResumePoint;
  const auto at = [](const std::string& alike) { return ResumePoint(alike.data(), alike.size()); };
  EXPECT_EQ(at(""), 0u);
  EXPECT_EQ(at("abc"), 3u);
  EXPECT_EQ(at("ab\xc3"), 2u) << "inside a two-byte sequence";
  EXPECT_EQ(at("ab\xc3\xa9"), 4u) << "behind a whole sequence";
  EXPECT_EQ(at("\xe5\xad"), 0u);
  EXPECT_EQ(at("x\xf0\x9f\x98"), 1u);
  std::string cyrillic(40, 'a');
  cyrillic += "\xd0\x9a\xd0";
  EXPECT_EQ(at(cyrillic), 42u);
  // Poco steps over a stray continuation byte, and over a lead byte's whole
  // announced length whatever follows it.
  EXPECT_EQ(at("\xa9"), 1u);
  EXPECT_EQ(at("\xe3"
               "AB"),
            3u);
  std::string farBehind(20, 'a');
  farBehind +=
      "\xf0"
      "abc";
  farBehind.append(20, 'b');
  EXPECT_EQ(at(farBehind), farBehind.size()) << "an ill-formed step that ended long before";
  // The bytes just before do not show where a step starts.
  EXPECT_EQ(at("\xe3"
               "A"),
            kNoResumePoint)
      << "a lead byte whose step may cover the difference";
  EXPECT_EQ(at("xy\xf0"
               "ab"),
            kNoResumePoint);
  EXPECT_EQ(at(std::string("a\0b", 3)), kNoResumePoint) << "the texts end at the NUL";
}

}  // namespace
