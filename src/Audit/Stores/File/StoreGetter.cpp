/*
 * Answers a query from the memory buffer, from the log files, or from both with the files' older
 * records first. When the buffer covers the start of the range it answers alone; otherwise files
 * are read up to the buffer's oldest time and the buffer supplies the rest. File reads await, and
 * the buffer may move on meanwhile, so the gap is closed before the two are joined. The record
 * limit is shared by all these steps.
 */
#include "Audit/Stores/File/StoreGetter.h"

#include <algorithm>
#include <string_view>

#include "Audit/Stores/File/AuditRecordBuffer.h"
#include "Audit/Stores/File/Helpers/FileHelpers.h"
#include "Audit/Stores/File/Helpers/Log/AwaitHelpers.h"
#include "Audit/Stores/File/Helpers/Log/LogDirCrawler.h"
#include "Audit/Stores/File/LogLineReader.h"
#include "Common/Utils/ScopedAction.h"

namespace {

/// The part of the query before the buffer's oldest time.
AuditQuery CutRange(const AuditQuery& query, uint64_t bufferStart) {
  // A query from 100 to 200 with a buffer starting at 150 leaves 100 to 150 for the files. A
  // buffer that starts at 200 or later leaves them the whole range.
  if (query.from <= bufferStart && bufferStart < query.to) {
    return {query.from, bufferStart};
  }
  return query;
}

void AppendUpTo(AuditRecords& records, AuditRecords&& more, uint64_t maximum) {
  for (AuditRecord& record : more) {
    if (records.size() >= maximum) {
      return;
    }
    records.push_back(std::move(record));
  }
}

}  // namespace

StoreGetter::StoreGetter(const Params& params)
    : logger_(params.loggerName),
      loggerName_(params.loggerName),
      fileSystem_(params.fileSystem),
      logDir_(params.logDir),
      readBlockSize_(params.readBlockSize),
      buffer_(params.buffer) {}

AuditRecords StoreGetter::Get(const AuditQuery& query, const AuditQueryLimiter& limiter) {
  if (limiter.maxCount == 0) {
    return {};
  }
  if (buffer_ == nullptr) {
    return AwaitGetFromFiles(query, limiter);
  }
  if (buffer_->IsBuffered(query.from)) {
    return buffer_->Get(query, limiter);
  }
  const uint64_t bufferStart = buffer_->GetOldestTime();
  AuditRecords records = AwaitGetFromFiles(CutRange(query, bufferStart), limiter);
  CatchUpWithBuffer(records, limiter, bufferStart, query.to);
  if (records.size() < limiter.maxCount) {
    // No file read comes between the last look at the oldest time and this call, so the buffer
    // takes over where the files ended.
    AppendUpTo(records, buffer_->Get(query, {limiter.maxCount - records.size()}), limiter.maxCount);
  }
  return records;
}

void StoreGetter::CatchUpWithBuffer(AuditRecords& records, const AuditQueryLimiter& limiter, uint64_t bufferStart,
                                    uint64_t to) {
  // Repeats until the oldest time held still during a read. If it moved from 150 to 170, the
  // records from 150 to 170 are fetched from the files, and the time is looked at again.
  for (uint64_t start = bufferStart;;) {
    const uint64_t now = buffer_->GetOldestTime();
    if (now == start || records.size() >= limiter.maxCount) {
      return;
    }
    // Cut at the query's end: once the oldest time is past it, start is no longer below end and
    // nothing more is read.
    const uint64_t end = std::min(now, to);
    if (start < end) {
      AuditRecords more = AwaitGetFromFiles({start, end}, {limiter.maxCount - records.size()});
      AppendUpTo(records, std::move(more), AuditRecordBuffer::kNoTime);
    }
    start = now;
  }
}

AuditRecords StoreGetter::AwaitGetFromFiles(const AuditQuery& query, const AuditQueryLimiter& limiter) {
  AuditRecords records;
  // ReadFile tests the limit after appending, so a limit of 0 would still let one record in.
  if (limiter.maxCount == 0) {
    return records;
  }
  const LogDirCrawler crawler(fileSystem_, logDir_);
  crawler.Crawl({query.from, query.to}, [&](const boost::filesystem::path& path) {
    return ReadFile(path, query, limiter, &records);
  });
  return records;
}

bool StoreGetter::ReadFile(const boost::filesystem::path& path, const AuditQuery& query,
                           const AuditQueryLimiter& limiter, AuditRecords* records) {
  const FileHandle handle = AwaitOpen(fileSystem_, path);
  // Declared after the handle it refers to, so it is destroyed first, also when the read throws.
  const ScopedAction close([this, &handle] { AwaitClose(fileSystem_, handle); });
  // damagedLines_ runs on over all files; the difference is this file's share.
  const uint64_t damagedBefore = damagedLines_;
  const bool more = ReadFile(handle, query, limiter, records);
  if (damagedLines_ != damagedBefore) {
    ORVIK_LOG_WARNING(logger_, "Skipped " << damagedLines_ - damagedBefore << " damaged audit log lines in " << path);
  }
  return more;
}

bool StoreGetter::ReadFile(const FileHandle& handle, const AuditQuery& query, const AuditQueryLimiter& limiter,
                           AuditRecords* records) {
  AwaitReadFileLines(fileSystem_, handle, readBlockSize_, [&](std::string_view line) {
    AuditRecord record;
    switch (ReadLogLine(line, &record)) {
      case LogLineKind::Blank:
        return true;
      case LogLineKind::Damaged:
        ++damagedLines_;
        return true;
      case LogLineKind::Record:
        break;
    }
    // Lines are in time order within a file: the first one past the range
    // ends the file.
    if (record.timestamp >= query.to) {
      return false;
    }
    // The crawl begins with a file that may have started before the range, so its first lines can
    // be too early.
    if (record.timestamp >= query.from) {
      records->push_back(std::move(record));
    }
    return records->size() < limiter.maxCount;
  });
  // False, at the limit, ends the crawl; a line past the range ends just this file.
  return records->size() < limiter.maxCount;
}
