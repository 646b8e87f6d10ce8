#include "Audit/Stores/File/AuditRecordBuffer.h"

#include <utility>

#include "Audit/Stores/File/Helpers/FileHelpers.h"
#include "Audit/Utils/Json/AuditJson.h"
#include "Common/Utils/ScopedAction.h"

namespace {

// Counts an operation in while the tracker takes it; the work is done either
// way (after Stop the tracker refuses, yet records must still be written).
ScopedAction EnterOperation(OperationTracker& tracker) {
  if (!tracker.TryEnter()) {
    return ScopedAction();
  }
  return ScopedAction([&tracker] { tracker.Leave(); });
}

}  // namespace

bool AuditRecordBuffer::Segment::Empty() const { return Oldest() == nullptr; }

uint64_t AuditRecordBuffer::Segment::TextSize() const {
  uint64_t size = 0;
  for (size_t index = written; index < chunks.size(); ++index) {
    size += chunks[index].text.size();
  }
  return size;
}

uint64_t AuditRecordBuffer::Segment::RecordCount() const {
  uint64_t count = 0;
  for (size_t index = written; index < chunks.size(); ++index) {
    count += chunks[index].records.size();
  }
  return count;
}

const AuditRecordBuffer::MonthChunk* AuditRecordBuffer::Segment::Oldest() const {
  for (size_t index = written; index < chunks.size(); ++index) {
    if (!chunks[index].records.empty()) {
      return &chunks[index];
    }
  }
  return nullptr;
}

void AuditRecordBuffer::Segment::Clear() {
  for (MonthChunk& chunk : chunks) {
    chunk.text.clear();
    chunk.firstTime = kNoTime;
    chunk.records.clear();
  }
  current = 0;
  written = 0;
}

AuditRecordBuffer::AuditRecordBuffer(const Params& params) : logger_("AuditorFileStore"), params_(params) {
  for (Segment& half : halves_) {
    half.chunks.resize(2);
  }
}

AuditRecordBuffer::~AuditRecordBuffer() = default;

void AuditRecordBuffer::Init(const InitParams& params) {
  write_ = params.write;
  for (Segment& half : halves_) {
    for (MonthChunk& chunk : half.chunks) {
      chunk.text.reserve(ScaleCapacity(params_.capacity));
    }
  }
  timerDispatcher_ = params.timerDispatcher;
  timer_ = timerDispatcher_->RegisterTimer([this] { SwapAndWriteOut(); }, static_cast<int64_t>(params_.flushPeriod));
}

void AuditRecordBuffer::Put(std::unique_ptr<AuditRecord>&& record) {
  const ScopedAction leave = EnterOperation(operations_);
  Segment& half = halves_[active_];
  MonthChunk* chunk = &half.chunks[half.current];
  if (!chunk->records.empty() && IsOtherMonthNumber(record->timestamp, chunk->firstTime)) {
    // A new month starts a new block, however many months one half sees.
    if (++half.current == half.chunks.size()) {
      half.chunks.emplace_back();
    }
    chunk = &half.chunks[half.current];
  }
  chunk->text += AuditJson::ToJsonLine(*record);
  if (chunk->firstTime == kNoTime) {
    chunk->firstTime = record->timestamp;
  }
  chunk->records.push_back(std::move(record));
  if (stopped_ || IsFull(half)) {
    SwapAndWriteOut();
  }
}

bool AuditRecordBuffer::IsFull(const Segment& segment) const {
  return !flushing_ && segment.TextSize() >= params_.capacity;
}

void AuditRecordBuffer::SwapAndWriteOut() {
  const ScopedAction leave = EnterOperation(operations_);
  if (flushing_) {
    return;
  }
  if (!halves_[other_].Empty()) {
    // An earlier write-out failed: its records are older, so they go first.
    try {
      WriteOut(halves_[other_]);
    } catch (const std::exception& e) {
      if (!IsFull(halves_[active_])) {
        throw;
      }
      ORVIK_LOG_ERROR(
          logger_, "Audit records lost after failed writes: " << halves_[other_].RecordCount() << ": " << e.what());
      halves_[other_].Clear();
    }
  }
  while (!halves_[active_].Empty()) {
    if (timerDispatcher_ != nullptr && !stopped_) {
      timerDispatcher_->ResetTimer(timer_);
    }
    std::swap(active_, other_);
    WriteOut(halves_[other_]);
    // Records that arrived while the write callback waited may have filled
    // the receiving half again.
    if (!IsFull(halves_[active_]) && !stopped_) {
      break;
    }
  }
}

void AuditRecordBuffer::WriteOut(Segment& segment) {
  flushing_ = true;
  const ScopedAction done([this] { flushing_ = false; });
  for (; segment.written < segment.chunks.size(); ++segment.written) {
    MonthChunk& chunk = segment.chunks[segment.written];
    if (!chunk.text.empty()) {
      write_(chunk.firstTime, chunk.text);
    }
    chunk.text.clear();
    chunk.firstTime = kNoTime;
    chunk.records.clear();
  }
  segment.Clear();
  ORVIK_LOG_DEBUG(logger_, "AuditRecordBuffer flushed.");
}

void AuditRecordBuffer::Stop() {
  if (operations_.IsStopping()) {
    return;
  }
  if (timerDispatcher_ != nullptr) {
    timerDispatcher_->RemoveTimer(timer_);
    timer_ = -1;
  }
  operations_.Stop();
  stopped_ = true;
  SwapAndWriteOut();
}

uint64_t AuditRecordBuffer::GetOldestTime() const {
  for (const size_t index : {other_, active_}) {
    if (const MonthChunk* chunk = halves_[index].Oldest()) {
      return chunk->firstTime;
    }
  }
  return kNoTime;
}

bool AuditRecordBuffer::IsBuffered(uint64_t time) const { return time >= GetOldestTime(); }

AuditRecords AuditRecordBuffer::Get(const AuditQuery& query, const AuditQueryLimiter& limiter) {
  const ScopedAction leave = EnterOperation(operations_);
  AuditRecords records;
  // Each half is walked in arrival order up to the end of the range.
  auto collect = [&](const Segment& half) {
    for (size_t chunk = half.written; chunk < half.chunks.size(); ++chunk) {
      for (const std::unique_ptr<AuditRecord>& record : half.chunks[chunk].records) {
        if (record->timestamp >= query.to || records.size() >= limiter.maxCount) {
          return;
        }
        if (record->timestamp >= query.from) {
          records.push_back(*record);
        }
      }
    }
  };
  collect(halves_[other_]);
  collect(halves_[active_]);
  return records;
}
