// The persistent identity of this client within one kelsum, kept in the
// node file "node.cfg" of the kelsum's root folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/uuid/uuid.hpp>

#include "Actors/Fwd.h"
#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/BasicTypes/Version.h"
#include "Common/Kelsum/NodeIdReservedCount.h"
#include "Common/Kelsum/NodeInfo.h"
#include "Common/Logging/Logger.h"

namespace Poco::Util {
class AbstractConfiguration;
}

/// What to do with the node file at start.
enum class NodeResourcePolicy : uint32_t {
  LoadOrCreate = 0,   // load it when it exists, else create it
  CreateNew = 1,      // write a new one, ignoring any existing one
  MustExist = 2,      // it must exist (a server node)
  NonPersistent = 3,  // neither read nor write it
};

/// What a Node is built from.
struct NodeParams {
  /// The kelsum's root folder, absolute or relative to the current directory.
  std::string rootFolder;
  /// An actor serving AtomicCounterBase, asked for a node index; may be empty.
  ActorRef counter;
  std::vector<std::string> dataEndpoints;
  NodeResourcePolicy policy = NodeResourcePolicy::LoadOrCreate;
  /// GetMaxNodeId() means: no index yet.
  NodeId initialNodeIndex = 0;
  std::vector<std::string> restEndpoints;

  /// A fixed index that is never saved: no node file is read or written.
  void SetNonPersistent(NodeId nodeIndex);
};

class NodeBase {
 public:
  virtual ~NodeBase() = default;
  /// The identity; asks the counter for a node index first when there is
  /// none yet.
  virtual NodeInfo GetNodeInfo() = 0;
};

/// Built once by the kelsum client on its set-up thread, outside the actor
/// system; no lock: one thread at a time. The node file is replaced whole
/// (new file, sync, rename), so a crash never leaves a part of it.
class Node : public NodeBase, public Logger {
 public:
  /// Creates the root folder, then loads, creates or ignores the node file
  /// as the policy says, and writes it when it was new, older, or carried a
  /// missing or changed machine-id hash. Throws InitException (root folder),
  /// InvalidArgumentException (MustExist without a file; a node UUID that is
  /// no UUID text), MetadataCorruptedException (a file that is no JSON
  /// object of the expected members, or that beside a UUID holds no
  /// "nodeIndex" of -1 or a 32-bit id other than the hub's 0),
  /// ClientVersionException (a file written by a newer version; it is left
  /// untouched), InvalidStateException (an index in the reserved top range),
  /// IoException (the file cannot be written).
  explicit Node(const NodeParams& params);

  /// Assigns a node index through the counter on the first call (blocking
  /// the calling thread on the counter's answer) and saves it at once.
  /// Throws InvalidStateException without a counter or for an answer that
  /// is no index, the counter's failure, IoException when the index cannot
  /// be saved (the index is then not kept).
  NodeInfo GetNodeInfo() override;

  bool HasMachineIdMismatch() const { return machineIdMismatch_; }
  void LogNodeInfo() const;

  const boost::filesystem::path& GetConfigPath() const { return configPath_; }

 private:
  void CreateRootFolder();
  void HandleStartPolicy(NodeResourcePolicy policy);
  void LoadConfig();
  void AssignNodeIndex();
  void SetNodeIndex(NodeId index);
  void SaveConfig();
  std::string ConfigText() const;

  ActorRef counter_;
  boost::filesystem::path rootFolder_;
  boost::filesystem::path configPath_;
  bool saveNeeded_ = false;
  boost::uuids::uuid uuid_{};
  NodeId nodeIndex_;
  std::string hostName_;
  std::string hashedMachineId_;
  std::vector<std::string> dataEndpoints_;
  std::vector<std::string> restEndpoints_;
  ExecutableVersion::SemVer nodeVersion_;
  ExecutableVersion::SemVer softwareVersion_;
  bool machineIdMismatch_ = false;
};

/// MD5 of this machine's id, as 16 upper-case hex pairs joined by "-".
std::string ComputeHashedMachineId();

/// Applies the setting "reservedNodeId": any value but GetMaxNodeId() makes
/// the node non-persistent with that index. Nothing without settings.
void ApplyReservedNodeId(NodeParams& params, const Poco::Util::AbstractConfiguration* settings);

/// The text form of an identity, one field per line.
std::string FormatNodeInfo(const NodeInfo& info);

/// "True" (1), "False" (2), "Unset" (0), else empty.
std::string TriStateToString(uint8_t value);
