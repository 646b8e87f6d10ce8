// The settings of the section "FileSystem". Later steps fill in the operations; until then each refuses as
// the actor refuses a call it does not serve, but for the switch of external files.
#include "FileSystem/Actor/FileSystemActor.h"

#include "FileSystem/Actor/FileSystemActorErrors.h"

void FileSystemActor::ApplySettings(const Config::SettingList& settings) {
  for (const Config::Setting& setting : settings) {
    if (setting.name == "ExternalFilesEnabled") {
      // 0 is unset and 2 disabled after having been enabled: only 1 enables.
      externalFilesEnabled_ = setting.GetUInt32() == 1;
    }
  }
}
Config::EffectiveConfigMap FileSystemActor::GetSettings() { RefuseUnservedOperation(); }
std::vector<std::pair<std::string, Config::ConfigApplyStatus>> FileSystemActor::GetExtraSettings() {
  RefuseUnservedOperation();
}
