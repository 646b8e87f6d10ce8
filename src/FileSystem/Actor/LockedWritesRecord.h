// The changes this node made under file locks that have not reached the hub
// yet, kept in a file of the client's directory: the files changed under a
// lock, and the makes, moves and deletes made under a directory's or a
// file's lock. What a lock covered and never reached the hub was never
// acknowledged at its barrier: when the lock goes (lost with a lapsed lease,
// or with a process that died holding it) the next holder may change the
// same things, and this node's changes must never reach the hub over that.
// Each change is named here before it is made, so that the next start knows
// it after a crash.
//
// The file is a log of lines, each change's line appended and synced before
// the change is made, each removal appended without a sync (a removal lost
// in a crash only has the next start drop what is at the hub already, which
// drops nothing). Changes made at once share their sync: the first to wait
// syncs every line appended so far, on a worker of the actor system, and
// the others wait for it or sync what came after. A line is written before
// its change in every case, so that a process that dies leaves it named; a
// make may begin its line's sync and await it later, once it has written
// the records that name nothing until its entry's record does. The log is
// written afresh, whole, once it holds many more lines than live changes.
//
// Lines are written in place into zero bytes the file already holds, which
// it gains a chunk at a time ahead of them: the sync of a line then changes
// no size and no extent, and costs the disk the line's block alone, not a
// journal commit (about 82 us against 126 us for an append on ext4). The
// log ends at its first zero byte; a file without zeros, as earlier runs
// wrote it, reads the same. A crash while a line was written leaves its
// part without its end: it names nothing, and the log is written afresh
// before its next line, so that no later line follows what the crash left.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/Fwd.h"
#include "Actors/PromiseMessage.h"
#include "Actors/Mutex.h"
#include "Common/FileId/FileId.h"
#include "Common/FileId/LinkId.h"
#include "Common/Logging/Logger.h"

/// What a make, a move or a delete changes in the metadata store: the names
/// it makes or takes away, each in the directory that keys it, and the node
/// it makes or deletes (nil for a move).
struct MadeEntry {
  enum class Kind {
    /// New names and a new node.
    Make,
    /// A name taken away and one made, for the same node.
    Move,
    /// A name taken away; the node's data is freed once that is at the hub.
    Delete,
  };
  std::vector<std::pair<LinkId, std::string>> names;
  FileId node;
  Kind kind = Kind::Make;
  friend bool operator==(const MadeEntry&, const MadeEntry&) = default;
};

/// Used by one actor's calls (those of `owner`, which may interleave where
/// they await a sync); takes no thread locks.
class LockedWritesRecord {
 public:
  /// A make, a move or a delete, with the lock it was made under.
  struct Made {
    MadeEntry entry;
    FileId lock;
    friend bool operator==(const Made&, const Made&) = default;
  };

  /// An empty path keeps the record in memory only. Without an owner each
  /// line is synced at once, on the calling thread.
  explicit LockedWritesRecord(boost::filesystem::path path = {}, ResumableActor* owner = nullptr);
  ~LockedWritesRecord();
  LockedWritesRecord(LockedWritesRecord&& other) noexcept;
  LockedWritesRecord& operator=(LockedWritesRecord&&) = delete;
  LockedWritesRecord(const LockedWritesRecord&) = delete;
  LockedWritesRecord& operator=(const LockedWritesRecord&) = delete;

  /// What a former run left recorded, read from the file; lines that name
  /// nothing (a torn last line among them) are logged and skipped. The record
  /// holds it from then on.
  void Load();
  const std::set<FileId>& Files() const { return files_; }
  /// By the number each was recorded under.
  const std::map<uint64_t, Made>& Makes() const { return makes_; }
  bool Empty() const { return files_.empty() && makes_.empty(); }

  /// Recorded before it returns, durably: a crash right after leaves it
  /// named. A record that cannot be written throws SystemException (its
  /// errno) and leaves it out.
  void AddFile(const FileId& file);
  /// `number` is new, above every number recorded before (in this run and
  /// in the ones Load read). Durably, as AddFile.
  void AddMake(uint64_t number, const Made& made);
  /// As AddMake, but only written before it returns: a process that dies
  /// from here on leaves it named, and a crash of the machine does once
  /// AwaitDurable of the answer has returned. Its sync begins at once and
  /// runs while the caller goes on. A record that cannot be written throws
  /// SystemException (its errno) and leaves it out.
  uint64_t AddMakeWritten(uint64_t number, const Made& made);
  /// Returns once what AddMakeWritten answered `line` for is durable;
  /// SystemException (the errno of the sync that failed) when it cannot be.
  void AwaitDurable(uint64_t line);
  /// The first number no make of the record holds.
  uint64_t NextMakeNumber() const;

  /// Its changes reached the hub, or were dropped. A record that cannot be
  /// written is logged: the change stays named in the file, and a later start
  /// drops what is then unsent of it.
  void RemoveFile(const FileId& file);
  void RemoveMake(uint64_t number);
  void Clear();

 private:
  /// Appends the line; `synced`: durably before it returns (SyncUpTo). 0,
  /// or the errno.
  int Append(const std::string& line, bool synced);
  /// Zero bytes up to at least `size`, a chunk at a time. 0, or the errno.
  int Extend(uint64_t size);
  /// Where the file's lines end and its size, from its bytes; counts its
  /// lines when `count`.
  void Place(const std::string& bytes, bool count);
  /// Returns once the first `lines` appended lines are synced. 0, or the
  /// errno of the sync that covered them.
  int SyncUpTo(uint64_t lines);
  /// The make's line appended, synced where `synced`, and the make held.
  void RecordMake(uint64_t number, const Made& made, bool synced);
  /// A sync of every line appended so far, on a worker of the actor system,
  /// unless one is under way already (the next begins once it has ended).
  void BeginSync();
  /// The whole log written afresh from what it holds. 0, or the errno.
  int Rewrite();
  /// Rewrites the log once dead lines outnumber the live ones by far.
  void CompactIfWorthIt();
  void CloseLog();
  /// 0, or the errno.
  int OpenLog();

  Logger logger_{"FileSystem"};
  boost::filesystem::path path_;
  std::set<FileId> files_;
  std::map<uint64_t, Made> makes_;
  uint64_t nextMake_ = 0;
  /// The log, open for writing; -1 until the first line.
  int log_ = -1;
  /// Lines the file holds.
  uint64_t lines_ = 0;
  /// Known once the file was read or written afresh: the offset past its
  /// last whole line, where the next line goes, and the file's size. The
  /// bytes between are zeros, or what a write cut off left and zeros.
  bool placed_ = false;
  uint64_t end_ = 0;
  uint64_t size_ = 0;
  /// The file holds bytes past its last whole line that a crash left (the
  /// part of a line, or a block of one written before the block ahead of
  /// it): the log is written afresh before its next line.
  bool dirtyTail_ = false;
  ResumableActor* owner_;
  /// Lines appended since the record was made, and how many of them are
  /// synced; the syncs one at a time, each awaited by the holder of
  /// `syncing_` alone.
  uint64_t appended_ = 0;
  uint64_t synced_ = 0;
  std::unique_ptr<Mutex> syncing_;
  /// The sync under way and the lines it covers; null when none is.
  std::shared_ptr<Future<int>> pending_;
  uint64_t pendingUpTo_ = 0;
};
