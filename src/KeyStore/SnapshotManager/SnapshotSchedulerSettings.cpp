#include "KeyStore/SnapshotManager/SnapshotSchedulerSettings.h"

namespace {

bool IsScheduleState(const TupleElement& element) {
  return element.GetType() == TupleElementType::UInt32 && element.GetUInt32() <= 3;
}

}  // namespace

namespace Config {

const SettingDefinitionList& GetSnapshotSchedulerSettings() {
  static const SettingDefinitionList* const settings = new SettingDefinitionList{SettingDefinition(
      "SnapshotScheduler", "DefaultSchedulesState", TupleElement(uint32_t{0}), SettingDefinition::Effect::Immediate,
      SettingDefinition::Edit::No, /*category=*/2, SettingDefinition::Encryption::None, SettingDefinition::kGlobal,
      "Status of the default snapshot schedules. This setting is set automatically by the client and hub and "
      "should not be reconfigured.",
      "Integer between 0 and 3 (inclusive). 0 - unknown; 1 - kelsum was just initialized; 2 - should be "
      "immediately created; 3 - schedules are initialized",
      &IsScheduleState, {}, {})};
  return *settings;
}

}  // namespace Config
