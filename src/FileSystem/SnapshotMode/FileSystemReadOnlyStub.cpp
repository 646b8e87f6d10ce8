/*
 * Answers the file system's changing operations with one shared refusal. Every override below ends
 * in RaiseReadOnlyError, so the exception type and its text are settled in a single place and
 * cannot differ between operations. Control goes no further than that throw: the base actor's
 * version is not called. An operation without an override here runs the base actor's code, so a
 * new changing operation goes through until it gets its own refusal.
 */
#include "FileSystem/SnapshotMode/FileSystemReadOnlyStub.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

FileSystemReadOnlyStub::~FileSystemReadOnlyStub() = default;

// The [[noreturn]] on the declaration lets overrides with a result type, such as Append, end
// without a return statement. The promise must hold on every path: returning from here would be
// undefined behaviour.
void FileSystemReadOnlyStub::RaiseReadOnlyError() { ORVIK_THROW(FileReadOnlyException("The file is read-only.")); }

FileHandle FileSystemReadOnlyStub::Create(const Path&, const LockingOptions&) { RaiseReadOnlyError(); }
void FileSystemReadOnlyStub::Write(const FileContext&, MemRange, uint64_t) { RaiseReadOnlyError(); }

uint64_t FileSystemReadOnlyStub::Append(const FileContext&, MemRange) { RaiseReadOnlyError(); }
FileHandle FileSystemReadOnlyStub::CreateLink(const Path&, const Path&) { RaiseReadOnlyError(); }
void FileSystemReadOnlyStub::SetEndOfFile(const Path&, uint64_t) { RaiseReadOnlyError(); }
void FileSystemReadOnlyStub::SetEndOfFileById(const FileContext&, uint64_t) { RaiseReadOnlyError(); }
DeleteOutcome FileSystemReadOnlyStub::Delete(const Path&) { RaiseReadOnlyError(); }
// The check is refused like the deletion itself, so a caller that validates first fails here and
// does not get as far as Delete.
void FileSystemReadOnlyStub::ValidateDelete(const Path&, const FileId&) { RaiseReadOnlyError(); }
MoveOutcome FileSystemReadOnlyStub::Move(const Path&, const Path&, bool) { RaiseReadOnlyError(); }
FileHandle FileSystemReadOnlyStub::CreateDir(const Path&) { RaiseReadOnlyError(); }
DeleteOutcome FileSystemReadOnlyStub::DeleteDir(const Path&) { RaiseReadOnlyError(); }

DeleteOutcome FileSystemReadOnlyStub::DeleteTree(const Path&) { RaiseReadOnlyError(); }
SetAttrResult FileSystemReadOnlyStub::SetAttribute(const Path&, const SetAttrParams&, const MemRange&) {
  RaiseReadOnlyError();
}
void FileSystemReadOnlyStub::ValidateRemoveAttribute(const Path&) { RaiseReadOnlyError(); }
RemoveAttrOutcome FileSystemReadOnlyStub::RemoveAttribute(const Path&, std::string) { RaiseReadOnlyError(); }
// Refused even when nothing has been written, so callers that flush as a matter of routine must
// expect the exception.
void FileSystemReadOnlyStub::FlushAll() { RaiseReadOnlyError(); }
void FileSystemReadOnlyStub::Flush(const FileHandle&) { RaiseReadOnlyError(); }
PinningOutcome FileSystemReadOnlyStub::Pin(const Path&) { RaiseReadOnlyError(); }
PinningOutcome FileSystemReadOnlyStub::Unpin(const Path&) { RaiseReadOnlyError(); }
// The token is not consulted: a request already withdrawn gets the same error as a live one.
void FileSystemReadOnlyStub::SyncAll(const std::stop_token& /*withdrawal*/) { RaiseReadOnlyError(); }
void FileSystemReadOnlyStub::Sync(const std::vector<FileId>&) { RaiseReadOnlyError(); }
void FileSystemReadOnlyStub::SetUpdateTime(const Path&, uint64_t) { RaiseReadOnlyError(); }
void FileSystemReadOnlyStub::SetUpdateTimeById(const FileContext&, uint64_t) { RaiseReadOnlyError(); }
void FileSystemReadOnlyStub::SetUnixOwner(const Path&, const UnixPermissions::Owner&) { RaiseReadOnlyError(); }
void FileSystemReadOnlyStub::SetUnixMode(const Path&, uint32_t) { RaiseReadOnlyError(); }
void FileSystemReadOnlyStub::SetUnixModeById(const FileId&, uint32_t) { RaiseReadOnlyError(); }

void FileSystemReadOnlyStub::PurgeSubtree(const Path&) { RaiseReadOnlyError(); }
void FileSystemReadOnlyStub::PurgeSubtreeById(const FileId&, const FileId&) { RaiseReadOnlyError(); }

void FileSystemReadOnlyStub::SyncFiles(const std::vector<FileId>&) { RaiseReadOnlyError(); }

FileHandle FileSystemReadOnlyStub::CreateEntryFromMetaTemplate(const Path&, const FileMetadataTemplate&) {
  RaiseReadOnlyError();
}
FileHandle FileSystemReadOnlyStub::CreateSingleObjectFile(const Path&, const std::string&, const std::string&,
                                                          const std::optional<SingleObjectFileMetadata>&) {
  RaiseReadOnlyError();
}
FileHandle FileSystemReadOnlyStub::CreateHttpFile(const Path&, const std::string&, std::optional<uint64_t>) {
  RaiseReadOnlyError();
}
void FileSystemReadOnlyStub::UpdateHttpFileUrl(const Path&, const std::string&, std::optional<uint64_t>) {
  RaiseReadOnlyError();
}

// The batch comes in by value, so this call's reference goes away with the exception; a caller
// that kept its own still holds the filled batch.
void FileSystemReadOnlyStub::Commit(std::shared_ptr<TupleWriteBatch>) { RaiseReadOnlyError(); }
