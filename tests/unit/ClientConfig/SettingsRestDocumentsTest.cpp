// The settings documents of the local REST API over the client's own setting
// definitions: ordinary settings show their values, key material does not.
#include "ConfigManager/ConfigRestHelper.h"

#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include "ConfigManager/Client/FileSystemActorSettings.h"
#include "ConfigManager/CommonConfigKeyHelper.h"
#include "ConfigManager/Configurable.h"

namespace Config {
namespace {

constexpr const char* kMasked = "<encrypted>";

// The file-system settings and the common configuration key's definitions,
// as a client of a current kelsum declares them.
SettingDefinitionList ClientDefinitions() {
  SettingDefinitionList definitions = GetFileSystemActorSettings();
  for (const SettingDefinition& definition : BootstrapDefinitions()) {
    definitions.push_back(definition);
  }
  return definitions;
}

Poco::JSON::Array::Ptr ParseArray(const std::string& json) {
  return Poco::JSON::Parser().parse(json).extract<Poco::JSON::Array::Ptr>();
}

TEST(SettingsRestDocumentsTest, SettingValuesShowOrdinarySettingsAndHideKeys) {
  const std::string auditKey(32, 'k');
  const ExtendedSettingList settings = {
      {Setting("FileSystem.IoTimeout", uint32_t{30}), ExtendedSetting::Scope::Global},
      {Setting("FileSystem.MountPointLinux", std::string("/media/team/docs")), ExtendedSetting::Scope::Local},
      {Setting("FileSystem.DefaultMountPointScheme", std::string("SystemPath")), ExtendedSetting::Scope::Local},
      {Setting("FileSystem.LockingExtensions", std::string("docx")), ExtendedSetting::Scope::Global},
      {Setting("FileSystem.AuditDirCryptoKey", auditKey), ExtendedSetting::Scope::Global},
      {Setting("ConfigBootstrap.commonConfigKey", std::string("common key bytes")), ExtendedSetting::Scope::Global},
  };
  std::ostringstream out;
  ConfigRestHelper::WriteSettingValues(settings, ClientDefinitions(), out);
  EXPECT_EQ(out.str().find(auditKey), std::string::npos);
  EXPECT_EQ(out.str().find("common key bytes"), std::string::npos);

  std::map<std::string, std::string> values;
  const Poco::JSON::Array::Ptr array = ParseArray(out.str());
  for (size_t i = 0; i < array->size(); ++i) {
    values[array->getObject(i)->getValue<std::string>("key")] = array->getObject(i)->getValue<std::string>("value");
  }
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {"FileSystem.IoTimeout", "30"},
                        {"FileSystem.MountPointLinux", "/media/team/docs"},
                        {"FileSystem.DefaultMountPointScheme", "SystemPath"},
                        {"FileSystem.LockingExtensions", "docx"},
                        {"FileSystem.AuditDirCryptoKey", kMasked},
                        {"ConfigBootstrap.commonConfigKey", kMasked},
                    }));
}

TEST(SettingsRestDocumentsTest, EffectiveConfigShowsEveryEditableFileSystemSetting) {
  EffectiveConfigMap effective;
  AddSettingEntry(effective, "FileSystem", "IoTimeout", TupleElement(uint32_t{30}), std::string("150"));
  AddSettingEntry(effective, "FileSystem", "RootPoint", TupleElement(std::string("team/docs")), std::nullopt);
  AddSettingEntry(effective, "FileSystem", "MountType", TupleElement(std::string("fuse")), std::nullopt);
  std::ostringstream out;
  ConfigRestHelper::WriteEffectiveConfig(effective, ClientDefinitions(), out);
  EXPECT_EQ(out.str().find(kMasked), std::string::npos) << out.str();

  std::map<std::string, Poco::JSON::Object::Ptr> entries;
  const Poco::JSON::Array::Ptr array = ParseArray(out.str());
  for (size_t i = 0; i < array->size(); ++i) {
    entries[array->getObject(i)->getValue<std::string>("key")] = array->getObject(i);
  }
  ASSERT_TRUE(entries.contains("FileSystem.IoTimeout"));
  EXPECT_EQ(entries["FileSystem.IoTimeout"]->getValue<std::string>("effective"), "30");
  EXPECT_EQ(entries["FileSystem.IoTimeout"]->getValue<std::string>("evalDefault"), "150");
  EXPECT_EQ(entries["FileSystem.IoTimeout"]->getValue<std::string>("default"), "150");
  ASSERT_TRUE(entries.contains("FileSystem.RootPoint"));
  EXPECT_EQ(entries["FileSystem.RootPoint"]->getValue<std::string>("effective"), "team/docs");
  ASSERT_TRUE(entries.contains("FileSystem.MountType"));
  EXPECT_EQ(entries["FileSystem.MountType"]->getValue<std::string>("effective"), "fuse");
  ASSERT_TRUE(entries.contains("FileSystem.ReadAhead"));
  EXPECT_TRUE(entries["FileSystem.ReadAhead"]->isNull("effective"));
  EXPECT_EQ(entries["FileSystem.ReadAhead"]->getValue<std::string>("default"), "1048576");
  EXPECT_FALSE(entries.contains("FileSystem.AuditDirCryptoKey")) << "not editable";
}

}  // namespace
}  // namespace Config
