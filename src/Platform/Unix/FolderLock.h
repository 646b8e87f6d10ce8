// One holder of a folder at a time, among the processes of the machine and
// the objects of one process alike.
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

#include "Common/ThreadAnnotations.h"

/// An exclusive advisory lock (flock) on a folder itself, held while the
/// object lives. The kernel lets go of it when the process ends however it
/// ends, SIGKILL included, so a folder is never left locked by a process
/// that is gone; a child the process forks closes its copy of the lock's
/// descriptor at once, so it holds nothing once this process lets go. The
/// lock is on the directory, which no one can take away from under its
/// name, not on a file in it that could be removed. The holder's process id
/// is in the file "daemon.lock" in the folder, for the refusal of the next
/// one to name; the file is always one the holder made itself.
class FolderLock {
 public:
  static constexpr const char* kFileName = "daemon.lock";

  /// Locks `folder`, opened as OwnFiles::OpenFolder opens it (made 0700 with
  /// the folders above it where missing; refused where another user could
  /// change it). Throws std::system_error EBUSY, whose text names the folder
  /// and the holder's process id, when another process or object holds it;
  /// OpenFolder's refusals and the system's error when it cannot be
  /// opened.
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  const std::string& Folder() const { return folder_; }
  /// Whether `folder` is the folder this lock holds (the same directory,
  /// whatever the path says): locking it again would refuse its own holder.
  bool Holds(const std::string& folder) const;

 private:
  // Runs in the child of a fork(), whose only thread took the lock of the
  // holders before it forked.
  static void ForgetInChild() NO_THREAD_SAFETY_ANALYSIS;
  // Locks and registers the folder; the holder's process id as its file
  // names it (empty where unknown) when another holds it.
  std::optional<std::string> TryLock();
  void NoteHolder() const;

  std::string folder_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};
