// fuzz-links: Common Poco::JSON
// fuzz-sources: src/Audit/Utils/Json/AuditRecord.cpp src/Audit/Utils/Json/AuditJson.cpp
// fuzz-sources: src/Audit/Utils/Json/Detail.cpp src/Audit/Stores/File/LogFileNames.cpp
// fuzz-sources: src/Audit/Stores/File/Helpers/FileHelpers.cpp src/Audit/Stores/File/LogLineReader.cpp
// Feeds outside bytes to what reads the audit trail back: a log file's bytes
// cut into lines in chunks of any size, each line read as a record, and the
// text taken as a log file or directory name. A line either is refused or
// reads to a record whose written line reads back to the same record and is
// written the same again; the log reader takes a line as that record, with or
// without zero bytes in front, and only a line of zero bytes as blank; a name that reads to a time is the name of that
// time's file; the lines delivered are exactly the complete lines.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "Audit/Stores/File/Helpers/FileHelpers.h"
#include "Audit/Stores/File/LogFileNames.h"
#include "Audit/Stores/File/LogLineReader.h"
#include "Audit/Utils/Json/AuditJson.h"
#include "Common/Exceptions.h"
#include "FuzzCheck.h"

namespace {

// What the log reader makes of the line and of the line behind zero bytes.
void CheckReadLogLine(std::string_view line, bool parsed, const AuditRecord& parsedRecord) {
  const std::string padded = std::string(3, '\0') + std::string(line);
  for (const std::string_view text : {line, std::string_view(padded)}) {
    AuditRecord read;
    const LogLineKind kind = ReadLogLine(text, &read);
    if (line.find_first_not_of('\0') == std::string_view::npos) {
      Check(kind == LogLineKind::Blank);
    } else if (line.front() != '\0') {
      Check(kind == (parsed ? LogLineKind::Record : LogLineKind::Damaged));
      Check(!parsed || read == parsedRecord);
    }
  }
}

void CheckLine(std::string_view line) {
  AuditRecord record;
  bool parsed = true;
  try {
    record = AuditJson::FromJson(line);
  } catch (const std::exception&) {
    parsed = false;
  }
  CheckReadLogLine(line, parsed, record);
  if (!parsed) {
    return;
  }
  const std::string written = AuditJson::ToJsonLine(record);
  Check(!written.empty() && written.find('\n') == written.size() - 1);
  Check(record.operation.entryPath.string().starts_with("/"));
  const AuditRecord again = AuditJson::FromJson(std::string_view(written).substr(0, written.size() - 1));
  Check(again == record);
  Check(AuditJson::ToJsonLine(again) == written);
}

void CheckName(const std::string& name) {
  std::time_t seconds = 0;
  try {
    seconds = TimeFromLogFileName(name);
  } catch (const InvalidArgumentException&) {
    return;
  }
  if (seconds < 0) {
    return;
  }
  const uint64_t micros = static_cast<uint64_t>(seconds) * 1000000;
  Check(TimeFromLogFileName(LogFileStemForTime(micros)) == seconds);
  Check(TimeFromLogFileName(NewLogFileName(micros)) == seconds);
  Check(IsActiveLogFile(NewLogFileName(micros)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t chunk = size == 0 ? 1 : data[0] % 16 + 1;

  LogLineSplitter splitter;
  std::string joined;
  for (size_t at = 0; at < text.size(); at += chunk) {
    Check(splitter.Feed(std::string_view(text).substr(at, chunk), [&](std::string_view line) {
      Check(line.find('\n') == std::string_view::npos);
      joined.append(line).push_back('\n');
      CheckLine(line);
      return true;
    }));
  }
  Check(joined + std::string(splitter.Pending()) == text);

  CheckName(text);
  try {
    ToInt(text);
  } catch (const std::out_of_range&) {
  }
  return 0;
}
