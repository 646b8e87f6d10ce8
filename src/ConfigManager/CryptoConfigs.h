// What the configuration manager uses of the crypto configurations of the
// user session: the user's key (client-side encryption of stored values) and
// the server's RSA key (values only the hub may read). The user session
// subsystem, a later area, implements them; the manager only holds them and
// hands them to the legacy crypto helper.
#pragma once

#include "ConfigManager/LegacyCryptoHelper.h"

/// The user's crypto configuration: AES under the kelsum key of the user.
class UserCryptoConfig : public Config::LegacyUserCrypto {
 public:
  ~UserCryptoConfig() override;
};

/// The server's crypto configuration: the hub's RSA key, on a client its
/// public part only.
class ServerCryptoConfig : public Config::LegacyServerCrypto {
 public:
  ~ServerCryptoConfig() override;
};
