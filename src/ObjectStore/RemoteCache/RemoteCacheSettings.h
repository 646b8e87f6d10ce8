// The one setting that points a kelsum client at the remote cache: the group
// "Trevane", setting "Location". An empty value means that no remote cache is
// used; anything else must be a host (name or IP address) with an optional
// "http" or "https" scheme and an optional port, and nothing more.
#pragma once

#include <string>

#include "Common/Tuple/TupleElement.h"
#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// The group of the remote cache's settings and the name of its location.
inline constexpr char kRemoteCacheGroup[] = "Trevane";
inline constexpr char kRemoteCacheLocation[] = "Location";

/// The process-wide table of the group (one definition), built on first use.
/// Any thread.
const SettingDefinitionList& GetRemoteCacheSettings();

}  // namespace Config

/// Whether `element` is an acceptable location: a text element that, trimmed
/// and lowered, is empty or an http(s) URI of a host and an optional port
/// ("http://" is assumed when no "://" is written). Raises nothing.
bool ValidateRemoteCacheLocation(const TupleElement& element);

/// `text` with the global locale's blanks trimmed from both ends and every
/// character lowered, byte by byte.
std::string NormalizeRemoteCacheLocation(const std::string& text);
