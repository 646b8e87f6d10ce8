#include "ConfigManager/Client/WebServiceSettings.h"

#include <string>

#include "Common/Tuple/TupleElement.h"

namespace Config {

namespace {

bool IsText(const TupleElement& value) { return value.GetType() == TupleElementType::String; }

}  // namespace

const SettingDefinitionList& GetWebServiceSettings() {
  static const SettingDefinitionList settings = {
      SettingDefinition("WebService", "Url", TupleElement(std::string()), SettingDefinition::Effect::Immediate,
                        SettingDefinition::Edit::No, /*category=*/2, "The URL of the WebService", "An URL", &IsText,
                        {}, {}, SettingDefinition::Encryption::None, SettingDefinition::kGlobal),
  };
  return settings;
}

}  // namespace Config
