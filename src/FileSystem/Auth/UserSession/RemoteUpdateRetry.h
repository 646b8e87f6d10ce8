// When a user session handles again a remote update it failed to handle:
// the session of every kelsum format follows the same policy.
#pragma once

#include <cstdint>

namespace Auth {

/// A remote update whose handling timed out is handled again after this
/// long...
inline constexpr int64_t kRemoteUpdateRetryAfterTimeoutMs = 1000;
/// ...one that met a transport failure (the hub or the network gone) after
/// this longer pause.
inline constexpr int64_t kRemoteUpdateRetryAfterTransportMs = 5000;

}  // namespace Auth
