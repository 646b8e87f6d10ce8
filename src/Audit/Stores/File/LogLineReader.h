// One line of a log file read back into its record. Log files come from
// every client of the kelsum through synchronisation, and a client that
// ended while writing, or a write that failed, leaves lines that are no
// record: the reader tells those apart instead of failing the whole query.
#pragma once

#include <string_view>

#include "Audit/Utils/Json/AuditRecord.h"

enum class LogLineKind {
  /// Nothing but zero bytes, or nothing at all.
  Blank,
  Record,
  /// Text that is no record.
  Damaged,
};

/// The line without its line feed. Zero bytes in front of the text are no
/// part of it: a write that failed may leave its range as zeros before the
/// next block, and no written line holds a zero byte (the JSON lines escape
/// every control character). `record` is set only for LogLineKind::Record.
LogLineKind ReadLogLine(std::string_view line, AuditRecord* record);
