// Audit records and their stored lines, both ways.
#include "Audit/Utils/Json/AuditRecord.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/JSON/JSONException.h>

#include "Audit/Utils/Json/AuditJson.h"
#include "Audit/Utils/Json/Detail.h"
#include "Common/Exceptions.h"
#include "ThrownBy.h"

namespace {

using Type = AuditOperation::Type;
using Path = AuditOperation::Path;

// Fills the fields the constructor leaves empty, with texts that differ within each part, so that
// two swapped fields would show up in the comparisons. The target is set for whatever type is
// given, also for those that have no second path in practice. FileId(1234, 7) is written as
// 7:1234, its second argument first.
AuditRecord FullRecord(Type type, std::optional<Path> target) {
  AuditRecord record(1709647629123456, AuditOperation(type, FileId(1234, 7), "/a/b", target));
  record.schemaVersion = kAuditSchemaVersion;
  record.user = {"u-id", "Ann"};
  record.device = {"host1", "Linux", "6.1"};
  record.event = {"K1", "k-uuid", "7"};
  return record;
}

// The order matters: an entry's position is compared with the number of its type. There are 13
// entries, 0 to 12, so 13 is the first number without a name. A new type needs its row at the
// matching position.
const std::vector<std::pair<Type, std::string>> kTypeNames = {
    {Type::FileCreate, "FileCreate"},
    {Type::FileDelete, "FileDelete"},
    {Type::FileRead, "FileRead"},
    {Type::FileWritten, "FileWritten"},
    {Type::DirectoryCreate, "DirectoryCreate"},
    {Type::DirectoryDelete, "DirectoryDelete"},
    {Type::Move, "Move"},
    {Type::SymlinkCreate, "SymlinkCreate"},
    {Type::ExtendedAttributeSet, "ExtendedAttributeSet"},
    {Type::ExtendedAttributeDelete, "ExtendedAttributeDelete"},
    {Type::Pin, "Pin"},
    {Type::Unpin, "Unpin"},
    {Type::PreHydrate, "PreHydrate"},
};

TEST(AuditRecordTest, EveryTypeHasItsNumberNameAndAbsorbability) {
  // The types for which IsAbsorbable must hold; every other row of the table is checked to be
  // refused, so a type added there without an entry here is expected not to be absorbable.
  const std::vector<Type> absorbable = {
      Type::FileRead, Type::FileWritten, Type::ExtendedAttributeSet, Type::ExtendedAttributeDelete,
      Type::Pin,      Type::Unpin};
  for (size_t value = 0; value < kTypeNames.size(); ++value) {
    const auto& [type, name] = kTypeNames[value];
    EXPECT_EQ(static_cast<size_t>(type), value);
    EXPECT_EQ(AuditOperationTypeToString(type), name);
    EXPECT_EQ(Detail::AuditOperationTypeFromString(name), type);
    EXPECT_EQ(IsAbsorbable(type), std::find(absorbable.begin(), absorbable.end(), type) != absorbable.end()) << name;
  }
  // Numbers outside the table still get a text instead of an error, but it works one way: the next
  // test shows that Unknown is refused when read.
  EXPECT_EQ(AuditOperationTypeToString(static_cast<Type>(13)), "Unknown");
  EXPECT_EQ(AuditOperationTypeToString(static_cast<Type>(255)), "Unknown");
  EXPECT_FALSE(IsAbsorbable(static_cast<Type>(13)));
}

TEST(AuditRecordTest, OnlyExactTypeNamesAreRead) {
  for (const std::string& text :
       {std::string("move"), std::string("MOVE"), std::string("Move "), std::string(" Move"), std::string("Unknown"),
        std::string(), std::string("FileRead\n"), std::string("Pin\0", 4)}) {
    // The length 4 keeps the NUL inside the last text, which must not pass for Pin. In the
    // expected message c_str() ends at that NUL, so for this case the message is expected to stop
    // after Pin.
    const Thrown thrown = ThrownBy<AssertionFailedException>([&] { Detail::AuditOperationTypeFromString(text); });
    EXPECT_TRUE(thrown.wrapped) << text;
    EXPECT_EQ(thrown.message, ("Received unsupported AuditOperation::Type string: " + text).c_str());
  }
  // Caught by hand to look at the place the error reports. The function text is compared whole, so
  // changing that function's signature changes this expectation; the file is matched by part,
  // whatever directory precedes it.
  try {
    Detail::AuditOperationTypeFromString("move");
    FAIL();
  } catch (const ExceptionWrapperBase& e) {
    EXPECT_STREQ(e.Function(), "AuditOperation::Type Detail::AuditOperationTypeFromString(std::string_view)");
    EXPECT_NE(std::string(e.File()).find("Audit/Utils/Json/Detail"), std::string::npos) << e.File();
  }
}

TEST(AuditRecordTest, PathsBeginWithSlashAndCompareAsPaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b", "/a/b"}, {"a/b", "/a/b"}, {"", "/"}, {"/", "/"}, {"x", "/x"}, {".orvik_audit/7", "/.orvik_audit/7"}};
  // A relative path gets a leading slash and an empty one becomes the root. The constructor does
  // the same for the entry and for the target, so records built from either spelling compare
  // equal.
  for (const auto& [given, made] : cases) {
    EXPECT_EQ(MakeAuditPath(given).string(), made) << given;
    const AuditOperation operation(Type::Move, FileId(1, 2), given, Path(given));
    EXPECT_EQ(operation.entryPath.string(), made);
    EXPECT_EQ(operation.targetPath->string(), made);
  }
  // Each comparison that follows changes one thing: the spelling without slashes stays equal,
  // while another action, file id, entry or target makes the operations differ. A missing target
  // differs from a present one too.
  const AuditOperation base(Type::Move, FileId(1, 2), "/a/b", Path("/c"));
  EXPECT_EQ(base, AuditOperation(Type::Move, FileId(1, 2), "a/b", Path("c")));
  EXPECT_NE(base, AuditOperation(Type::FileRead, FileId(1, 2), "/a/b", Path("/c")));
  EXPECT_NE(base, AuditOperation(Type::Move, FileId(1, 3), "/a/b", Path("/c")));
  EXPECT_NE(base, AuditOperation(Type::Move, FileId(1, 2), "/a/c", Path("/c")));
  EXPECT_NE(base, AuditOperation(Type::Move, FileId(1, 2), "/a/b", Path("/d")));
  EXPECT_NE(base, AuditOperation(Type::Move, FileId(1, 2), "/a/b"));
  EXPECT_EQ(AuditOperation(Type::Pin, FileId(1, 2), "/a"), AuditOperation(Type::Pin, FileId(1, 2), "/a"));
}

TEST(AuditRecordTest, LinesHaveTheirMembersInKeyOrder) {
  // Members are sorted by name at each level, slashes are written as \/, the timestamp is a number
  // and the file id a string. The line feed belongs to the line, which is what lets lines be
  // appended to a file as they are.
  EXPECT_EQ(AuditJson::ToJsonLine(FullRecord(Type::Move, Path("/c/d"))),
            R"({"device":{"hostName":"host1","osName":"Linux","osVersion":"6.1"},)"
            R"("event":{"kelsum":"K1","kelsumUuid":"k-uuid","nodeId":"7"},)"
            R"("operation":{"action":"Move","entryPath":"\/a\/b","fileId":"7:1234","targetPath":"\/c\/d"},)"
            R"("schemaVersion":"1.1","timestamp":1709647629123456,"user":{"id":"u-id","name":"Ann"}})"
            "\n");
  // A record with nothing filled in keeps its full shape: empty strings and a zero time are
  // written out, and targetPath alone is left out when there is none.
  AuditRecord bare(0, AuditOperation(Type::FileRead, FileId(5, 1), "x"));
  EXPECT_EQ(
      AuditJson::ToJsonLine(bare),
      R"({"device":{"hostName":"","osName":"","osVersion":""},"event":{"kelsum":"","kelsumUuid":"","nodeId":""},)"
      R"("operation":{"action":"FileRead","entryPath":"\/x","fileId":"1:5"},)"
      R"("schemaVersion":"","timestamp":0,"user":{"id":"","name":""}})"
      "\n");
}

TEST(AuditRecordTest, EveryTypeWithAndWithoutTargetReadsBackEqual) {
  for (const auto& [type, name] : kTypeNames) {
    // The target is tried with each type because the format doesn't tie the two together: whether
    // the member is written depends on the optional alone.
    for (const std::optional<Path>& target : {std::optional<Path>(), std::optional<Path>("/t/u")}) {
      const AuditRecord record = FullRecord(type, target);
      const std::string line = AuditJson::ToJsonLine(record);
      ASSERT_EQ(line.back(), '\n');
      EXPECT_EQ(line.find('\n'), line.size() - 1);
      EXPECT_NE(line.find("\"action\":\"" + name + "\""), std::string::npos);
      EXPECT_EQ(line.find("targetPath") != std::string::npos, target.has_value());
      // Read without its line feed, as a splitter hands it over. The nil record further down is
      // read with it, so both forms are accepted.
      const AuditRecord read = AuditJson::FromJson(std::string_view(line).substr(0, line.size() - 1));
      EXPECT_EQ(read, record) << line;
      EXPECT_EQ(read.operation.targetPath.has_value(), target.has_value());
    }
  }
  // The nil id is written in the form its reader takes.
  AuditRecord nil(3, AuditOperation(Type::FileCreate, FileId(), "/n"));
  EXPECT_EQ(AuditJson::FromJson(AuditJson::ToJsonLine(nil)), nil);
}

TEST(AuditRecordTest, StringsAreEscapedAndReadBack) {
  // Built by count, since a literal would end at the NUL.
  std::string nul(1, '\0');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b", R"(\/a\/b)"},
      {"q\"uote", R"(q\"uote)"},
      {"back\\slash", R"(back\\slash)"},
      {"lf\ncr\rtab\tbs\bff\f", R"(lf\ncr\rtab\tbs\bff\f)"},
      {nul + "\a\v\x1f", R"(\u0000\u0007\u000B\u001F)"},
      {"del\x7f", "del\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) {
    // The same text goes into the target, the user, the device and the event, so that escaping is
    // exercised in each part of the record. The target has a slash put in front, hence the extra
    // \/ in its expected text.
    AuditRecord record = FullRecord(Type::SymlinkCreate, Path("/" + text));
    record.user.name = text;
    record.device.osVersion = text;
    record.event.kelsum = text;
    const std::string line = AuditJson::ToJsonLine(record);
    EXPECT_NE(line.find("\"name\":\"" + escaped + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"targetPath\":\"\\/" + escaped + "\""), std::string::npos) << line;
    // A line feed inside a value is written as an escape, so the only raw one ends the line;
    // splitting a file at line feeds depends on this.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(AuditJson::FromJson(line), record) << line;
  }
}

// A line with every member, the operation's given separately.
std::string Line(const std::string& operation, const std::string& timestamp = "17") {
  // The members come in the reverse of the order in which lines are written, at both levels, so a
  // reader relying on order would fail. Operation and timestamp are pasted in as raw JSON, which
  // lets callers pass null, a quoted number or something that isn't an object.
  return R"({"user":{"name":"N","id":"I"},"timestamp":)" + timestamp + R"(,"schemaVersion":"0.9","operation":)" +
         operation +
         R"(,"event":{"nodeId":"3","kelsumUuid":"U","kelsum":"K"},"device":{"osVersion":"V","osName":"O","hostName":"H"}})";
}

TEST(AuditRecordTest, LinesAreReadWhateverTheirOrderAndExtras) {
  struct Case {
    std::string line;
    std::string entry;
    std::optional<std::string> target;
    uint64_t timestamp;
  };
  // A null target counts as missing, but an empty one is present and becomes the root. Paths may
  // come with plain or escaped slashes or without a leading one. Unknown members are ignored. The
  // timestamp takes the whole unsigned 64-bit range and also a quoted number, so "42" reads as 42,
  // and a number given as the path is turned into text: 5 becomes /5. A space after the object
  // does no harm.
  const std::vector<Case> cases = {
      {Line(R"({"fileId":"2:9","entryPath":"\/p","action":"Move","targetPath":"\/q"})"), "/p", "/q", 17},
      {Line(R"({"targetPath":null,"fileId":"2:9","entryPath":"/p","action":"Move"})"), "/p", std::nullopt, 17},
      {Line(R"({"targetPath":"","fileId":"2:9","entryPath":"p","action":"Move"})"), "/p", "/", 17},
      {Line(R"({"fileId":"2:9","entryPath":"","action":"Move","future":[1,2]})"), "/", std::nullopt, 17},
      {Line(R"({"fileId":"2:9","entryPath":"a/b","action":"Move"})", "0"), "/a/b", std::nullopt, 0},
      {Line(R"({"fileId":"2:9","entryPath":"\/p","action":"Move"})", "18446744073709551615"), "/p", std::nullopt,
       18446744073709551615ULL},
      {Line(R"({"fileId":"2:9","entryPath":"\/p","action":"Move"})", "\"42\""), "/p", std::nullopt, 42},
      {Line(R"({"fileId":"2:9","entryPath":5,"action":"Move"})") + " ", "/5", std::nullopt, 17},
  };
  for (const Case& c : cases) {
    const AuditRecord record = AuditJson::FromJson(c.line);
    EXPECT_EQ(record.timestamp, c.timestamp) << c.line;
    // Kept as it stands in the line: a version other than the current one is neither refused nor
    // replaced.
    EXPECT_EQ(record.schemaVersion, "0.9");
    EXPECT_EQ(record.operation.action, Type::Move);
    // The text 2:9 puts the constructor's second argument first.
    EXPECT_EQ(record.operation.fileId, FileId(9, 2));
    EXPECT_EQ(record.operation.entryPath.string(), c.entry) << c.line;
    EXPECT_EQ(record.operation.targetPath.has_value(), c.target.has_value()) << c.line;
    // The check above records a mismatch without ending the test, so the target must be tested
    // again before it is dereferenced.
    if (c.target && record.operation.targetPath) {
      EXPECT_EQ(record.operation.targetPath->string(), *c.target);
    }
    EXPECT_EQ(record.user, (AuditUser{"I", "N"}));
    EXPECT_EQ(record.device, (AuditDevice{"H", "O", "V"}));
    EXPECT_EQ(record.event, (AuditEventSource{"K", "U", "3"}));
  }
  // substr(1) drops the opening brace of the complete line, so that two unknown members can be put
  // in front of it.
  const std::string extra =
      R"({"zzz":1,"aaa":{"x":2},)" + Line(R"({"fileId":"2:9","entryPath":"/p","action":"Pin"})").substr(1);
  EXPECT_EQ(AuditJson::FromJson(extra).operation.action, Type::Pin);
}

// What a malformed line throws: the error's type, and the text its message holds.
struct Refusal {
  std::string line;
  // A predicate rather than a type, since the rows of one table expect different exception
  // classes.
  std::function<bool(const std::exception&)> isExpected;
  std::string message;
};

template <typename E>
std::function<bool(const std::exception&)> Is() {
  // The cast also accepts classes derived from E.
  return [](const std::exception& e) { return dynamic_cast<const E*>(&e) != nullptr; };
}

// For a Poco exception what() gives the name of the class and the detail is in message(), so those
// are read separately from the others.
std::string MessageOf(const std::exception& e) {
  if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) {
    return poco->message();
  }
  return GetOriginalExceptionMessage(e);
}

