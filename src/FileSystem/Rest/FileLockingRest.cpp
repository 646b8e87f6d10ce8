#include "FileSystem/Rest/FileLockingRest.h"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "FileSystem/Locking/FileLockingAudit.h"
#include "FileSystem/Rest/RequestParameters.h"
#include "KeyRangeLocking/LockedInterval.h"

namespace {

constexpr unsigned int kIndent = 4;
constexpr MessagePriority kPriority = 0;

Poco::JSON::Object::Ptr HolderToJson(const LockHolder& holder) {
  Poco::JSON::Object::Ptr object = new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
  object->set("machineName", holder.machineName);
  object->set("userName", holder.userName);
  object->set("nodeId", holder.nodeId);
  return object;
}

Poco::JSON::Object::Ptr LockToJson(const FileLockAuditEntry& entry) {
  Poco::JSON::Object::Ptr object = new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
  object->set("id", entry.id.ToString());
  object->set("lockType", std::string(KeyRangeLocking::LockTypeName(entry.lockType)));
  object->set("holder", HolderToJson(entry.holder));
  if (entry.path.has_value()) {
    object->set("path", entry.path->string());
  }
  if (entry.type.has_value()) {
    object->set("type", std::string(*entry.type == FsEntry::Type::File ? "file" : "dir"));
  }
  return object;
}

Poco::JSON::Array::Ptr LocksToJson(const std::vector<FileLockAuditEntry>& entries) {
  Poco::JSON::Array::Ptr array = new Poco::JSON::Array();
  for (const FileLockAuditEntry& entry : entries) {
    array->add(LockToJson(entry));
  }
  return array;
}

}  // namespace

FileLockingRest::FileLockingRest(ActorRef fileSystem) : fileSystem_(std::move(fileSystem)) {}

FileLockingRest::~FileLockingRest() = default;

void FileLockingRest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                              std::istream* in, std::ostream* out) {
  if (!path.empty()) {
    DefaultHttpHandler(path, headers, parameters, in, out);
    return;
  }
  // Read before the call: a bad flag costs the actor nothing.
  const ListLocksPolicy policy = PolicyOf(parameters);
  const FileLockingAuditResult result =
      CallExternal(kPriority, fileSystem_, &FileLockingAuditBase::AuditFileLocks, policy);
  WriteAuditResult(result, *out);
}

ListLocksPolicy FileLockingRest::PolicyOf(const HttpParameters& parameters) {
  ListLocksPolicy policy = 0;
  if (FileSystemRestParsing::ParseFlagParameter(parameters, "extended")) {
    policy |= kListLocksExtended;
  }
  if (FileSystemRestParsing::ParseFlagParameter(parameters, "resolvePaths")) {
    policy |= kListLocksResolvePaths;
  }
  return policy;
}

void FileLockingRest::WriteAuditResult(const FileLockingAuditResult& result, std::ostream& out) {
  Poco::JSON::Object answer(Poco::JSON_PRESERVE_KEY_ORDER);
  answer.set("parentLocks", LocksToJson(result.parentLocks));
  answer.set("fileLocks", LocksToJson(result.fileLocks));
  answer.stringify(out, kIndent);
}
