/*
 * Builds the table of data cache settings and converts the cache size between typed text and a
 * stored count of MiB. Each definition but Id names a validator, and Size alone also carries a
 * parser and a formatter. The parser turns typed text into a decimal MiB count, and the formatter
 * turns such a count back into text for display. The converters keep no state; the table is built
 * once and then shared by reference.
 */
#include "BlockStore/DataCache/DataCacheSettings.h"

#include <cstdint>
#include <utility>

#include <boost/lexical_cast.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/DataSizeParser.h"
#include "Common/Utils/TextUtils.h"

namespace {

using Config::SettingDefinition;
using Effect = SettingDefinition::Effect;
using Edit = SettingDefinition::Edit;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint32_t kMaxSizeMiB = 10485760;  // 10 TiB
// 1 PiB in bytes, the upper bound that the description of Capacity names.
constexpr uint64_t kMaxCapacity = uint64_t{1} << 50;

// The type is tested before the value is read, so an element of another type is refused whatever
// it holds. Both bounds are inclusive and count MiB, not bytes.
bool IsSizeInMiB(const TupleElement& element) {
  if (element.GetType() != TupleElementType::UInt32) {
    return false;
  }
  const uint32_t value = element.GetUInt32();
  return value >= 1 && value <= kMaxSizeMiB;
}

// Compared with 1 without a type check, as the configuration has always
// accepted it.
bool IsEnabledFlag(const TupleElement& element) { return element.GetUInt32() <= 1; }

// The match is exact and case-sensitive: "Disk" is refused.
bool IsPersistenceName(const TupleElement& element) {
  if (element.GetType() != TupleElementType::String) {
    return false;
  }
  const std::string value = element.TextAsString();
  return value == "disk" || value == "memory";
}

bool IsNonZeroUInt32(const TupleElement& element) {
  return element.GetType() == TupleElementType::UInt32 && element.GetUInt32() != 0;
}

// Checks the type alone; whether the text names a usable path is not examined here.
bool IsText(const TupleElement& element) { return element.GetType() == TupleElementType::String; }

// Counts bytes in 64 bits, unlike Size, which counts MiB in 32 bits: an element of type UInt32 is
// refused here even when its number is in range.
bool IsCapacity(const TupleElement& element) {
  if (element.GetType() != TupleElementType::UInt64) {
    return false;
  }
  const uint64_t value = element.GetUInt64();
  return value >= 1 && value <= kMaxCapacity;
}

// Fills in what the whole group shares, the group name and client encryption. The parser and the
// formatter stay empty unless a setting passes its own.
SettingDefinition Define(const std::string& name, const TupleElement& defaultValue, Effect effect, Edit edit,
                         uint8_t kind, uint8_t targets, const std::string& description,
                         const std::string& typeDescription, Config::SettingValidator validator,
                         Config::SettingInputParser parser = {}, Config::SettingDisplayFormatter formatter = {}) {
  return SettingDefinition("DataCache", name, defaultValue, effect, edit, kind,
                           SettingDefinition::Encryption::Client, targets, description, typeDescription,
                           std::move(validator), std::move(parser), std::move(formatter));
}

}  // namespace