TEST(AuditRecordTest, MalformedLinesAreRefusedWithTheirErrors) {
  const std::string op = R"({"fileId":"2:9","entryPath":"/p","action":"Move"})";
  const std::string full = Line(op);
  // A member renamed is a member missing.
  auto without = [&](const std::string& member) {
    // Works on a copy and puts an x after the opening quote, so "user" becomes "xuser": the JSON
    // stays valid and an unknown member is harmless, leaving the missing one as the sole cause of
    // the error.
    std::string line = full;
    return line.insert(line.find(member) + 1, "x");
  };
  // The error depends on what is wrong. A missing or null plain value gives an invalid access, a
  // missing part or one that isn't an object gives a null pointer, and -1 is out of range for the
  // unsigned timestamp. The text <nil>, used for logs, is refused as a file id. An array at the
  // top is a bad cast; a bare string, an empty or cut line and two objects in a row fail in the
  // parser.
  const std::vector<Refusal> cases = {
      {Line(R"({"fileId":"2:9","entryPath":"/p","action":"move"})"), Is<AssertionFailedException>(),
       "Received unsupported AuditOperation::Type string: move"},
      {Line(R"({"fileId":"2:9","entryPath":"/p","action":"Unknown"})"), Is<AssertionFailedException>(),
       "Received unsupported AuditOperation::Type string: Unknown"},
      {Line(R"({"fileId":"2:9","entryPath":"/p"})"), Is<Poco::InvalidAccessException>(),
       "Can not convert empty value."},
      {Line(R"({"fileId":"2:9","action":"Move"})"), Is<Poco::InvalidAccessException>(),
       "Can not convert empty value."},
      {Line(R"({"fileId":null,"entryPath":"/p","action":"Move"})"), Is<Poco::InvalidAccessException>(),
       "Can not convert empty value."},
      {Line(op, "null"), Is<Poco::InvalidAccessException>(), "Can not convert empty value."},
      {Line(op, "-1"), Is<Poco::RangeException>(), ""},
      {Line(R"({"fileId":"nine","entryPath":"/p","action":"Move"})"), Is<InvalidArgumentException>(),
       "Invalid FileId: nine"},
      {Line(R"({"fileId":"","entryPath":"/p","action":"Move"})"), Is<InvalidArgumentException>(), "Empty FileId"},
      {Line(R"({"fileId":"<nil>","entryPath":"/p","action":"Move"})"), Is<InvalidArgumentException>(), "FileId"},
      {Line("7"), Is<Poco::NullPointerException>(), ""},
      {without("\"user\""), Is<Poco::NullPointerException>(), ""},
      {without("\"event\""), Is<Poco::NullPointerException>(), ""},
      {without("\"device\""), Is<Poco::NullPointerException>(), ""},
      {without("\"schemaVersion\""), Is<Poco::InvalidAccessException>(), "Can not convert empty value."},
      {without("\"timestamp\""), Is<Poco::InvalidAccessException>(), "Can not convert empty value."},
      {"[1,2]", Is<Poco::BadCastException>(), "Can not convert"},
      {"\"text\"", Is<Poco::JSON::JSONException>(), ""},
      {"not json", Is<Poco::JSON::JSONException>(), ""},
      {"", Is<Poco::JSON::JSONException>(), ""},
      {full.substr(0, full.size() - 1), Is<Poco::JSON::JSONException>(), ""},
      {full + full, Is<Poco::JSON::JSONException>(), ""},
  };
  for (const Refusal& c : cases) {
    // Written out instead of using EXPECT_THROW, because the expected class comes from the table
    // and the message is looked at as well. A line that is read without error is reported and the
    // loop goes on.
    try {
      AuditJson::FromJson(c.line);
      ADD_FAILURE() << "read: " << c.line;
    } catch (const std::exception& e) {
      EXPECT_TRUE(c.isExpected(e)) << c.line << " threw " << typeid(e).name() << ": " << MessageOf(e);
      // An empty expected text is found in every message, so those rows check the class alone.
      EXPECT_NE(MessageOf(e).find(c.message), std::string::npos) << c.line << " threw " << MessageOf(e);
    }
  }
}

