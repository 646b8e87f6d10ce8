/*
 * Sorts a line into blank, damaged or record by skipping its leading zero bytes and letting the
 * JSON parser judge the rest.
 */
#include "Audit/Stores/File/LogLineReader.h"

#include <exception>

#include "Audit/Utils/Json/AuditJson.h"

LogLineKind ReadLogLine(std::string_view line, AuditRecord* record) {
  const size_t start = line.find_first_not_of('\0');
  if (start == std::string_view::npos) {
    return LogLineKind::Blank;
  }
  try {
    *record = AuditJson::FromJson(line.substr(start));
  } catch (const std::exception&) {
    // When the parser throws, the assignment has not begun and *record keeps its old value.
    return LogLineKind::Damaged;
  }
  return LogLineKind::Record;
}
