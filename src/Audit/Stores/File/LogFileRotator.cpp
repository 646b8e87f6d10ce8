/*
 * Keeps at most one log file in active_ and replaces it when a block needs another one, or drops
 * it when the timer runs. Both ways take the old file out of active_ and raise generation_ before
 * they call its Close, so code that runs during that close already sees the new state. Without
 * Init there is no timer, and files change only on demand.
 */
#include "Audit/Stores/File/LogFileRotator.h"

#include <utility>

#include "Audit/Stores/File/ActiveLogFile.h"
#include "Audit/Stores/File/Helpers/FileHelpers.h"

LogFileRotator::LogFileRotator(const Params& params)
    : logger_(params.loggerName),
      loggerName_(params.loggerName),
      fileSystem_(params.fileSystem),
      directory_(params.directory),
      rotationTime_(params.rotationTime) {}

LogFileRotator::~LogFileRotator() {
  // The timer's callback holds this object, so it goes before the members do.
  if (timerDispatcher_ != nullptr) {
    timerDispatcher_->RemoveTimer(timer_);
  }
  CloseActiveFile();
}

void LogFileRotator::Init(TimerDispatcher* timerDispatcher) {
  timerDispatcher_ = timerDispatcher;
  timer_ = timerDispatcher_->RegisterTimer([this] { CloseActiveFile(); }, static_cast<int64_t>(rotationTime_ / 1000));
}

LogFileRotator::Choice LogFileRotator::GetFileContext(uint64_t time) {
  // Held while the existence check awaits: the timer may close the file
  // meanwhile, and then it must not be kept.
  const std::shared_ptr<ActiveLogFile> file = active_;
  // The comparison with active_ stands last because it must see what happened while Exists
  // awaited.
  if (file != nullptr && !IsOtherMonthNumber(time, file->GetCreationTime()) && file->Exists() && active_ == file) {
    return {file->GetFileContext(), true, generation_};
  }
  return OpenNewFile(time);
}

LogFileRotator::Choice LogFileRotator::OpenNewFile(uint64_t time) {
  // This callback and the creation below may throw, so active_ is not touched until both are done.
  const boost::filesystem::path directory = directory_(time);
  auto file = std::make_shared<ActiveLogFile>(ActiveLogFile::Params{loggerName_, fileSystem_, directory, time});
  // The new file is there before the old one is closed.
  std::shared_ptr<ActiveLogFile> previous = std::exchange(active_, file);
  ++generation_;
  const Choice choice{file->GetFileContext(), false, generation_};
  if (timerDispatcher_ != nullptr) {
    timerDispatcher_->ResetTimer(timer_);
  }
  if (previous != nullptr) {
    previous->Close();
  }
  return choice;
}

void LogFileRotator::CloseActiveFile() {
  std::shared_ptr<ActiveLogFile> file = std::move(active_);
  active_ = nullptr;
  if (file != nullptr) {
    ++generation_;
    file->Close();
  }
}