namespace Config {

const SettingDefinitionList& GetDataCacheSettings() {
  constexpr uint8_t kBoth = SettingDefinition::kLocal | SettingDefinition::kGlobal;
  // A function-local static is initialised on the first call, so the table does not depend on the
  // order in which other files' globals are built, and concurrent first callers wait for one
  // initialisation. Intervals for which 0 is allowed use IsUInt32, the others IsNonZeroUInt32.
  // Size is stored in MiB: its default of 25600 is 25 GiB.
  static const SettingDefinitionList settings{
      Define("Size", TupleElement(uint32_t{25600}), Effect::Immediate, Edit::Yes, 0, kBoth,
             "Local data cache size. The default is 25GiB. 80% of the size is available for pinning.",
             "Min 100MiB. Max 10TiB. Supported units: M(iB), G(iB), T(iB).", &IsSizeInMiB, &ParseDataCacheSize,
             &FormatDataCacheSize),
      Define("Enabled", TupleElement(uint32_t{1}), Effect::AfterRestart, Edit::No, 2, kBoth,
             "Flag denoting whether the data cache is enabled.", "Boolean flag, 0 - False, 1 - True (default)",
             &IsEnabledFlag),
      Define("Persistence", TupleElement(std::string("disk")), Effect::AfterRestart, Edit::No, 2, kBoth,
             "Persistence location of the data cache.", "String constant. One of 'disk'(default), 'memory'",
             &IsPersistenceName),
      Define("UploadDelay", TupleElement(uint32_t{2000}), Effect::AfterRestart, Edit::No, 2, kBoth,
             "The time dirty data stays on the local cache before it is picked for upload.",
             "Milliseconds - integer between 1 and 2^32 - 1", &IsNonZeroUInt32),
      Define("ScheduleUploadInterval", TupleElement(uint32_t{500}), Effect::AfterRestart, Edit::No, 2, kBoth,
             "Interval at which we check if there is dirty data ready for upload.",
             "Milliseconds - integer between 1 and 2^32 - 1", &IsNonZeroUInt32),
      Define("PageIndexFlushInterval", TupleElement(uint32_t{5}), Effect::AfterRestart, Edit::No, 2, kBoth,
             "Interval at which the data cache flushes its book keeping DB to disk. 0 means never.",
             "Seconds - integer between 0 and 2^32 - 1", &IsUInt32),
      Define("Location", TupleElement(std::string()), Effect::AfterRestart, Edit::Yes, 0, SettingDefinition::kLocal,
             "Change the location of your data cache.",
             "A locally attached USB 3.0 or greater, or SSD or NVMe drive formatted as APFS or NTFS. macOS "
             "typically mounts devices at \"/Volumes/\". Windows devices can be accessed by Drive Letter, for "
             "example: \"E:\\\".",
             &IsText),
      Define("LocationEffective", TupleElement(std::string()), Effect::Immediate, Edit::No, 2, kBoth,
             "This will be different from the location config setting, only when the user set a new location and "
             "it is still not in effect",
             "A valid path to a folder on the local file system", &IsText),
      Define("RetryResizeInterval", TupleElement(uint32_t{10000}), Effect::Immediate, Edit::No, 2, kBoth,
             "Interval at which we retry to resize the cache dynamically.",
             "Milliseconds - integer between 0 and 2^32 - 1", &IsUInt32),
      Define("Capacity", TupleElement(uint64_t{1}), Effect::Immediate, Edit::No, 2, kBoth,
             "Local data cache size in bytes.", "Min 1, max 1_PiB", &IsCapacity),
      Define("Id", TupleElement(std::string()), Effect::Immediate, Edit::No, 2, kBoth, "Local data cache id.",
             "Id to identify if the existing cache is this user's.", {}),
  };
  return settings;
}

}  // namespace Config

// "25G" is parsed to 26843545600 bytes and returned as "25600". The range is not checked here: 0
// bytes passes as a whole number of MiB and gives "0", which IsSizeInMiB refuses.
std::string ParseDataCacheSize(const std::string& value, const std::string& errorMessage) {
  const uint64_t bytes = DataSizeParser::ParseInternal(value, DataSizeParser::Mode::Binary);
  // kMiB is a power of two, so this mask yields the remainder of a division by it. For 1572864
  // bytes (1.5 MiB) it leaves 524288, and the size is refused instead of being rounded down.
  if ((bytes & (kMiB - 1)) != 0) {
    ORVIK_THROW(InvalidArgumentException(errorMessage));
  }
  return std::to_string(bytes / kMiB);
}

std::string FormatDataCacheSize(const std::string& storedMiB) {
  // The product needs 64 bits: the default "25600" already gives 26843545600 bytes, more than 32
  // bits hold.
  return FormatSizeWithUnit(boost::lexical_cast<uint64_t>(storedMiB) * kMiB, false);
}
