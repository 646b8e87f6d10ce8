// Hands out the FileId of every new entry a client creates. An id is a
// Version: a counter and the client's node id, so every node counts on its
// own. The generator keeps the next counter in memory and persists a mark
// ahead of it, so that after a restart, or a crash between handing an id out
// and using it, no id that may already be in use is handed out again, while
// the store is written only once per kReserve ids. The first new id of a
// life reads the stored mark again: one the node reserved in a later life,
// which a put back copy of its metadata does not know, reaches the store
// from the hub with the link's first pull.
//
// Stored record, one per client node (plain encoding):
//   key   (u8 0, u8 5, u32 node id)
//   value (Version: the persisted next id)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/BasicTypes/Version.h"
#include "Common/FileId/FileId.h"
#include "Common/Tuple/Tuple.h"

class TupleKeyStore;

class FileIdGeneratorBase {
 public:
  virtual ~FileIdGeneratorBase() = default;
  /// Reads the persisted mark and applies the hint.
  virtual void Load() = 0;
  /// Persists the exact next id when it differs from the persisted mark.
  virtual void Flush() = 0;
  /// The id of a new entry of that name in that directory.
  virtual FileId Generate(const FileId& parent, const std::string& name) = 0;
  /// The id after the given one; the nil id gives the current next id.
  virtual FileId Advance(const FileId& id) = 0;
};

/// Belongs to one manager and is used on that manager's actor only; no
/// locks. Store failures propagate; a failed persist leaves the persisted
/// mark as it was, so the next Generate tries again.
class VersionFileIdGenerator : public FileIdGeneratorBase {
 public:
  /// How far ahead of the next id the persisted mark runs.
  static constexpr uint64_t kReserve = 10000;

  /// An entry that always gets a fixed id.
  struct ReservedId {
    FileId parent;
    std::string name;
    FileId id;
  };

  /// The store outlives the generator.
  VersionFileIdGenerator(TupleKeyStore& store, NodeId node, std::optional<Version> hint = std::nullopt,
                         std::vector<ReservedId> reservedIds = {});

  void Load() override;
  void Flush() override;
  FileId Generate(const FileId& parent, const std::string& name) override;
  /// Whether an entry of that name in that directory always gets a fixed id.
  bool Reserves(const FileId& parent, const std::string& name) const;
  FileId Advance(const FileId& id) override;

  /// (u8 0, u8 5, u32 node).
  static Tuple MakeKey(NodeId node);

 private:
  void ValidateHint() const;
  void Persist(const Version& mark);
  /// The mark the store holds, if any.
  std::optional<Version> ReadMark() const;
  /// Moves past a later mark in the store; writes its own again over a
  /// lower one.
  void CatchUpWithStoredMark();

  TupleKeyStore& store_;
  Version next_;
  Version persisted_;
  std::optional<Version> hint_;
  std::vector<ReservedId> reservedIds_;
  bool checkedStoredMark_ = false;
};
