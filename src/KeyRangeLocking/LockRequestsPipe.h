// Puts the nodes that wait for a lock on one file into arrival order, so
// that nodes retrying on a busy file are served first come, first served and
// a later node cannot overtake them.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "Common/FileId/FileId.h"

/// Per file, the nodes with an outstanding request, oldest first; a node may
/// stand in one queue several times (one element per request). A file has
/// an entry exactly while it has a request. Not persisted.
///
/// Used by the actor that runs the file-locking stored procedures; takes no
/// locks.
class LockRequestsPipe {
 public:
  /// One outstanding request. Ending it removes the first element of its
  /// node from its file's queue. Move-only; refers to its pipe, which must
  /// outlive it.
  class Request {
   public:
    /// No request.
    Request() = default;
    /// Ends the request if it is still outstanding. A pipe that no longer
    /// holds the request is reported at error level, never thrown: this runs
    /// while a scope ends, possibly by unwinding.
    ~Request();
    Request(Request&& other) noexcept;
    /// Ends this request first, as the destructor does.
    Request& operator=(Request&& other) noexcept;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    /// Ends the request now, where a failure can still be handed on: throws
    /// AssertionFailedException "Assertion failed." when the pipe no longer
    /// holds it (the request is over either way). Nothing when already over.
    void End();
    bool IsOutstanding() const { return pipe_ != nullptr; }

   private:
    friend class LockRequestsPipe;
    Request(LockRequestsPipe* pipe, const FileId& file, NodeId node) : pipe_(pipe), file_(file), node_(node) {}
    void EndQuietly() noexcept;

    LockRequestsPipe* pipe_ = nullptr;  // null once over
    FileId file_;
    NodeId node_ = 0;
  };

  /// Appends the node to the file's queue; the request lasts until the
  /// returned object ends it.
  [[nodiscard]] Request Enqueue(const FileId& file, NodeId node);

  /// True when the file has no request or the node is first in its queue.
  bool IsFirstInLine(const FileId& file, NodeId node) const;
  /// True when somebody waits behind the first in line.
  bool HasWaiters(const FileId& file) const;

 private:
  struct FileIdHash {
    size_t operator()(const FileId& id) const { return id.ToInode(); }
  };

  // Removes the first element of the node from the file's queue; false when
  // there is none.
  bool Remove(const FileId& file, NodeId node) noexcept;

  std::unordered_map<FileId, std::vector<NodeId>, FileIdHash> queues_;
};
