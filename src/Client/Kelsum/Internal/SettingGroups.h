// The setting groups of the components a kelsum client composes, installed
// for the client settings builder, which needs every one of them.
#pragma once

namespace Internal {

/// Once per process; later calls do nothing. Any thread.
void RegisterClientSettingGroups();

}  // namespace Internal
