// What the log reader makes of the lines a log file may hold.
#include "Audit/Stores/File/LogLineReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Audit/Utils/Json/AuditJson.h"

namespace {

// A line holds a record, nothing, or damage, and the reader must tell the three apart without
// throwing.
TEST(LogLineReaderTest, RecordsBlanksAndDamagedLinesAreToldApart) {
  const AuditRecord written(1700000000000001, AuditOperation(AuditOperation::Type::Move, FileId(4, 2), "/a", "/b"));
  std::string line = AuditJson::ToJsonLine(written);
  // The last character that ToJsonLine writes is dropped, because the reader is handed the text of
  // a line.
  line.pop_back();
  struct Case {
    std::string text;
    LogLineKind kind;
  };
  // Zero bytes in front of a record are skipped, yet a single one behind it makes the line
  // damaged.
  const std::vector<Case> cases = {
      {line, LogLineKind::Record},
      {std::string(7, '\0') + line, LogLineKind::Record},
      {"", LogLineKind::Blank},
      {std::string(3, '\0'), LogLineKind::Blank},
      {line.substr(0, line.size() - 1), LogLineKind::Damaged},
      {"x" + line, LogLineKind::Damaged},
      {line + std::string(1, '\0'), LogLineKind::Damaged},
      {"{}", LogLineKind::Damaged},
  };
  for (const Case& c : cases) {
    // A fresh record per case keeps an earlier result from satisfying the comparison.
    AuditRecord read;
    EXPECT_EQ(ReadLogLine(c.text, &read), c.kind) << c.text.size();
    if (c.kind == LogLineKind::Record) {
      EXPECT_EQ(read, written);
    }
  }
}

}  // namespace
