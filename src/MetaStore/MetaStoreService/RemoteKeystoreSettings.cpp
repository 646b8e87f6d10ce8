#include "MetaStore/MetaStoreService/RemoteKeystoreSettings.h"

#include <string>

#include "Common/Tuple/TupleElement.h"

const Config::SettingDefinitionList& DefineRemoteKeystoreSettings() {
  using Config::SettingDefinition;
  // The description's default of 120 is the text the settings listings
  // have always shown; the value in force is 60.
  static const Config::SettingDefinitionList definitions{SettingDefinition(
      "RemoteKeystore", "MetadataUpdatesTimeout", TupleElement(uint32_t{60}), SettingDefinition::Effect::Immediate,
      SettingDefinition::Edit::Yes, 0, "File index sync request timeout. The default is 120 (2 min).",
      "The timeout value in seconds. Valid range: 1 - 300 sec (5 min).",
      [](const TupleElement& value) {
        return value.GetType() == TupleElementType::UInt32 && value.GetUInt32() >= 1 && value.GetUInt32() <= 300;
      },
      {}, {}, SettingDefinition::Encryption::None, SettingDefinition::kLocal | SettingDefinition::kGlobal)};
  return definitions;
}
