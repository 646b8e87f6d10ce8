// The settings of the section "FileSystem". Later steps fill in the operations; until then each refuses as
// the actor refuses a call it does not serve.
#include "FileSystem/Actor/FileSystemActor.h"

#include "FileSystem/Actor/FileSystemActorErrors.h"

void FileSystemActor::ApplySettings(const Config::SettingList&) { RefuseUnservedOperation(); }
Config::EffectiveConfigMap FileSystemActor::GetSettings() { RefuseUnservedOperation(); }
std::vector<std::pair<std::string, Config::ConfigApplyStatus>> FileSystemActor::GetExtraSettings() {
  RefuseUnservedOperation();
}
