// Element-wise path containment, shared by the platform layer's path helpers.
#pragma once

#include <boost/filesystem/path.hpp>

// Whether `p` lies at or below `base`, comparing element by element (case
// matters) after a final "." element of `base` is dropped; a path with fewer
// elements than the base never does. When the answer is true and `rest` is
// given, `*rest` receives the elements of `p` below the base, joined ("" when
// `p` is the base itself).
bool IsWithinPath(const boost::filesystem::path& base, const boost::filesystem::path& p,
                  boost::filesystem::path* rest = nullptr);
