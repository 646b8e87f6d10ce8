// The trust anchors of the actor transports' peers: the root CA certificates
// of the deployment's own certificate authority. No system trust store is
// consulted. The list is a setting of the process's configuration: at
// start-up ApplyCaCertificatesSetting (ConfigManager/CaCertificatesSetting.h)
// reads the setting named kCaCertificatesSetting (PEM certificates) and hands
// it to SetBuiltinCaCertificates; until then, and when the setting is absent,
// the compiled-in default list applies. No peer chains to that default: a
// deployment sets its hub's CA in the setting.
#pragma once

#include <memory>
#include <string>
#include <vector>

/// Name of the setting that replaces the built-in CA certificates.
inline constexpr const char* kCaCertificatesSetting = "tlsCaCertificates";

/// The compiled-in default: three self-signed root CA certificates (PEM,
/// 4096-bit RSA, SHA-256 with RSA, critical CA basic constraints, ten years).
const std::vector<std::string>& DefaultBuiltinCaCertificates();

/// The process-wide list in force, shared and constant; safe from any thread.
/// Built on first use from the default.
std::shared_ptr<const std::vector<std::string>> GetBuiltinCaCertificates();

/// Replaces the list in force (the value of the setting). Verifier settings
/// built afterwards use the new list; contexts made before keep theirs. An
/// empty list is refused with InvalidArgumentException: an empty trust list
/// would make verification tolerate untrusted and self-signed chains.
void SetBuiltinCaCertificates(std::vector<std::string> certificates);
