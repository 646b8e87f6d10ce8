#include "Audit/Stores/File/StorePutter.h"

#include <exception>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/Mutex.h"
#include "Audit/Stores/File/AuditRecordBuffer.h"
#include "Audit/Stores/File/Helpers/FileHelpers.h"
#include "Audit/Stores/File/Helpers/Log/LogDirCreator.h"
#include "Audit/Stores/File/LogFileRotator.h"
#include "Audit/Utils/Json/AuditJson.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"
#include "FileSystem/Client/Audit/AuditTrailHelpers.h"
#include "FileSystem/Interface/FileSystem.h"

struct StorePutter::Target {
  FileContext context;
  uint64_t generation = 0;
};

StorePutter::StorePutter(const Params& params)
    : logger_(params.loggerName),
      fileSystem_(params.fileSystem),
      creator_(std::make_unique<LogDirCreator>(
          LogDirCreator::Params{params.loggerName, params.fileSystem, params.logDir})),
      buffer_(params.buffer) {
  LogDirCreator* creator = creator_.get();
  rotator_ = std::make_unique<LogFileRotator>(
      LogFileRotator::Params{params.loggerName, params.fileSystem,
                             [creator](uint64_t time) { return creator->CreateLogDir(time); }, params.rotationTime});
}

StorePutter::~StorePutter() {
  rotator_.reset();
  creator_.reset();
  mutex_.reset();
}

void StorePutter::Init(const AuditorStoreBase::InitParams& params) {
  mutex_ = std::make_unique<Mutex>(params.owner);
  if (buffer_ != nullptr) {
    buffer_->Init({[this](uint64_t time, std::string_view block) { Write(time, block); }, params.timerDispatcher});
  }
  rotator_->Init(params.timerDispatcher);
}

void StorePutter::Put(std::unique_ptr<AuditRecord>&& record) {
  // The trail's own files are never audited, else every write of a block
  // would be a record to write.
  if (IsFirstPathComponent(record->operation.entryPath, kAuditDirName)) {
    return;
  }
  if (buffer_ != nullptr) {
    buffer_->Put(std::move(record));
    return;
  }
  const std::string line = AuditJson::ToJsonLine(*record);
  Write(record->timestamp, line);
}

void StorePutter::Write(uint64_t time, std::string_view block) {
  if (stopped_) {
    ORVIK_THROW(InvalidStateException("The audit log writer is stopped."));
  }
  try {
    WriteAt(AcquireLogFile(time), block);
  } catch (const MissingAuditDirectory&) {
    ORVIK_LOG_INFO(logger_, "Ignoring audit event due to missing audit directory.");
  } catch (const InvalidAuditDirId&) {
    ORVIK_LOG_INFO(logger_, "Ignoring audit event due to invalid audit directory.");
  }
}

StorePutter::Target StorePutter::AcquireLogFile(uint64_t time) {
  const MutexLock lock(*mutex_);
  // A write that waited for the mutex while the writer stopped finds no
  // rotator any more.
  if (rotator_ == nullptr) {
    ORVIK_THROW(InvalidStateException("The audit log writer is stopped."));
  }
  const LogFileRotator::Choice choice = rotator_->GetFileContext(time);
  if (!choice.existing) {
    writeOffset_ = 0;
  }
  return {choice.context, choice.generation};
}

void StorePutter::WriteAt(const Target& target, std::string_view block) {
  const uint64_t offset = writeOffset_;
  writeOffset_ += block.size();
  try {
    SyncCall(0, fileSystem_, &FileSystem::Write, target.context, MemRange(block.data(), block.size()), offset);
  } catch (...) {
    // Give the range back while nothing was placed behind it and the file is
    // still the open one: the retry of the block then continues the file
    // without a run of zero bytes before it.
    if (rotator_ != nullptr && writeOffset_ == offset + block.size() &&
        rotator_->Generation() == target.generation) {
      writeOffset_ = offset;
    }
    throw;
  }
}

void StorePutter::Stop() {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  if (mutex_ == nullptr) {
    rotator_.reset();
    creator_.reset();
    return;
  }
  // Waits for a choice of file under way; the mutex itself stays, so that
  // calls still queued for it get it and are refused.
  const MutexLock lock(*mutex_);
  std::unique_ptr<LogFileRotator> rotator = std::move(rotator_);
  rotator.reset();
  creator_.reset();
}
