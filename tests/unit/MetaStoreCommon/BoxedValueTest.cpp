#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BoxedTestSupport.h"
#include "Common/Exceptions.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/ConstBoxedValue.h"
#include "MetaStore/Common/VersionState.h"
#include "ThrownBy.h"

using namespace MetaStoreCommonTest;

namespace {

const Version kS(3, 10);
const Version kM(4, 20);

TEST(BoxedValue, BoxingNestsThePlainValueInTheCompactForm) {
  const Tuple plain = T("v", uint64_t{9});
  const BoxedValue value(plain);
  EXPECT_FALSE(value.IsBad());
  EXPECT_FALSE(value.IsDeleted());
  const ConstTuple& boxed = value.GetBoxedTuple();
  EXPECT_EQ(boxed.Size(), 1u);
  ASSERT_EQ(boxed.DataSize(), plain.DataSize() + 2);
  EXPECT_EQ(static_cast<uint8_t>(boxed.Data()[0]), static_cast<uint8_t>(TupleElementType::Tuple8));
  EXPECT_EQ(ConstTuple::Compare(value.Unbox(), plain, true), 0);
  EXPECT_FALSE(value.GetSecondElement());
  EXPECT_FALSE(value.GetThirdElement());
  EXPECT_FALSE(value.GetFourthElementByte());
}

TEST(BoxedValue, AnEmptyPlainValueIsADeletionRequestThatParsesBackLive) {
  const BoxedValue request{ConstTuple()};
  EXPECT_TRUE(request.IsDeleted());
  EXPECT_EQ(request.Unbox().DataSize(), 0u);
  const std::string bytes(request.GetBoxedTuple().Data(), request.GetBoxedTuple().DataSize());
  const ConstBoxedValue parsed = ConstBoxedValue::Parse(ConstTuple(bytes));
  EXPECT_FALSE(parsed.IsBad());
  EXPECT_FALSE(parsed.IsDeleted());
  EXPECT_EQ(parsed.Unbox().DataSize(), 0u);

  const ConstBoxedValue defaultValue;
  EXPECT_FALSE(defaultValue.IsBad());
  EXPECT_TRUE(defaultValue.IsDeleted());
  EXPECT_EQ(defaultValue.GetBoxedTuple().DataSize(), 0u);
  EXPECT_EQ(defaultValue.Unbox().DataSize(), 0u);
}

TEST(BoxedValue, SettersFillTheGapsWithEmptyMarkers) {
  BoxedValue value(T("v"));
  value.SetFourthElementByte(1);
  const ConstTuple& boxed = value.GetBoxedTuple();
  ASSERT_EQ(boxed.Size(), 4u);
  EXPECT_EQ(boxed.Get(1).GetType(), TupleElementType::Empty);
  EXPECT_EQ(boxed.Get(2).GetType(), TupleElementType::Empty);
  EXPECT_FALSE(value.GetSecondElement());
  EXPECT_FALSE(value.GetThirdElement());
  EXPECT_EQ(value.GetFourthElementByte(), std::optional<uint8_t>(1));

  value.SetSecondElement(kS);
  value.SetThirdElement(kM);
  EXPECT_EQ(value.GetSecondElement(), kS);
  EXPECT_EQ(value.GetThirdElement(), kM);
  EXPECT_EQ(value.GetFourthElementByte(), std::optional<uint8_t>(1));
  EXPECT_EQ(ConstTuple::Compare(value.Unbox(), T("v"), true), 0);

  value.ClearSecondElement();
  EXPECT_FALSE(value.GetSecondElement());
  EXPECT_EQ(value.GetThirdElement(), kM);
  value.ClearThirdElement();
  EXPECT_FALSE(value.GetThirdElement());
  EXPECT_EQ(value.GetBoxedTuple().Size(), 4u);

  BoxedValue shortValue(T("v"));
  shortValue.ClearSecondElement();
  shortValue.ClearThirdElement();
  EXPECT_EQ(shortValue.GetBoxedTuple().Size(), 1u);
  EXPECT_FALSE(shortValue.IsDeleted());
}

TEST(BoxedValue, BoxingOverABaseKeepsOnlyWhatTheBaseHas) {
  BoxedValue base(T("old"));
  base.SetThirdElement(kM);
  const BoxedValue value(T("new"), &base);
  EXPECT_EQ(value.GetBoxedTuple().Size(), 3u);
  EXPECT_EQ(value.GetBoxedTuple().Get(1).GetType(), TupleElementType::Empty);
  EXPECT_FALSE(value.GetSecondElement());
  EXPECT_EQ(value.GetThirdElement(), kM);
  EXPECT_FALSE(value.GetFourthElementByte());

  BoxedValue full(T("old"));
  full.SetSecondElement(kS);
  full.SetThirdElement(kM);
  full.SetFourthElementByte(0);
  const BoxedValue deletion(ConstTuple(), &full);
  EXPECT_TRUE(deletion.IsDeleted());
  EXPECT_EQ(deletion.GetSecondElement(), kS);
  EXPECT_EQ(deletion.GetThirdElement(), kM);
  EXPECT_EQ(deletion.GetFourthElementByte(), std::optional<uint8_t>(0));
}

TEST(BoxedValue, CopiesKeepBytesAndFlags) {
  BoxedValue copy;
  {
    BoxedValue source{ConstTuple()};
    source.SetSecondElement(kS);
    copy = source;
  }
  EXPECT_TRUE(copy.IsDeleted());
  EXPECT_EQ(copy.GetSecondElement(), kS);
  const BoxedValue fromParsed = BoxedValue::FromTuple(copy.GetBoxedTuple());
  EXPECT_FALSE(fromParsed.IsDeleted());
  EXPECT_EQ(fromParsed, copy);

  BoxedValue moved(std::move(copy));
  EXPECT_EQ(moved.GetSecondElement(), kS);
  EXPECT_TRUE(copy.IsBad());  // NOLINT(bugprone-use-after-move)
}

TEST(BoxedValue, MalformedValuesAreBadAndThrowAtFirstRead) {
  const Tuple emptyFirst = T(TupleElement::Empty());
  const Tuple stringFirst = T("plain");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty tuple", std::string()},
      {"empty marker first", std::string(emptyFirst.Data(), emptyFirst.DataSize())},
      {"string first", std::string(stringFirst.Data(), stringFirst.DataSize())},
      {"nested size past the end", std::string("\x0f\x05\x02\x01", 4)},
      {"nested bytes invalid", std::string("\x0f\x02\x01\xff", 4)},
      {"unknown tag behind the value", std::string("\x0f\x00\x14", 3)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const ConstBoxedValue value = ConstBoxedValue::Parse(ConstTuple(bytes));
    EXPECT_TRUE(value.IsBad());
    for (const auto& read : std::vector<std::function<void()>>{
             [&] { value.Unbox(); }, [&] { value.GetBoxedTuple(); }, [&] { value.GetSecondElement(); },
             [&] { value.GetThirdElement(); }, [&] { value.GetFourthElementByte(); }}) {
      EXPECT_EQ(WrappedMessageOf<BadValueException>(read), "Invalid tuple structure!");
    }
    EXPECT_EQ(value.ToString(), "(__bad_value__)");
    const BoxedValue copy = BoxedValue::FromConstBoxedValue(value);
    EXPECT_TRUE(copy.IsBad());
    EXPECT_EQ(copy, value);
  }
}

TEST(BoxedValue, MisplacedElementKindsThrowWhenRead) {
  const Tuple stringAsSTime = T(ConstTuple(T("v")), "not a version");
  const Tuple versionAsState = T(ConstTuple(T("v")), TupleElement::Empty(), TupleElement::Empty(), kS);
  const ConstBoxedValue a = ConstBoxedValue::Parse(stringAsSTime);
  const ConstBoxedValue b = ConstBoxedValue::Parse(versionAsState);
  EXPECT_EQ(WrappedMessageOf<BadValueException>([&] { a.GetSecondElement(); }), "Invalid tuple structure!");
  EXPECT_EQ(WrappedMessageOf<BadValueException>([&] { b.GetFourthElementByte(); }), "Invalid tuple structure!");
  EXPECT_FALSE(b.GetSecondElement());
  EXPECT_EQ(a.ToString(), "(__bad_value__)");
}

TEST(BoxedValue, EqualityComparesWholeTuplesAndBadness) {
  const Tuple badBytes = T("x");
  const ConstBoxedValue bad = ConstBoxedValue::Parse(badBytes);
  const ConstBoxedValue otherBad = ConstBoxedValue::Parse(ConstTuple());
  BoxedValue stamped(T("v"));
  stamped.SetThirdElement(kM);
  EXPECT_EQ(bad, otherBad);
  EXPECT_NE(bad, BoxedValue(T("x")));
  EXPECT_EQ(BoxedValue(T("v")), BoxedValue::FromTuple(BoxedValue(T("v")).GetBoxedTuple()));
  EXPECT_NE(BoxedValue(T("v")), stamped);
  EXPECT_NE(BoxedValue(T("v")), BoxedValue(T("w")));
}

BoxedValue Stamped(std::optional<Version> sTime, std::optional<Version> mTime, std::optional<uint8_t> state) {
  BoxedValue value(T("v", uint32_t{2}));
  if (sTime) {
    value.SetSecondElement(*sTime);
  }
  if (mTime) {
    value.SetThirdElement(*mTime);
  }
  if (state) {
    value.SetFourthElementByte(*state);
  }
  return value;
}

TEST(BoxedValue, TextForms) {
  const std::string plain = "(\"v\", 2)";
  const std::vector<std::pair<BoxedValue, std::string>> cases = {
      {Stamped({}, {}, {}), "(" + plain + ", sTime=__not_set__, mTime=__not_set__, __not_set__)"},
      {Stamped(kS, {}, {}), "(" + plain + ", sTime=" + kS.ToString() + ", mTime=__not_set__, __not_set__)"},
      {Stamped({}, kM, 0), "(" + plain + ", sTime=__not_set__, mTime=" + kM.ToString() + ", LIVE)"},
      {Stamped(kS, kM, 1), "(" + plain + ", sTime=" + kS.ToString() + ", mTime=" + kM.ToString() + ", DELETED)"},
      {Stamped({}, {}, 7), "(" + plain + ", sTime=__not_set__, mTime=__not_set__, DELETED)"},
      {BoxedValue(ConstTuple()), "((), sTime=__not_set__, mTime=__not_set__, __not_set__)"},
      {BoxedValue::FromTuple(T("x")), "(__bad_value__)"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(value.ToString(), text);
    std::ostringstream stream;
    stream << value;
    EXPECT_EQ(stream.str(), text);
  }
  EXPECT_EQ(Stamped({}, {}, {}).MetadataToString(), "sTime=__not_set__, mTime=__not_set__, __not_set__");
}

TEST(BoxedKeyValue, MakeBoxesBothAndCarriesTheBaseTimes) {
  const BoxedKeyValue base = BoxedKeyValue(BoxedKey(1, T("k")), Stamped(kS, kM, 0));
  const BoxedKeyValue entry = BoxedKeyValue::Make(1, T("k"), T("new"), &base);
  EXPECT_EQ(entry.GetKey(), base.GetKey());
  EXPECT_EQ(entry.GetValue().GetSecondElement(), kS);
  EXPECT_EQ(entry.GetVersion(), kM);
  EXPECT_EQ(entry.GetSize(), entry.GetBoxedTuple().DataSize() + entry.GetValue().GetBoxedTuple().DataSize());
  EXPECT_EQ(entry.ToString(),
            "[App|1](\"k\") -> ((\"new\"), sTime=" + kS.ToString() + ", mTime=" + kM.ToString() + ", LIVE)");

  const BoxedKeyValue plain = BoxedKeyValue::Make(21, ConstTuple(), T("v"), nullptr);
  EXPECT_EQ(plain.GetIndexId(), 21);
  EXPECT_FALSE(plain.GetValue().GetThirdElement());

  const BoxedKeyValue parsed(plain.GetBoxedTuple(), plain.GetValue().GetBoxedTuple());
  EXPECT_EQ(parsed.GetKey(), plain.GetKey());
  EXPECT_EQ(parsed.GetValue(), plain.GetValue());
  const BoxedKeyValue copied(parsed);
  EXPECT_EQ(copied.GetIndexId(), 21);
  std::ostringstream stream;
  stream << copied;
  EXPECT_EQ(stream.str(), copied.ToString());
}

TEST(VersionState, StateReadings) {
  struct Case {
    std::optional<uint8_t> state;
    bool live;
    bool deleted;
  };
  for (const Case& c : std::vector<Case>{{{}, true, false}, {0, true, false}, {1, false, true}, {7, false, false}}) {
    const BoxedValue value = Stamped({}, {}, c.state);
    EXPECT_EQ(GetVersionState(value), c.state);
    EXPECT_EQ(IsVerLive(value), c.live);
    EXPECT_EQ(IsVerDeleted(value), c.deleted);
  }
  EXPECT_EQ(ToVersionState(0), VersionState::VerLive);
  EXPECT_EQ(ToVersionState(1), VersionState::VerDeleted);
  EXPECT_EQ(ToVersionState(2), VersionState::VerInvalid);
  EXPECT_EQ(ToVersionState(255), VersionState::VerInvalid);
}

TEST(VersionState, TimesAndVersionModificationEntries) {
  EXPECT_EQ(GetSTimeOrZero(Stamped({}, {}, {})), Version());
  EXPECT_EQ(GetSTimeOrZero(Stamped(kS, {}, {})), kS);
  BoxedValue cleared = Stamped(kS, kM, {});
  cleared.ClearSecondElement();
  EXPECT_EQ(GetSTimeOrZero(cleared), Version());
  EXPECT_EQ(GetMTime(cleared), kM);
  EXPECT_EQ(MessageOf<InvalidStateException>([] { GetMTime(Stamped(kS, {}, {})); }), "The value carries no mTime.");

  const BoxedKey key = MakeVerModTimeKey(5);
  EXPECT_EQ(key.GetIndexId(), 21);
  ASSERT_EQ(key.Unbox().Size(), 1u);
  EXPECT_EQ(key.Unbox().Get(0).GetType(), TupleElementType::UInt32);
  EXPECT_EQ(key.ToString(), "[VerModTime|21](5)");

  const BoxedValue value = MakeVersionValue(kM);
  EXPECT_EQ(value.GetBoxedTuple().Size(), 1u);
  EXPECT_EQ(value.Unbox().Get(0).GetType(), TupleElementType::Version);
  EXPECT_EQ(ReadVersionValue(value), kM);
  EXPECT_EQ(ReadVersionValue(BoxedValue(ConstTuple())), Version());
}

}  // namespace
