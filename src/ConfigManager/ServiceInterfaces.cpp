// Out-of-line destructors of the interfaces the configuration manager uses
// of other subsystems, so each has one home for its vtable.
#include "ConfigManager/CryptoConfigs.h"
#include "ConfigManager/IdService.h"
#include "ConfigManager/KeyRangeLockingBase.h"
#include "ConfigManager/SynchronizerControl.h"

SynchronizerControl::~SynchronizerControl() = default;
UserCryptoConfig::~UserCryptoConfig() = default;
ServerCryptoConfig::~ServerCryptoConfig() = default;

namespace Auth {

IdService::~IdService() = default;

}  // namespace Auth

namespace KeyRangeLocking {

KeyRangeLockingBase::~KeyRangeLockingBase() = default;

}  // namespace KeyRangeLocking
