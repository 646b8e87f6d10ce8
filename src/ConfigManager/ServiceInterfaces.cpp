// Out-of-line destructors of the interfaces the configuration manager uses
// of other subsystems, so each has one home for its vtable.
#include "ConfigManager/CryptoConfigs.h"
#include "ConfigManager/KeyRangeLockingBase.h"
#include "ConfigManager/MetaStoreObserver.h"
#include "ConfigManager/SettingsKeyStore.h"
#include "ConfigManager/SynchronizerControl.h"

namespace Config {

SettingsRangeQuery::SettingsRangeQuery(const MutableBufferPair& range)
    : firstKey(ConstTuple(range.first.GetRange())), lastKey(ConstTuple(range.second.GetRange())) {}

SettingsWriteBatch::~SettingsWriteBatch() = default;
SettingsIterator::~SettingsIterator() = default;
SettingsKeyStore::~SettingsKeyStore() = default;

}  // namespace Config

MetaStoreObserver::~MetaStoreObserver() = default;
MetaStoreObservable::~MetaStoreObservable() = default;
SynchronizerControl::~SynchronizerControl() = default;
UserCryptoConfig::~UserCryptoConfig() = default;
ServerCryptoConfig::~ServerCryptoConfig() = default;

namespace KeyRangeLocking {

KeyRangeLockingBase::~KeyRangeLockingBase() = default;

}  // namespace KeyRangeLocking
