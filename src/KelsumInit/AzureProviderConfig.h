// The connection description of an Azure Blob store from a kelsum's key
// pair, protocol and endpoint suffix.
#pragma once

#include <string>

#include "KelsumInit/ObjectStoreCredentials.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"

/// The account and key from the pair, the endpoint as given, HTTPS unless
/// the protocol is exactly "http", no provider, region or proxy, both
/// addressing flags off.
ObjectStoreProviderConfig MakeAzureProviderConfig(const ObjectStoreCredentials& credentials,
                                                  const std::string& protocol, const std::string& endpoint);