TEST(AuditRecordTest, PartsAreWrittenAndReadAlone) {
  const AuditRecord record = FullRecord(Type::Pin, Path("/t"));
  // A part written alone is still wrapped in an object under its member name, exactly as it stands
  // inside a full record, and ends with a line feed.
  EXPECT_EQ(AuditJson::ToJsonLine(record.user), "{\"user\":{\"id\":\"u-id\",\"name\":\"Ann\"}}\n");
  EXPECT_EQ(AuditJson::ToJsonLine(record.device),
            "{\"device\":{\"hostName\":\"host1\",\"osName\":\"Linux\",\"osVersion\":\"6.1\"}}\n");
  EXPECT_EQ(AuditJson::ToJsonLine(record.event),
            "{\"event\":{\"kelsum\":\"K1\",\"kelsumUuid\":\"k-uuid\",\"nodeId\":\"7\"}}\n");
  EXPECT_EQ(AuditJson::ToJsonLine(record.operation),
            R"({"operation":{"action":"Pin","entryPath":"\/a\/b","fileId":"7:1234","targetPath":"\/t"}})"
            "\n");
  EXPECT_EQ(AuditJson::UserFromJson(AuditJson::ToJsonLine(record.user)), record.user);
  EXPECT_EQ(AuditJson::DeviceFromJson(AuditJson::ToJsonLine(record.device)), record.device);
  EXPECT_EQ(AuditJson::EventFromJson(AuditJson::ToJsonLine(record.event)), record.event);
  EXPECT_EQ(AuditJson::OperationFromJson(AuditJson::ToJsonLine(record.operation)), record.operation);
  // The reader of a part looks for its own member, so a device line given to the user reader fails
  // as a record without its user does.
  EXPECT_THROW(AuditJson::UserFromJson(AuditJson::ToJsonLine(record.device)), Poco::NullPointerException);
}

