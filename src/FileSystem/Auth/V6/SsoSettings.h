// The kelsum's single-sign-on configuration: seven settings of the group
// "Sso" (the OpenID Connect provider, the workflow, the provider's address,
// the client identifier and secret, an application identifier and one Okta
// option), which the configuration layer validates, stores and lists like
// every other setting.
#pragma once

#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// Provider ("", "azure" or "okta"), Workflow ("", "ManualSync" or
/// "JustInTime"), OpenIdConnectUrl, OpenIdClientId, ClientSecret and AppId
/// (any text), OktaUseAppProfile ("0" or "1", default "0"); all texts,
/// compared exactly. ClientSecret is kept for the hub only and listed as
/// "<encrypted>". Built on first use and kept.
const SettingDefinitionList& GetSsoSettings();

}  // namespace Config
