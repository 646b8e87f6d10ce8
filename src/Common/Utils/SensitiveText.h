// Credentials in log lines: enough of an access key id stays readable to
// tell keys apart, never enough to use one.
#pragma once

#include <string>

/// The same length with the middle replaced by '*': up to 4 characters all
/// of them, from 5 to 11 characters (n - 4) / 2 stay at each end, from 12
/// characters on 4 stay at each end.
std::string MaskSensitiveText(const std::string& text);