TEST(AuditRecordTest, LogTextsNameEveryField) {
  // Within the quotes of a path, & is the escape character: the quote in /c"&d is written &" and
  // the & itself is doubled. A space needs no escape. Without a target the arrow is left out, and
  // a nil id shows as <nil>.
  const std::vector<std::pair<AuditOperation, std::string>> operations = {
      {AuditOperation(Type::Move, FileId(1234, 7), "/a b", Path("/c\"&d")),
       "Move, 7:1234, \"/a b\" -> \"/c&\"&&d\""},
      {AuditOperation(Type::FileRead, FileId(), "x"), "FileRead, <nil>, \"/x\""},
  };
  for (const auto& [operation, text] : operations) {
    EXPECT_EQ(AuditJson::ToText(operation), text);
    // The stream operator must give the same text as ToText.
    std::ostringstream out;
    out << operation;
    EXPECT_EQ(out.str(), text);
  }
  const AuditRecord record = FullRecord(Type::Unpin, std::nullopt);
  // The order differs from the stored line: time and version come first, then device, event and
  // operation, with the user last. The fields carry no names, so position alone tells them apart.
  const std::string text =
      "1709647629123456, 1.1, host1, Linux, 6.1, K1, k-uuid, 7, Unpin, 7:1234, \"/a/b\", u-id, Ann";
  EXPECT_EQ(AuditJson::ToText(record), text);
  std::ostringstream out;
  out << record << ' ' << Type::PreHydrate;
  EXPECT_EQ(out.str(), text + " PreHydrate");
}

}  // namespace
