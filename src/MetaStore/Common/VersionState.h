// Reading and writing the bookkeeping of boxed values: the deletion state
// (element 3), sTime (element 1) and mTime (element 2), and the entries of
// the version-modification-time index (index 21).
#pragma once

#include <cstdint>
#include <optional>

#include "Common/BasicTypes/Version.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/ConstBoxedValue.h"

/// The state byte of a boxed value. Any byte but 0 and 1 reads as VerInvalid.
enum class VersionState : uint8_t {
  VerLive = 0,
  VerDeleted = 1,
  VerInvalid = 2,
};

/// The state byte read as a VersionState.
VersionState ToVersionState(uint8_t state) noexcept;

/// The state byte; absent when the value carries none.
std::optional<uint8_t> GetVersionState(const ConstBoxedValue& value);
/// True when the state is absent or 0. Not the complement of IsVerDeleted:
/// an invalid state makes both false.
bool IsVerLive(const ConstBoxedValue& value);
/// True when the state is present and 1.
bool IsVerDeleted(const ConstBoxedValue& value);
/// The sTime, or the nil Version when the value has none.
Version GetSTimeOrZero(const ConstBoxedValue& value);
/// The mTime. Throws InvalidStateException "The value carries no mTime." for
/// a value without one: its readers only ask values that the version stage
/// has stamped, so a missing one is a fault, not a time.
Version GetMTime(const ConstBoxedValue& value);

/// The index-21 key of a u32: plain key (n), element of tag 3.
BoxedKey MakeVerModTimeKey(uint32_t number);
/// A value whose plain value is (version), with no sTime, mTime or state.
BoxedValue MakeVersionValue(const Version& version);
/// Element 0 of the plain value as a Version; the nil Version when the plain
/// value is empty or its element 0 is not a Version.
Version ReadVersionValue(const ConstBoxedValue& value);
