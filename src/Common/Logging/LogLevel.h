// Log levels and their names. A level's number is the logging library's
// message priority: a logger at level L writes a message of priority p when
// 1 <= p <= L, so level 0 writes nothing.
#pragma once

#include <string>

enum class LogLevel : int {
  kDisabled = 0,
  kFatal = 1,
  kCritical = 2,
  kError = 3,
  kWarning = 4,
  kNotice = 5,
  kInfo = 6,
  kDebug = 7,
  kTrace = 8,
};

/// Index of `name` in the level-name table ("disabled", "fatal", "critical",
/// "error", "warning", "notice", "info", "debug", "trace"), compared exactly
/// (case-sensitive); -1 when no name matches.
int LogLevelFromName(const std::string& name);

/// The table's name of `level` for 0 to 8; "disabled" for any other number.
const std::string& LogLevelName(int level);

/// The part after the first "::" of a qualified name, or the whole name when it
/// holds none: turns a qualified function name into a short operation name
/// for call-trace lines ("A::B::C" gives "B::C").
std::string StripQualifier(const std::string& name);
