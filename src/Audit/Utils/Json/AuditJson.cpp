/*
 * Turns audit records into their stored JSON lines and back, and into log texts. Writing appends
 * to one string by hand: each AppendPart adds a keyed object, and the record writer and the
 * single-part writers share these functions, so a part has the same text in both. Reading goes
 * through the JSON library: the text is parsed to an object, and one Read function per part takes
 * the members out by key. A key or member changed on the writing side has to change in the
 * matching reader too. The functions keep no state between calls.
 */
#include "Audit/Utils/Json/AuditJson.h"

#include <sstream>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "Audit/Utils/Json/Detail.h"

namespace {

using Poco::JSON::Object;

constexpr char kDevice[] = "device";
constexpr char kEvent[] = "event";
constexpr char kOperation[] = "operation";
constexpr char kUser[] = "user";
constexpr char kTargetPath[] = "targetPath";

// The writer is the stored form's own rather than the JSON library's: the
// library leaves "/" unescaped, and the members' order is fixed here anyway.
void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// Appends "key":"value" (a comma first unless it opens the object).
void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  // The last character alone tells whether a comma is due. This holds because a finished string
  // value ends in a quote and a finished object in a closing brace, even when the value's own text
  // ends in an opening one. The string must not be empty, so the callers start it with the opening
  // brace.
  if (out.back() != '{') {
    out.push_back(',');
  }
  AppendString(out, key);
  out.push_back(':');
  AppendString(out, value);
}

void AppendOpen(std::string& out, std::string_view key) {
  if (out.back() != '{') {
    out.push_back(',');
  }
  AppendString(out, key);
  out += ":{";
}

// Each part's members in ascending key order.
void AppendPart(std::string& out, const AuditDevice& device) {
  AppendOpen(out, kDevice);
  AppendMember(out, "hostName", device.hostName);
  AppendMember(out, "osName", device.osName);
  AppendMember(out, "osVersion", device.osVersion);
  out.push_back('}');
}

void AppendPart(std::string& out, const AuditEventSource& event) {
  AppendOpen(out, kEvent);
  AppendMember(out, "kelsum", event.kelsum);
  AppendMember(out, "kelsumUuid", event.kelsumUuid);
  AppendMember(out, "nodeId", event.nodeId);
  out.push_back('}');
}

void AppendPart(std::string& out, const AuditOperation& operation) {
  AppendOpen(out, kOperation);
  AppendMember(out, "action", AuditOperationTypeToString(operation.action));
  AppendMember(out, "entryPath", operation.entryPath.string());
  // The Version text, which FileId::FromString reads back also for the nil
  // id (whose display text "<nil>" it refuses).
  AppendMember(out, "fileId", static_cast<const Version&>(operation.fileId).ToString());
  // The key is left out altogether without a target, rather than written as null or as an empty
  // string.
  if (operation.targetPath) {
    AppendMember(out, kTargetPath, operation.targetPath->string());
  }
  out.push_back('}');
}

void AppendPart(std::string& out, const AuditUser& user) {
  AppendOpen(out, kUser);
  AppendMember(out, "id", user.id);
  AppendMember(out, "name", user.name);
  out.push_back('}');
}

// The result is a complete document of its own, such as {"user":{"id":"7","name":"a"}} and a line
// feed.
template <typename Part>
std::string OnePart(const Part& part) {
  std::string out = "{";
  AppendPart(out, part);
  out += "}\n";
  return out;
}

// The parser takes a std::string, hence the copy of the view. Text that parses to something other
// than an object, such as an array, fails in extract.
Object::Ptr ParseObject(std::string_view text) {
  Poco::JSON::Parser parser;
  return parser.parse(std::string(text)).extract<Object::Ptr>();
}

// A missing part is a null pointer, which fails on its first member.
AuditUser ReadUser(const Object::Ptr& object) {
  return {object->getValue<std::string>("id"), object->getValue<std::string>("name")};
}

AuditDevice ReadDevice(const Object::Ptr& object) {
  return {object->getValue<std::string>("hostName"), object->getValue<std::string>("osName"),
          object->getValue<std::string>("osVersion")};
}

