/*
 * Drives one preload run from the turns its manager grants. A turn issues a request for the
 * current file, moves on to the iterator's next file, or checks whether the run is over. A run
 * ends in Deactivate, which fixes the final state and wakes waiters, and the controller is
 * notified as well. Calls can suspend in the iterator or on the done event, so state may change in
 * between.
 */
#include "FileSystem/Preloader/Preloader.h"

#include <utility>

#include "BlockStore/Common/BlockBuffer.h"
#include "Common/ExceptionWrapper.h"

Preloader::Params::Params(PreloadController* controller, ActorRef&& fileSystem, const Logger& logger,
                          PreloadType type, const PreloadEntry& root, SecureString& key)
    : logger(logger),
      controller(controller),
      fileSystem(std::move(fileSystem)),
      type(type),
      entry(root.entry),
      path(root.path) {
  this->key.swap(key);
}

namespace {

/// The file a new preloader starts with: it needs nothing, so the first turn
/// asks the iterator for a real one.
std::shared_ptr<EntryPreload> MakePlaceholderFile() {
  auto file = std::make_shared<EntryPreload>();
  file->phase = EntryPreload::kPhaseData;
  return file;
}

}  // namespace

Preloader::Preloader(const Params& params)
    : controller_(params.controller),
      currentFile_(MakePlaceholderFile()),
      blockSize_(BlockStore::BlockBuffer::BlockDataSize()),
      logger_(params.logger),
      fileSystem_(params.fileSystem),
      entry_(params.entry),
      path_(params.path),
      key_(params.key),
      doneEvent_(false) {}

Preloader::~Preloader() = default;

void Preloader::Reset() { ORVIK_THROW(NotImplementedException()); }

void Preloader::Start() {
  state_ = PreloaderState::Running;
  ORVIK_LOG_DEBUG(logger_,
                  "Preloading for " << entry_.name << " started with type " << PreloadTypeToString(GetType()));
  // The done event belongs to the run: a restarted preloader is waited for
  // anew.
  doneEvent_.Reset();
  iterator_ = CreateEntryIterator(PreloadEntry{entry_, path_, key_}, fileSystem_);
}

bool Preloader::IssueIo() {
  if (!CanIssueIo()) {
    // An aborting preloader gets no request, but its turn can still finish it once nothing is in
    // flight.
    CheckCompletion();
    return false;
  }
  if (!IsCurrentFileDone()) {
    DoIssueIo();
    return true;
  }
  // The state is checked again because the wait for the next file can suspend this call, and an
  // abort may arrive meanwhile.
  if (AwaitSetNextFile() && CanIssueIo()) {
    DoIssueIo();
    return true;
  }
  CheckCompletion();
  return false;
}

bool Preloader::CanIssueIo() { return state_ == PreloaderState::Running; }

bool Preloader::AwaitSetNextFile() {
  if (iterator_ == nullptr) {
    return false;
  }
  PreloaderEntryIteratorBase::NextResult next =
      iterator_->AwaitNext([this](const FsEntry& candidate) { return ShouldSkipEntry(candidate); });
  // Added before the null check, since a step may finish files or read directories yet deliver
  // nothing: files = 2 with a null file still counts 2.
  totalFiles_ += next.files;
  totalDirs_ += next.dirs;
  if (next.file == nullptr) {
    return false;
  }
  currentFile_ = std::move(next.file);
  return true;
}

uint32_t Preloader::GetOutstandingReadDirs() const {
  return iterator_ == nullptr ? 0 : iterator_->GetOutstandingReadDirs();
}

void Preloader::CheckCompletion() {
  if (!HasPendingWork()) {
    Finish();
    return;
  }
  // An abort ends the run even with work left to issue; only calls in flight hold it back.
  if (state_ == PreloaderState::Aborting && outstandingFetches_ == 0 && GetOutstandingReadDirs() == 0) {
    Finish();
  }
}

void Preloader::Finish() {
  if (state_ == PreloaderState::Completed || state_ == PreloaderState::Aborted) {
    return;
  }
  if (outstandingFetches_ != 0 || GetOutstandingReadDirs() != 0) {
    ORVIK_LOG_DEBUG(logger_, "Awaiting the completion of " << outstandingFetches_ << " IOs");
    // This call does not deactivate; it resumes when another one has done so and set the event.
    AwaitCompletion();
  } else {
    Deactivate();
  }
  controller_->OnPreloaderFinished(this);
}

void Preloader::Abort() {
  // Set first, so that no new request is issued while those in flight drain.
  state_ = PreloaderState::Aborting;
  if (outstandingFetches_ == 0 && GetOutstandingReadDirs() == 0) {
    Deactivate();
    controller_->OnPreloaderFinished(this);
  }
}

void Preloader::AbortAndWait() {
  if (state_ == PreloaderState::Completed || state_ == PreloaderState::Aborted) {
    return;
  }
  Abort();
  // With nothing in flight, Abort has already moved the state to Aborted and there is nothing to
  // wait for.
  if (state_ == PreloaderState::Aborting) {
    AwaitCompletion();
  }
}

void Preloader::AwaitCompletion() { doneEvent_.Await(); }

void Preloader::Deactivate() {
  // The state on entry decides the result: Running becomes Completed, Aborting becomes Aborted.
  if (state_ == PreloaderState::Running) {
    state_ = PreloaderState::Completed;
  } else {
    state_ = PreloaderState::Aborted;
    currentFile_->phase = EntryPreload::kPhaseData;
    // Marks the remaining blocks as requested: with 10 blocks and nextBlock at 4, it jumps to 10.
    currentFile_->nextBlock = currentFile_->blockCount;
  }
  if (iterator_ != nullptr) {
    iterator_->Clear();
  }
  // Set after the final state is stored and the queue dropped, so a woken waiter finds both
  // settled.
  doneEvent_.Set();
  OnDeactivated();
  ORVIK_LOG_DEBUG(logger_,
                  "Deactivated preload for " << entry_.name << " with type " << PreloadTypeToString(GetType()));
}

int Preloader::GetPathState(const std::string& path) const {
  return iterator_ == nullptr ? 0 : iterator_->GetPathState(path);
}

PreloaderInfo Preloader::GetInfo() const {
  PreloaderInfo info;
  info.entry = entry_;
  info.state = state_;
  info.totalBytes = totalBytes_;
  info.totalFetches = totalFetches_;
  info.totalFiles = totalFiles_;
  info.totalDirs = totalDirs_;
  info.outstandingFetches = outstandingFetches_;
  info.outstandingReadDirs = GetOutstandingReadDirs();
  info.simulated = GetType() == PreloadType::Sim;
  return info;
}
