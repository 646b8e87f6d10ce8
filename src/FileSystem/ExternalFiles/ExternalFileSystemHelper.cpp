/*
 * Guards and carries out metadata work for external files. The two validators run their checks in
 * sequence, and the first that throws ends the call, so later checks may rely on earlier ones
 * having passed. The pointer getters and the URL replacement start from the file's stored layout
 * and refuse a base pointer of another kind. The methods share only the members set at
 * construction and change none of them.
 */
#include "FileSystem/ExternalFiles/ExternalFileSystemHelper.h"

#include <utility>
#include <variant>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "FileSystem/ExternalFiles/ExternalFilesCreator.h"
#include "FileSystem/ExternalFiles/ExternalFilesUtils.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "Metadata/FileLayoutManager.h"

namespace {

// `info` is a local result, so the pointer is moved out of it, not copied. std::get_if gives null
// when the variant holds another alternative, and `refusal` then becomes the exception's text.
template <typename Wanted>
Wanted ExtractPointer(const FileLayoutManagerBase& layouts, const FileId& file, const char* refusal) {
  MetaLayoutInfo info = layouts.GetLayoutInfo(file, kNoSnapshotId);
  auto* wanted = std::get_if<Wanted>(&info.basePointer);
  if (wanted == nullptr) {
    ORVIK_THROW(FileSystemException(refusal));
  }
  return std::move(*wanted);
}

constexpr const char* kNotHttp = "File is not an HTTP link file";

}  // namespace

// An empty clock is replaced here, so MakeNewFileMetadata can call `clock_` without testing it.
ExternalFileSystemHelper::ExternalFileSystemHelper(FileLayoutManagerBase* layouts, TupleKeyStore* store,
                                                   const ExternalFileSystemChecks* checks, ExternalFilesClock clock)
    : layouts_(layouts),
      scheduleStore_(store),
      checks_(checks),
      clock_(clock ? std::move(clock) : ExternalFilesClock(&SystemClockNow)) {}

ExternalFileSystemHelper::~ExternalFileSystemHelper() = default;

void ExternalFileSystemHelper::ValidateNewExternalFile(Config::OptionalBoolean enabled,
                                                       const boost::filesystem::path& path) const {
  ExternalFilesUtils::ValidateExternalFilesSupported();
  ExternalFilesUtils::ValidateExternalFilesEnabled(enabled);
  checks_->CheckAuditDirAccess(path);
  checks_->ExternalFilesLimitReachedCheck();
  checks_->CheckCompatibleFilename(path);
  checks_->CheckParentWritable(path);
}

// Replacing a URL adds no file and no name, so the limit, filename and parent checks of a new file
// are left out.
void ExternalFileSystemHelper::ValidateHttpFileUpdate(Config::OptionalBoolean enabled,
                                                      const boost::filesystem::path& path) const {
  ExternalFilesUtils::ValidateExternalFilesSupported();
  ExternalFilesUtils::ValidateExternalFilesEnabled(enabled);
  checks_->CheckAuditDirAccess(path);
  checks_->CheckWritable(path);
}

void ExternalFileSystemHelper::ScheduleExternalFile(const FileId& file) const {
  ExternalFilesUtils::AddScheduleEntry(*scheduleStore_, file, 0);
}

FileMetadata ExternalFileSystemHelper::MakeNewFileMetadata(uint64_t size) const {
  // Read once and used twice, since two readings could make a new file look updated after its
  // creation.
  const auto now = static_cast<uint64_t>(clock_());
  return FileMetadata{size, now, now, TieringData{1}};
}

ObjectLayout::HttpPointer ExternalFileSystemHelper::GetHttpPointer(const FileId& file) const {
  return ExtractPointer<ObjectLayout::HttpPointer>(*layouts_, file, kNotHttp);
}

ObjectLayout::SingleObjectPointer ExternalFileSystemHelper::GetSingleObjectPointer(const FileId& file) const {
  return ExtractPointer<ObjectLayout::SingleObjectPointer>(*layouts_, file,
                                                           "File is not a single-object external file");
}

void ExternalFileSystemHelper::UpdateHttpFileLayout(const FileId& file, const std::string& url,
                                                    uint64_t size) const {
  MetaLayoutInfo info = layouts_->GetLayoutInfo(file, kNoSnapshotId);
  auto* http = std::get_if<ObjectLayout::HttpPointer>(&info.basePointer);
  if (http == nullptr) {
    ORVIK_THROW(FileSystemException(kNotHttp));
  }
  // With 1000 bytes stored and 1200 served, this throws before anything is written.
  if (size != info.externalMetadata.value) {
    ORVIK_THROW(HttpLinkFileSizeMismatchException(SizeMismatchMessage(size, info.externalMetadata.value)));
  }
  // `http` points into `info.basePointer`, so this edits the local variant that SetBasePointer
  // stores below.
  http->url = url;
  // The external metadata stays as it is: only the base pointer's record
  // is written.
  layouts_->SetBasePointer(file, info.basePointer);
}
