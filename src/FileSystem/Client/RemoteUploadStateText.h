// The texts of an entry's remote-upload state, as the local REST API shows
// it: "no", "yes", "stuck", and "Unknown" for any other value.
#pragma once

#include <string>

#include "FileSystem/Interface/FsEntryState.h"

/// "no" (0), "yes" (1), "stuck" (2), "Unknown" for any other value.
std::string RemoteUploadStateToString(FsEntryState::RemoteData state);

/// 1 for "yes", 0 for "no", 2 for "stuck", each compared as a whole and
/// without regard to case; 0 for any other text, "Unknown" included.
FsEntryState::RemoteData RemoteUploadStateFromString(const std::string& text);
