// fuzz-links: ObjectStoreScheduler
// Feeds outside texts to the rate settings of the object-store scheduler as a
// user would type them. A text is refused with InvalidArgumentException or
// stored as a number that the setting accepts; what the setting then shows
// must read back as the same stored number.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Common/Exceptions.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectSchedulerSettings.h"
#include "FuzzCheck.h"

namespace {

const Config::SettingDefinition& Rate() {
  for (const Config::SettingDefinition& definition : Config::GetClientObjectStoreSettings()) {
    if (definition.name == "MaxDownloadRate") {
      return definition;
    }
  }
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Config::SettingDefinition& rate = Rate();
  std::string stored;
  try {
    stored = rate.ParseInput(text, "Parsing init parameter");
  } catch (const InvalidArgumentException&) {
    return 0;
  }
  const Config::Setting setting = rate.CreateSetting(stored);
  Check(std::to_string(setting.GetUInt64()) == stored);
  const std::string shown = rate.FormatValue(stored);
  Check(rate.ParseInput(shown, "Parsing init parameter") == stored);
  return 0;
}
