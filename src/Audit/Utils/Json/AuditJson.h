// The stored form of audit records: one compact JSON object per line, the
// members of every object in ascending byte order of their keys:
//   {"device":{"hostName":..,"osName":..,"osVersion":..},
//    "event":{"kelsum":..,"kelsumUuid":..,"nodeId":..},
//    "operation":{"action":<type name>,"entryPath":..,"fileId":"<node>:<counter>"
//                 [,"targetPath":..]},
//    "schemaVersion":..,"timestamp":<unsigned decimal>,"user":{"id":..,"name":..}}\n
// Strings escape '"', '\', '/' and every control character, so a record never
// holds a raw line feed; bytes from 0x7F up are copied as they are.
#pragma once

#include <string>
#include <string_view>

#include "Audit/Utils/Json/AuditRecord.h"

namespace AuditJson {

/// The record's line, line feed included.
std::string ToJsonLine(const AuditRecord& record);

/// The record of one line without its line feed. Member order does not
/// matter and unknown members are ignored; every key but "targetPath" is
/// required. Throws the JSON library's errors for text that is not a JSON
/// object, for a missing or null value ("Can not convert empty value.") and
/// for a missing object (null pointer); Detail's error for an unknown action
/// and FileId's for a bad id. Nothing else survives a failed read.
AuditRecord FromJson(std::string_view line);

/// One part alone: a one-member document under the part's key in the record
/// ("user", "device", "event", "operation"), then a line feed.
std::string ToJsonLine(const AuditUser& user);
std::string ToJsonLine(const AuditDevice& device);
std::string ToJsonLine(const AuditEventSource& event);
std::string ToJsonLine(const AuditOperation& operation);

/// The readers of those documents; they fail as FromJson does.
AuditUser UserFromJson(std::string_view text);
AuditDevice DeviceFromJson(std::string_view text);
AuditEventSource EventFromJson(std::string_view text);
AuditOperation OperationFromJson(std::string_view text);

/// Log texts. An operation: type name, id ("<nil>" for the nil id), the
/// entry path quoted as the path library prints it, and " -> " with the
/// target when there is one, joined by ", ". A record: timestamp,
/// schemaVersion, hostName, osName, osVersion, kelsum, kelsumUuid, nodeId,
/// the operation's text, user id, user name, joined by ", ".
std::string ToText(const AuditOperation& operation);
std::string ToText(const AuditRecord& record);

}  // namespace AuditJson
