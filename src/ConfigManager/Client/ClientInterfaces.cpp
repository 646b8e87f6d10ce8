// Out-of-line destructors of the actor interfaces of the client
// configuration, so each has one home for its vtable.
#include "ConfigManager/Client/ClientConfigManagerBase.h"

ClientConfigManagerBase::~ClientConfigManagerBase() = default;
