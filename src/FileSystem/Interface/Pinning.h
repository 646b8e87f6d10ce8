// Pinning as the file-system facade offers it to the REST routes: the pin
// state of a path, the pinned roots as the file system lists them, and the
// facade's calls that pin, unpin and inspect. The facade implements the
// interfaces; its users call it directly, on their own thread, and it waits
// for the file-system actor.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Common/FileId/FileId.h"
#include "FileSystem/Interface/FsEntry.h"
#include "FileSystem/Interface/FsEntryState.h"

/// One byte per path.
enum class PinState : uint8_t {
  NotPinned = 0,
  /// Pinned; the preload has not finished (or waits for a resynchronisation).
  Pinning = 1,
  Pinned = 2,
  /// Pinned, but the preload failed or cannot run.
  Failed = 3,
};

/// "NotPinned", "Pinning", "Pinned", "Failed"; "Unknown" for any other value.
inline std::string PinStateToString(PinState state) {
  switch (state) {
    case PinState::NotPinned:
      return "NotPinned";
    case PinState::Pinning:
      return "Pinning";
    case PinState::Pinned:
      return "Pinned";
    case PinState::Failed:
      return "Failed";
  }
  return "Unknown";
}

/// The reverse, ignoring letter case; any other text (the empty one too)
/// gives NotPinned.
inline PinState PinStateFromString(const std::string& text) {
  const auto equalsIgnoringCase = [&text](std::string_view name) {
    return text.size() == name.size() && std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  };
  for (PinState state : {PinState::Pinning, PinState::Pinned, PinState::Failed}) {
    if (equalsIgnoringCase(PinStateToString(state))) {
      return state;
    }
  }
  return PinState::NotPinned;
}

enum class PinnedEntryState : uint8_t {
  /// A pinned root whose path was resolved.
  Resolved = 0,
  /// Listed without being a pinned root: a share below a pinned root (or
  /// the file system's root point below a pinned root).
  ShareBelowRoot = 1,
  /// A pinned root whose path could not be resolved; its path is empty.
  Inaccessible = 2,
};

struct PinnedEntryInfo {
  boost::filesystem::path path;
  FileId id;
  PinnedEntryState state = PinnedEntryState::Resolved;

  bool operator==(const PinnedEntryInfo& other) const = default;
};

/// What a pin or an unpin did; the REST routes do not report it.
struct PinningOutcome {
  FileId fileId;
};

/// The facade's pinning by path.
class FileSystemPinning {
 public:
  virtual ~FileSystemPinning() = default;
  virtual bool IsPinned(const boost::filesystem::path& path) = 0;
  virtual PinningOutcome Pin(const boost::filesystem::path& path) = 0;
  virtual PinningOutcome Unpin(const boost::filesystem::path& path) = 0;
};

/// The facade's listing of what is pinned.
class FileSystemPinnedRoots {
 public:
  virtual ~FileSystemPinnedRoots() = default;
  virtual std::vector<PinnedEntryInfo> GetPinnedRootsInfo() = 0;
  /// One state per path that the file system could answer, in order; empty
  /// when it keeps no dirty paths (a client without a data cache).
  virtual std::vector<FsEntryStateRecord> GetEntriesState(const std::vector<boost::filesystem::path>& paths) = 0;
};

/// The facade's lookups between paths and entries.
class FileSystemEntryLookup {
 public:
  /// The flags of GetEntry.
  using GetFlags = uint8_t;
  /// Only the identifiers: neither metadata nor attributes are loaded.
  static constexpr GetFlags kGetIdsOnly = 2;

  virtual ~FileSystemEntryLookup() = default;
  /// Failures of the lookup (a missing path among them) are thrown.
  virtual FsEntry GetEntry(const boost::filesystem::path& path, GetFlags flags) = 0;
  /// The entry's path in the file system (of the snapshot, all ones for the
  /// live one); failures are thrown.
  virtual boost::filesystem::path GetEntryPath(const FileId& id, uint32_t snapshotId) = 0;
};
