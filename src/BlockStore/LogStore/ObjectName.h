#pragma once

#include <string>

#include <boost/uuid/uuid.hpp>

namespace BlockStore {

/// The key of a layout object: the id's 36-character lower-case text,
/// behind the prefix and "/" when the prefix is not empty. Never fails.
std::string MakeObjectName(const boost::uuids::uuid& physId, const std::string& prefix);

}  // namespace BlockStore
