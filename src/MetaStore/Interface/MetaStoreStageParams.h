// The parameter records that a metadata store's builders pass, unchanged,
// to the stages that own them: the client synchroniser's options and the
// integrity-hash stage's record.
#pragma once

#include <functional>
#include <string>

/// What the client synchronisation stage is built with; it keeps a copy.
struct ClientSynchronizerParams {
  /// While set, detected stale metadata is not reported.
  bool syncStaleMetadata = false;
  /// Told the stale-metadata message.
  std::function<void(const std::string&)> staleMetadataErrorHandler = [](const std::string&) {};
  /// Told the text of a conflict that no strategy resolved.
  std::function<void(const std::string&)> unresolvableConflictHandler = [](const std::string&) {};
};

/// The integrity-hash stage's record; its contents come with that stage.
struct MetaStoreHashParams {};
