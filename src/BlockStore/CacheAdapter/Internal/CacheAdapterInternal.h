// What the data cache actor's sources share: the target of its settings and
// their full names.
#pragma once

#include <string>

namespace BlockStore::CacheAdapterInternal {

inline constexpr const char* kTarget = "DataCache";

/// The full name of the data cache's setting `name`.
std::string FullName(const std::string& name);

}  // namespace BlockStore::CacheAdapterInternal
