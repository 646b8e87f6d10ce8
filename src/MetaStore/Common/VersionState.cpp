#include "MetaStore/Common/VersionState.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"

VersionState ToVersionState(uint8_t state) noexcept {
  switch (state) {
    case 0:
      return VersionState::VerLive;
    case 1:
      return VersionState::VerDeleted;
    default:
      return VersionState::VerInvalid;
  }
}

std::optional<uint8_t> GetVersionState(const ConstBoxedValue& value) { return value.GetFourthElementByte(); }

bool IsVerLive(const ConstBoxedValue& value) {
  const auto state = value.GetFourthElementByte();
  return !state || ToVersionState(*state) == VersionState::VerLive;
}

bool IsVerDeleted(const ConstBoxedValue& value) {
  const auto state = value.GetFourthElementByte();
  return state && ToVersionState(*state) == VersionState::VerDeleted;
}

Version GetSTimeOrZero(const ConstBoxedValue& value) { return value.GetSecondElement().value_or(Version()); }

Version GetMTime(const ConstBoxedValue& value) {
  const auto mTime = value.GetThirdElement();
  if (!mTime) {
    ORVIK_THROW(InvalidStateException("The value carries no mTime."));
  }
  return *mTime;
}

BoxedKey MakeVerModTimeKey(uint32_t number) {
  return BoxedKey(BoxedIndex::VerModTime, ConcatCompact(ConstTuple(), TupleElement(number)));
}

BoxedValue MakeVersionValue(const Version& version) {
  return BoxedValue(ConcatCompact(ConstTuple(), TupleElement(version)));
}

Version ReadVersionValue(const ConstBoxedValue& value) {
  const ConstTuple plain = value.Unbox();
  if (plain.DataSize() == 0 || plain.Size() == 0) {
    return Version();
  }
  return plain.Get(0).GetVersion();
}
