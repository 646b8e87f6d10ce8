/*
 * Forwards the public registration call to the internal one, nothing more.
 */
#include "Client/Kelsum/SettingGroupRegistration.h"

#include "Client/Kelsum/Internal/SettingGroups.h"

void RegisterKelsumClientSettingGroups() { Internal::RegisterClientSettingGroups(); }
