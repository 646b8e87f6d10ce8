// One holder of a folder at a time, among the processes of the machine and
// the objects of one process alike.
#pragma once

#include <string>

#include <sys/types.h>

/// An exclusive advisory lock (flock) on the file "daemon.lock" in a folder,
/// held while the object lives. The kernel lets go of it when the process
/// ends however it ends, SIGKILL included, so a folder is never left locked
/// by a process that is gone. The holder's process id is in the file, for
/// the refusal of the next one to name.
class FolderLock {
 public:
  static constexpr const char* kFileName = "daemon.lock";

  /// Locks `folder` (which must exist). Throws std::system_error EBUSY,
  /// whose text names the folder and the holder's process id, when another
  /// process or object holds it; the system's error when the file cannot be
  /// made or opened.
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  const std::string& Folder() const { return folder_; }
  /// Whether `folder` is the folder this lock holds (the same directory,
  /// whatever the path says): locking it again would refuse its own holder.
  bool Holds(const std::string& folder) const;

 private:
  std::string folder_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};
