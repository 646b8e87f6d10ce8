// The settings group "DataCache": the data cache's size, switches, write-back
// timing, page-index flushing, location and identity, with their validation
// and the conversion of the size between the text a user types (any binary
// unit) and the stored count of MiB.
#pragma once

#include <string>

#include "ConfigManager/Settings/SettingDefinition.h"

namespace Config {

/// The eleven definitions of the group, in their fixed order, built once per
/// process on the first call (from any thread) and the same object on every
/// call.
const SettingDefinitionList& GetDataCacheSettings();

}  // namespace Config

/// The input converter of "Size": a size text of binary units (25G and 25GiB
/// alike) as a decimal count of MiB. The parser's InvalidArgumentException
/// passes unchanged; a size that is not a whole number of MiB throws
/// InvalidArgumentException with `errorMessage` as its text.
std::string ParseDataCacheSize(const std::string& value, const std::string& errorMessage);

/// The display converter of "Size": the stored count of MiB in the largest
/// binary unit in which it is whole ("25600" gives "25GiB"). Text that is no
/// number throws boost::bad_lexical_cast.
std::string FormatDataCacheSize(const std::string& storedMiB);
