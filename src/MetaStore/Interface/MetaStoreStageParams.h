// The parameter records that a metadata store's builders pass, unchanged,
// to the stages that own them: the client synchroniser's options and the
// integrity-hash stage's record.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Common/BasicTypes/ExecutableVersion.h"
#include "KeyStore/Common/KeyStoreCorruptionError.h"

/// What the client synchronisation stage is built with; it keeps a copy.
struct ClientSynchronizerParams {
  /// While set, detected stale metadata is not reported.
  bool syncStaleMetadata = false;
  /// Told the stale-metadata message.
  std::function<void(const std::string&)> staleMetadataErrorHandler = [](const std::string&) {};
  /// Told the text of a conflict that no strategy resolved.
  std::function<void(const std::string&)> unresolvableConflictHandler = [](const std::string&) {};
  /// Set when this start reset the node's local state: the store opens at
  /// time 0, as a new one does, and yet lies below the hub's time for the
  /// node, so what it commits before it reaches the hub is noted in the
  /// store, to be stamped anew also after a restart.
  bool localStateReset = false;
};

/// Who created the local metadata. The integrity-hash stage reads only the
/// version; the other fields belong to the creator.
struct MetaStoreCreator {
  std::array<uint8_t, 16> id{};
  uint32_t index = 0;
  ExecutableVersion::SemVer version;
  std::string text;
};

/// Progress of a full checksum computation: called with 0, with every
/// multiple of `interval` keys and with the final count.
struct MetaStoreHashProgress {
  std::function<void(uint64_t)> callback;
  /// At least 1: the running count is taken modulo the interval.
  uint64_t interval = 1;
};

/// What the integrity-hash stage is built with; it takes the record over.
struct MetaStoreHashParams {
  /// The database was just created or lives in memory: nothing to verify.
  bool emptyMetadata = false;
  /// A record written clean by an orderly close is checked against the data
  /// as well, not trusted (see ChooseStartupChecksum).
  bool verifyCleanRecord = false;
  MetaStoreCreator creator;
  /// Told every finding at open; must be set.
  std::function<void(KeyStoreCorruptionError, const std::string&)> corruptionHandler;
  std::optional<MetaStoreHashProgress> progress;
};
