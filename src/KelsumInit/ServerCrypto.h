// The hub's crypto configuration on a client: the hub's RSA public key, with
// which a client encrypts the values only the hub may read.
#pragma once

#include <memory>
#include <string>

#include "Common/Kelsum/KelsumVersion.h"

class ServerCryptoConfig;

/// From the PEM text of the hub's public key; the paddings follow
/// `version`. The crypto layer's exception for a text that holds no key.
std::shared_ptr<ServerCryptoConfig> MakeServerCryptoConfig(const std::string& publicKeyPem,
                                                           const KelsumVersion& version);