AuditEventSource ReadEvent(const Object::Ptr& object) {
  return {object->getValue<std::string>("kelsum"), object->getValue<std::string>("kelsumUuid"),
          object->getValue<std::string>("nodeId")};
}

AuditOperation ReadOperation(const Object::Ptr& object) {
  // The action and the id are converted before the paths are read, so with several bad members the
  // error for the action comes first.
  const AuditOperation::Type type = Detail::AuditOperationTypeFromString(object->getValue<std::string>("action"));
  const FileId id = FileId::FromString(object->getValue<std::string>("fileId"));
  const std::string entry = object->getValue<std::string>("entryPath");
  std::optional<AuditOperation::Path> target;
  // An absent and a null target both mean no target; without this test getValue would throw for
  // either.
  if (object->has(kTargetPath) && !object->isNull(kTargetPath)) {
    target = object->getValue<std::string>(kTargetPath);
  }
  // The constructor roots both paths, so a stored "a/b" is read back as "/a/b".
  return AuditOperation(type, id, entry, target);
}

}  // namespace

namespace AuditJson {

std::string ToJsonLine(const AuditRecord& record) {
  std::string out = "{";
  out.reserve(256);
  AppendPart(out, record.device);
  AppendPart(out, record.event);
  AppendPart(out, record.operation);
  AppendMember(out, "schemaVersion", record.schemaVersion);
  // Written directly because AppendMember would put the number in quotes. The comma can be fixed,
  // since schemaVersion always stands before it.
  out += ",\"timestamp\":";
  out += std::to_string(record.timestamp);
  AppendPart(out, record.user);
  out += "}\n";
  return out;
}

AuditRecord FromJson(std::string_view line) {
  const Object::Ptr object = ParseObject(line);
  const auto timestamp = object->getValue<Poco::UInt64>("timestamp");
  // The operation is read ahead of the other parts because the record is constructed from it; the
  // remaining members are then filled in one by one.
  AuditRecord record(timestamp, ReadOperation(object->getObject(kOperation)));
  record.schemaVersion = object->getValue<std::string>("schemaVersion");
  record.user = ReadUser(object->getObject(kUser));
  record.device = ReadDevice(object->getObject(kDevice));
  record.event = ReadEvent(object->getObject(kEvent));
  return record;
}

std::string ToJsonLine(const AuditUser& user) { return OnePart(user); }
std::string ToJsonLine(const AuditDevice& device) { return OnePart(device); }
std::string ToJsonLine(const AuditEventSource& event) { return OnePart(event); }
std::string ToJsonLine(const AuditOperation& operation) { return OnePart(operation); }

AuditUser UserFromJson(std::string_view text) { return ReadUser(ParseObject(text)->getObject(kUser)); }
AuditDevice DeviceFromJson(std::string_view text) { return ReadDevice(ParseObject(text)->getObject(kDevice)); }
AuditEventSource EventFromJson(std::string_view text) { return ReadEvent(ParseObject(text)->getObject(kEvent)); }
// Expects the operation under its key, as the single-part writer puts it. A whole record's line
// works as well, since the other members are not looked at.
AuditOperation OperationFromJson(std::string_view text) {
  return ReadOperation(ParseObject(text)->getObject(kOperation));
}

std::string ToText(const AuditOperation& operation) {
  std::ostringstream out;
  out << AuditOperationTypeToString(operation.action) << ", " << operation.fileId << ", " << operation.entryPath;
  if (operation.targetPath) {
    out << " -> " << *operation.targetPath;
  }
  return out.str();
}

// Values are joined as they are, without escaping, so the text cannot be split back into fields
// reliably; FromJson reads only the stored form.
std::string ToText(const AuditRecord& record) {
  std::ostringstream out;
  out << record.timestamp << ", " << record.schemaVersion << ", " << record.device.hostName << ", "
      << record.device.osName << ", " << record.device.osVersion << ", " << record.event.kelsum << ", "
      << record.event.kelsumUuid << ", " << record.event.nodeId << ", " << ToText(record.operation) << ", "
      << record.user.id << ", " << record.user.name;
  return out.str();
}

}  // namespace AuditJson
