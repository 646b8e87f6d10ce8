// The client's half of rotating a kelsum's object-store key pair remotely.
// Someone with access to the kelsum's global configuration leaves a new pair
// in "RemoteRekey.pendingAccessKeyId" and "RemoteRekey.pendingSecretKey"; the
// next client that starts the kelsum makes it the kelsum's storage pair and
// keeps the pair it replaced in the "rotated" settings until it is revoked.
// The whole state lives in the global configuration, so every client of the
// kelsum sees one rotation.
//
// The configuration manager writes the kelsum's own targets and any other
// target only in separate changes, so a rotation takes three: the pair in use
// is recorded as rotated, then the pending pair becomes the kelsum's, then the
// pending settings are emptied. A client that stops between them leaves both
// pairs set with one of them in use; the next start recognises that and
// finishes the rotation, so the replaced pair is never lost and the kelsum
// always holds a pair that works.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Actors/ActorRef.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/Tuple.h"
#include "ConfigManager/Settings/Setting.h"
#include "KelsumInit/ObjectStoreCredentials.h"

class FileSystemInitManager;

/// The three key pairs of a rotation; a setting not stored leaves its text
/// empty.
struct RemoteRekeyParams {
  /// "KelsumConfig.accessKeyId" and "KelsumConfig.secretKey": in use.
  ObjectStoreCredentials current;
  /// Waiting to be applied.
  ObjectStoreCredentials pending;
  /// Replaced, waiting to be revoked.
  ObjectStoreCredentials rotated;

  /// The pair this rotation replaces: the one already recorded by an
  /// interrupted rotation, else the one in use.
  const ObjectStoreCredentials& Replaced() const;
};

enum class RemoteRekeyState : uint8_t {
  Clear = 0,    ///< nothing pending, nothing waiting for revocation
  Pending = 1,  ///< a new pair waits to be applied, or an interrupted rotation waits to be finished
  Rotated = 2,  ///< a replaced pair waits to be revoked
  Invalid = 3,  ///< the settings contradict each other or the current pair is incomplete
};

/// "CLEAR", "PENDING", "ROTATED", "INVALID"; "UNKNOWN" for any other value.
std::string RemoteRekeyStateToString(RemoteRekeyState state);

/// Made, run once and destroyed during the kelsum client's start, on a
/// thread outside the actor system (its writes and the telemetry call block
/// on the actors' answers). Holds no lock; the references are not owned.
class RemoteRekeyClient {
 public:
  /// `manager` checks a new pair against the kelsum's store and must outlive
  /// the client; `config` is the client configuration manager,
  /// `synchronizer` serves SynchronizerControl and `telemetry`
  /// V6::TelemetryClientBase.
  RemoteRekeyClient(FileSystemInitManager* manager, const ActorRef& config, const ActorRef& synchronizer,
                    const ActorRef& telemetry);

  /// Completes a pending rotation. Never throws: a failure is logged without
  /// any secret and reported as an "error" telemetry record, and the
  /// rotation stays pending for the next start.
  void Run();

  /// Fills `out` from the kelsum's settings; true when a rotation is pending.
  /// Only in-memory and S3 kelsums are rotated: any other kind reads nothing
  /// more and gives false.
  bool ReadParams(RemoteRekeyParams& out);
  /// Invalid for a half-set pending or rotated pair or an incomplete pair in
  /// use, and for both a pending and a rotated pair unless one of them is in
  /// use (a rotation that stopped half-way, which is Pending); else Pending,
  /// Rotated or Clear by which pair is set.
  static RemoteRekeyState GetState(const RemoteRekeyParams& params);
  /// DoRekey with its log lines and the synchronisation test hook.
  void Rekey(const RemoteRekeyParams& params);
  /// Checks the pending pair against the kelsum's store (a refused pair
  /// writes nothing), then records the replaced pair, makes the pending pair
  /// the kelsum's credentials and empties the pending settings, skipping
  /// what an interrupted rotation has done already.
  void DoRekey(const RemoteRekeyParams& params);
  /// The outcome record (no secret key in it); throws nothing.
  void SendTelemetry(const RemoteRekeyParams& params, const std::optional<std::string>& error);
  /// Sends "RemoteRekey": the current UTC time followed by `outcome`.
  void SendRecord(const Tuple& outcome);

 private:
  /// One change of "RemoteRekey" settings alone.
  void SetRekeySettings(const Config::SettingList& settings);

  // Set in the constructor, then read-only.
  Logger logger_;
  FileSystemInitManager* manager_;
  ActorRef config_;
  ActorRef synchronizer_;
  ActorRef telemetry_;
};
