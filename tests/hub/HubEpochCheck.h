// The hub's check of the epoch a client's change carries, which its
// metadata store and its key store make alike.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace TestHub {

/// The hub's check of a change request's epoch (node, epoch, connection):
/// the refusal's text, or none when the epoch is taken as the node's.
using ChangeEpochCheck = std::function<std::optional<std::string>(uint32_t, uint64_t, uint64_t)>;

}  // namespace TestHub
