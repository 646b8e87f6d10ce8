#include "KeyRangeLocking/LockRequestsPipe.h"

#include <algorithm>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"

namespace {

const Logger& PipeLogger() {
  static const Logger logger("LockRequestsPipe");
  return logger;
}

}  // namespace

LockRequestsPipe::Request::~Request() { EndQuietly(); }

LockRequestsPipe::Request::Request(Request&& other) noexcept
    : pipe_(std::exchange(other.pipe_, nullptr)), file_(other.file_), node_(other.node_) {}

LockRequestsPipe::Request& LockRequestsPipe::Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    EndQuietly();
    pipe_ = std::exchange(other.pipe_, nullptr);
    file_ = other.file_;
    node_ = other.node_;
  }
  return *this;
}

void LockRequestsPipe::Request::End() {
  if (pipe_ == nullptr) {
    return;
  }
  LockRequestsPipe* pipe = std::exchange(pipe_, nullptr);
  if (!pipe->Remove(file_, node_)) {
    ORVIK_THROW(AssertionFailedException(), file_, node_);
  }
}

void LockRequestsPipe::Request::EndQuietly() noexcept {
  if (pipe_ == nullptr) {
    return;
  }
  LockRequestsPipe* pipe = std::exchange(pipe_, nullptr);
  if (!pipe->Remove(file_, node_)) {
    // The queue lost track of a request: nobody can be told from here, and
    // ending the process over it would take every other request with it.
    try {
      ORVIK_LOG_ERROR(PipeLogger(), "Lock request queue inconsistent: no request of node " << node_ << " on file "
                                                                                           << file_ << " to remove");
    } catch (...) {
      // Not even the report could be made; the request is over regardless.
    }
  }
}

LockRequestsPipe::Request LockRequestsPipe::Enqueue(const FileId& file, NodeId node) {
  queues_[file].push_back(node);
  return Request(this, file, node);
}

bool LockRequestsPipe::IsFirstInLine(const FileId& file, NodeId node) const {
  const auto it = queues_.find(file);
  return it == queues_.end() || it->second.front() == node;
}

bool LockRequestsPipe::HasWaiters(const FileId& file) const {
  const auto it = queues_.find(file);
  return it != queues_.end() && it->second.size() >= 2;
}

bool LockRequestsPipe::Remove(const FileId& file, NodeId node) noexcept {
  const auto it = queues_.find(file);
  if (it == queues_.end()) {
    return false;
  }
  std::vector<NodeId>& queue = it->second;
  const auto position = std::find(queue.begin(), queue.end(), node);
  if (position == queue.end()) {
    return false;
  }
  queue.erase(position);
  if (queue.empty()) {
    queues_.erase(it);
  }
  return true;
}
