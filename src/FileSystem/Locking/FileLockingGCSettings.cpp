/*
 * Defines the "Timeout" setting of the section "FileLockingGC" and reads it back from a settings
 * list. The range is checked only by the definition's validator; the reader passes on whatever
 * number it finds.
 */
#include "FileSystem/Locking/FileLockingGCSettings.h"

#include <string>

#include "Common/Tuple/TupleElement.h"

namespace Config {

namespace {

constexpr char kTarget[] = "FileLockingGC";
constexpr char kTimeout[] = "Timeout";

}  // namespace

const SettingDefinitionList& GetFileLockingGCSettings() {
  static const SettingDefinitionList definitions{SettingDefinition(
      kTarget, kTimeout, TupleElement(uint32_t{0}), SettingDefinition::Effect::AfterRestart,
      SettingDefinition::Edit::HubOnly, 0,
      "How long the hub keeps the file locks of a client it no longer hears from.",
      "The time in seconds, at least 10; 0: the hub's own.",
      [](const TupleElement& value) {
        // The type is tested first, so GetUInt32 runs only on a 32-bit element. 0 and 10 pass, 9
        // is refused.
        return value.GetType() == TupleElementType::UInt32 &&
               (value.GetUInt32() == 0 || value.GetUInt32() >= kFileLockingGCFloor.count());
      },
      {}, {}, SettingDefinition::Encryption::None, SettingDefinition::kGlobal)};
  return definitions;
}

// The first matching entry decides: if it holds 0 the search ends with nullopt, even when a later
// duplicate gives a number.
std::optional<std::chrono::seconds> FileLockingGCTimeout(const SettingList& settings) {
  for (const Setting& setting : settings) {
    if (setting.target != kTarget || setting.name != kTimeout) {
      continue;
    }
    const uint64_t seconds = setting.GetValue().ScalarAsUint64();
    if (seconds == 0) {
      return std::nullopt;
    }
    return std::chrono::seconds(seconds);
  }
  return std::nullopt;
}

}  // namespace Config
