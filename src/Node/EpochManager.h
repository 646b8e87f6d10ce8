// The node's epoch: the sequence number of its metadata changes, kept in
// the epoch file "epoch.cfg" of the kelsum's root folder and checked with
// the hub's epoch service at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include <boost/filesystem/path.hpp>

#include "Actors/Fwd.h"
#include "Common/BasicTypes/Version.h"
#include "Common/Logging/Logger.h"

struct EpochManagerParams {
  std::string rootFolder;
  NodeId nodeId = 0;
  /// The epoch service proxy (EpochBase).
  ActorRef epochService;
  /// Called with a message when the epoch chain is broken or a change
  /// request is refused by the hub's epoch check.
  std::function<void(const std::string&)> observer;
};

/// The epoch is never kept in memory: every read goes to the file and every
/// change is written at once, over the old text in one synchronous write
/// padded with blanks to the file's length when it fits, after the file was
/// grown by blanks when it does not, and as a whole new file renamed over
/// the empty one at the first save, so a crash leaves the old state or the
/// new one. No lock: the kelsum client runs the handshake, then one proxy actor
/// owns the manager.
class EpochManager : public Logger {
 public:
  /// Throws InvalidArgumentException "Invalid argument" when the folder does
  /// not exist; creates an empty epoch file when there is none (IoException
  /// when that fails).
  explicit EpochManager(EpochManagerParams& params);

  /// Connects from the file's epoch, saves and reports the next one, checks
  /// that the hub held the start epoch, or the one before an unacknowledged
  /// start, which never reached it (else calls the observer with
  /// "Broken epoch chain detected while executing a handshake."), then
  /// acknowledges the new epoch. Blocks (or, inside a resumable actor,
  /// suspends) on the two service calls; their failures pass through.
  void PerformHandshake();

  /// The epoch for the next change request: the next one when the stored
  /// epoch was acknowledged (saved, not acknowledged), else the stored one.
  uint64_t GetEpoch();
  /// Saves `epoch` as acknowledged, unless the file holds a later epoch
  /// (a request that took it is over or still in flight) or holds this one
  /// acknowledged already.
  void AcknowledgeEpoch(uint64_t epoch);
  NodeId GetNodeId() const { return nodeId_; }
  /// The connection the handshake obtained; 0 before it.
  uint64_t GetCurrentEpoch() const { return currentEpoch_; }
  void NotifyObserver(const std::string& message);

  /// (epoch, acknowledged); (0, true) for a missing or empty file. Throws
  /// MetadataCorruptedException "Could not parse the epoch file." for text
  /// that is not a JSON object with an unsigned "clientEpoch".
  std::tuple<uint64_t, bool> LoadEpoch() const;
  /// Throws IoException naming the file and the reason when it cannot be
  /// written; the file then holds its previous state, unless the device
  /// failed in the middle of an in-place write.
  void SaveEpoch(uint64_t epoch, bool acknowledged);
  /// Saves epoch + 1, not acknowledged, and returns it. The last epoch has
  /// no successor: InvalidStateException, nothing saved.
  uint64_t NextEpoch(uint64_t epoch);

  const boost::filesystem::path& GetEpochFilePath() const { return epochFilePath_; }

 private:
  ActorRef epochService_;
  NodeId nodeId_;
  boost::filesystem::path epochFilePath_;
  std::function<void(const std::string&)> observer_;
  uint64_t currentEpoch_ = 0;
};
