// The trust anchors of the actor transports' peers as a setting of the
// process's configuration. A deployment gives the certificate of its hub's
// certificate authority there; the compiled-in list is only a stand-in.
#pragma once

namespace Poco::Util {
class AbstractConfiguration;
}

/// Reads "tlsCaCertificates" (kCaCertificatesSetting) from the process's
/// configuration and makes it the list in force (SetBuiltinCaCertificates).
/// Called once at start-up, after the configuration is loaded and before the
/// first transport connects; verifier settings made afterwards trust exactly
/// these certificates.
///
/// The value is either a list of texts (a JSON array in the configuration
/// file) or one text (a command-line or dictionary value); each text holds
/// one or more PEM certificates. Returns false, changing nothing, when the
/// setting is absent. Throws InvalidArgumentException, changing nothing, when
/// it is present but holds no certificate or a block that is not one: a
/// deployment that meant to name its CA must not start trusting something
/// else. Any thread; not synchronised with other start-up calls.
bool ApplyCaCertificatesSetting(const Poco::Util::AbstractConfiguration& configuration);
