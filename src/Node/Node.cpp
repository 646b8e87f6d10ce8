#include "Node/Node.h"

#include <sys/stat.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <system_error>

#include <Poco/Util/AbstractConfiguration.h>
#include <boost/filesystem/operations.hpp>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/Md5Digest.h"
#include "Common/Utils/HexDigits.h"
#include "Common/Kelsum/AtomicCounterBase.h"
#include "Platform/Platform.h"
#include "Platform/Unix/FileReplace.h"
#include "Common/Utils/OwnFiles.h"

namespace {

constexpr char kConfigFileName[] = "node.cfg";
constexpr char kNodeIndexCounter[] = "NodeIndex";

std::string UuidText(const boost::uuids::uuid& uuid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text += '-';
    }
    text += kDigits[uuid.data[i] >> 4];
    text += kDigits[uuid.data[i] & 0x0F];
  }
  return text;
}

// Only the 36-character form: 8-4-4-4-12 hex digits of either case.
bool ParseUuid(const std::string& text, boost::uuids::uuid* uuid) {
  if (text.size() != 36) {
    return false;
  }
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') {
        return false;
      }
      ++i;
      continue;
    }
    const int high = HexDigitValue(text[i]);
    const int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    uuid->data[byte++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
  }
  return byte == 16;
}

boost::uuids::uuid RandomUuid() {
  static std::mt19937 generator{std::random_device{}()};
  boost::uuids::uuid uuid{};
  for (size_t i = 0; i < uuid.size(); i += 4) {
    const uint32_t bits = generator();
    for (size_t j = 0; j < 4; ++j) {
      uuid.data[i + j] = static_cast<uint8_t>(bits >> (8 * j));
    }
  }
  uuid.data[6] = static_cast<uint8_t>((uuid.data[6] & 0x0F) | 0x40);  // version 4
  uuid.data[8] = static_cast<uint8_t>((uuid.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

// The file as text; anything but a regular file reads as empty (so it is
// refused as invalid, and a FIFO never blocks the start).
// Read once, through a descriptor below the judged folder: a node file that
// is a link, another user's or no regular file is refused, naming it.
std::string ReadConfigText(const boost::filesystem::path& path) {
  constexpr std::size_t kMostNodeFileBytes = 1024 * 1024;
  try {
    return OwnFiles::ReadOwnFile(path.string(), kMostNodeFileBytes).value_or(std::string());
  } catch (const std::system_error& e) {
    if (e.code().value() == EISDIR) {
      // No node file at all: as damaged as one that holds no object.
      return std::string();
    }
    ORVIK_THROW(IoException(std::string("Unable to read the node file: ") + e.what()), path.string());
  }
}

bool IsLowerByMajorMinor(const ExecutableVersion::SemVer& a, const ExecutableVersion::SemVer& b) {
  return a.Major() < b.Major() || (a.Major() == b.Major() && a.Minor() < b.Minor());
}

// An integer member of the node file, as a signed 64-bit value; `fallback`
// when absent. A member of another type makes the file invalid.
bool ReadInteger(const rapidjson::Value& object, const char* name, int64_t fallback, int64_t* value) {
  if (!object.HasMember(name)) {
    *value = fallback;
    return true;
  }
  const rapidjson::Value& member = object[name];
  if (member.IsInt64()) {
    *value = member.GetInt64();
    return true;
  }
  if (member.IsUint64()) {
    *value = static_cast<int64_t>(member.GetUint64());
    return true;
  }
  return false;
}

// The node index of the file: -1 (none yet) or a 32-bit id other than the
// hub's own. The file is the node's identity, so a missing member or a value
// that would have to be cut to fit is damage, never an index: defaulted or
// cut, it could read as 0, the hub's id, as another node's, or as none.
bool ReadNodeIndex(const rapidjson::Value& object, int64_t* index) {
  const auto member = object.FindMember("nodeIndex");
  if (member == object.MemberEnd() || !member->value.IsInt64()) {
    return false;
  }
  *index = member->value.GetInt64();
  return *index == -1 || (*index > int64_t{HubNodeId} && *index <= int64_t{UINT32_MAX});
}

}  // namespace

void NodeParams::SetNonPersistent(NodeId nodeIndex) {
  initialNodeIndex = nodeIndex;
  policy = NodeResourcePolicy::NonPersistent;
}

Node::Node(const NodeParams& params)
    : Logger("Node"),
      counter_(params.counter),
      rootFolder_(boost::filesystem::absolute(params.rootFolder)),
      configPath_(rootFolder_ / kConfigFileName),
      nodeIndex_(params.initialNodeIndex),
      dataEndpoints_(params.dataEndpoints),
      restEndpoints_(params.restEndpoints) {
  CreateRootFolder();
  softwareVersion_ = CurrentExecutableVersion.version;
  nodeVersion_ = softwareVersion_;
  uuid_ = RandomUuid();
  hostName_ = Platform::GetHostName();
  hashedMachineId_ = ComputeHashedMachineId();
  HandleStartPolicy(params.policy);
  if (saveNeeded_) {
    SaveConfig();
  }
  LogNodeInfo();
}

NodeInfo Node::GetNodeInfo() {
  if (nodeIndex_ == GetMaxNodeId()) {
    AssignNodeIndex();
  }
  NodeInfo info;
  info.nodeUuid = uuid_;
  info.nodeIndex = nodeIndex_;
  info.hostName = hostName_;
  info.hashedMachineId = hashedMachineId_;
  info.dataEndpoints = dataEndpoints_;
  info.restEndpoints = restEndpoints_;
  info.version = nodeVersion_;
  return info;
}

void Node::CreateRootFolder() {
  try {
    static_cast<void>(
        OwnFiles::OpenFolder(rootFolder_.string(), OwnFiles::Missing::Made, OwnFiles::Found::Narrowed));
  } catch (const std::system_error& e) {
    ORVIK_THROW(InitException("Failed to create the root folder"), rootFolder_.string(), e.what());
  }
}

void Node::HandleStartPolicy(NodeResourcePolicy policy) {
  switch (policy) {
    case NodeResourcePolicy::NonPersistent:
      ORVIK_LOG_DEBUG(*this, "Non persistent node ID: " << nodeIndex_);
      return;
    case NodeResourcePolicy::CreateNew:
      saveNeeded_ = true;
      return;
    default:
      break;
  }
  boost::system::error_code error;
  if (boost::filesystem::symlink_status(configPath_, error).type() != boost::filesystem::file_not_found && !error) {
    LoadConfig();
    return;
  }
  if (policy == NodeResourcePolicy::MustExist) {
    ORVIK_THROW(InvalidArgumentException("Presence of node.cfg is required for this server node."));
  }
  saveNeeded_ = true;
}

void Node::LoadConfig() {
  const std::string text = ReadConfigText(configPath_);
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  const auto invalid = [&](const char* reason) {
    ORVIK_LOG_ERROR(*this, "The node config file is invalid: " << configPath_.string());
    ORVIK_THROW(MetadataCorruptedException("The node config file is invalid."), configPath_.string(), reason);
  };
  if (document.HasParseError() || !document.IsObject()) {
    invalid("not one JSON object");
  }

  if (document.HasMember("nodeUuid")) {
    const rapidjson::Value& uuidMember = document["nodeUuid"];
    if (!uuidMember.IsString()) {
      invalid("\"nodeUuid\" is no string");
    }
    const std::string uuidText = uuidMember.GetString();
    if (!ParseUuid(uuidText, &uuid_)) {
      ORVIK_THROW(InvalidArgumentException("Invalid node UUID in node.cfg"), configPath_.string(), uuidText);
    }
    if (document.MemberCount() == 1) {
      saveNeeded_ = true;
      return;
    }
  }

  int64_t index = 0;
  int64_t major = 0;
  int64_t minor = 0;
  if (!ReadNodeIndex(document, &index)) {
    invalid("no valid \"nodeIndex\"");
  }
  if (!ReadInteger(document, "versionMajor", 0, &major) || !ReadInteger(document, "versionMinor", 0, &minor)) {
    invalid("a version number is no integer");
  }
  const bool hasHash = document.HasMember("hashedMachineId");
  if (hasHash && !document["hashedMachineId"].IsString()) {
    invalid("\"hashedMachineId\" is no string");
  }
  nodeIndex_ = index == -1 ? GetMaxNodeId() : static_cast<NodeId>(index);
  const ExecutableVersion::SemVer fileVersion(static_cast<uint8_t>(major), static_cast<uint8_t>(minor), 0);

  // A file of a newer version is refused before anything could rewrite it:
  // the newer program that wrote it must find it as it left it.
  if (IsLowerByMajorMinor(softwareVersion_, fileVersion)) {
    ORVIK_LOG_ERROR(*this, "Incompatible versions according to the config file! Current software version: "
                               << softwareVersion_ << ", your version: " << fileVersion << "!");
    ORVIK_THROW(ClientVersionException("Incompatible client version.", softwareVersion_, fileVersion));
  }

  const std::string currentHash = ComputeHashedMachineId();
  if (!hasHash) {
    hashedMachineId_ = currentHash;
    saveNeeded_ = true;
  } else {
    hashedMachineId_ = document["hashedMachineId"].GetString();
    if (hashedMachineId_ != currentHash) {
      machineIdMismatch_ = true;
      ORVIK_LOG_WARNING(*this,
                        "The hash of the machine ID mismatches from config file - Machine ID value in config file: "
                            << hashedMachineId_ << " - MachineId retrieved value: " << currentHash);
      hashedMachineId_ = currentHash;
      saveNeeded_ = true;
    }
  }

  if (IsLowerByMajorMinor(fileVersion, softwareVersion_)) {
    ORVIK_LOG_DEBUG(*this, "Found older version " << fileVersion << " in config file. Rewriting to the newer "
                                                  << softwareVersion_ << " since we are forward compatible!");
    saveNeeded_ = true;
  }

  if (nodeIndex_ != GetMaxNodeId() && nodeIndex_ >= GetMaxAssignableNodeId()) {
    const std::string message = "Invalid node id: " + std::to_string(nodeIndex_);
    ORVIK_LOG_FATAL(*this, message);
    ORVIK_THROW(InvalidStateException(message));
  }
}

void Node::AssignNodeIndex() {
  if (!counter_) {
    ORVIK_THROW(InvalidStateException("Cannot assign node index, no atomic counter"));
  }
  try {
    const int64_t answer =
        CallExternal(0, counter_, &AtomicCounterBase::Increment, std::string(kNodeIndexCounter), int64_t{1});
    const NodeId index = CurrentKeyStackVersion().load() < KeyStackV3
                             ? static_cast<NodeId>(static_cast<uint64_t>(answer) & 0xFFFF)
                             : static_cast<NodeId>(static_cast<uint64_t>(answer) & 0xFFFFFFFF);
    // The hub's own id is never a client's: a node running as it would
    // write under the hub's name, and its file would be refused as damaged
    // at the next start.
    if (index == GetMaxNodeId() || index == HubNodeId) {
      ORVIK_THROW(InvalidStateException("Cannot assign node index, invalid value " + std::to_string(index)));
    }
    ORVIK_LOG_INFO(*this, "New node index assigned: " << index);
    SetNodeIndex(index);
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(*this, "Failed to assign a node index: " << e.what());
    throw;
  }
}

void Node::SetNodeIndex(NodeId index) {
  const NodeId previous = nodeIndex_;
  nodeIndex_ = index;
  try {
    SaveConfig();
  } catch (...) {
    // An index that is not on disk would be handed out again after a
    // restart; the caller learns that it has none.
    nodeIndex_ = previous;
    throw;
  }
}

void Node::SaveConfig() {
  const FileReplaceResult written = ReplaceFileContents(configPath_, ConfigText());
  if (!written) {
    ORVIK_THROW(IoException("Unable to write the node config file"), configPath_.string(),
                std::system_category().message(written.error));
  }
  saveNeeded_ = false;
}

std::string Node::ConfigText() const {
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.SetIndent(' ', 4);
  writer.StartObject();
  writer.Key("nodeUuid");
  const std::string uuid = UuidText(uuid_);
  writer.String(uuid.c_str(), static_cast<rapidjson::SizeType>(uuid.size()));
  writer.Key("nodeIndex");
  if (nodeIndex_ == GetMaxNodeId()) {
    writer.Int(-1);
  } else {
    writer.Uint(nodeIndex_);
  }
  writer.Key("versionMajor");
  writer.Uint(softwareVersion_.Major());
  writer.Key("versionMinor");
  writer.Uint(softwareVersion_.Minor());
  writer.Key("hashedMachineId");
  writer.String(hashedMachineId_.c_str(), static_cast<rapidjson::SizeType>(hashedMachineId_.size()));
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void Node::LogNodeInfo() const {
  ORVIK_LOG_INFO(*this, "Node name: " << hostName_);
  ORVIK_LOG_INFO(*this, "Node UUID: " << UuidText(uuid_));
  ORVIK_LOG_INFO(*this, "Node index: " << nodeIndex_);
  ORVIK_LOG_INFO(*this, "Hashed Machine ID: " << hashedMachineId_);
  ORVIK_LOG_INFO(*this, "Node version: " << softwareVersion_);
  ORVIK_LOG_INFO(*this, "Node data endpoints:");
  for (const std::string& endpoint : dataEndpoints_) {
    ORVIK_LOG_INFO(*this, "    " << endpoint);
  }
  if (!restEndpoints_.empty()) {
    ORVIK_LOG_INFO(*this, "Node rest endpoints:");
    for (const std::string& endpoint : restEndpoints_) {
      ORVIK_LOG_INFO(*this, "    " << endpoint);
    }
  }
}

std::string ComputeHashedMachineId() {
  std::string machineId;
  try {
    machineId = Platform::GetMachineId();
  } catch (const std::exception&) {
    // An unreadable machine id hashes as the empty text.
  }
  return DigestText(MemRange(machineId.data(), machineId.size()));
}

void ApplyReservedNodeId(NodeParams& params, const Poco::Util::AbstractConfiguration* settings) {
  if (settings == nullptr) {
    return;
  }
  const int64_t fallback = GetMaxNodeId();
  const int64_t reserved = settings->getInt64("reservedNodeId", fallback);
  if (reserved != fallback) {
    params.SetNonPersistent(static_cast<NodeId>(reserved));
  }
}

std::string FormatNodeInfo(const NodeInfo& info) {
  std::ostringstream text;
  text << "node uuid: " << UuidText(info.nodeUuid) << "\nnode index: " << info.nodeIndex
       << "\nversion: " << info.version << "\nhostname: " << info.hostName
       << "\nhashed machine ID: " << info.hashedMachineId << "\ndata endpoints:";
  for (const std::string& endpoint : info.dataEndpoints) {
    text << "\n\t" << endpoint;
  }
  text << "\nrest endpoints:";
  for (const std::string& endpoint : info.restEndpoints) {
    text << "\n\t" << endpoint;
  }
  return text.str();
}

std::string TriStateToString(uint8_t value) {
  switch (value) {
    case 0:
      return "Unset";
    case 1:
      return "True";
    case 2:
      return "False";
    default:
      return std::string();
  }
}
