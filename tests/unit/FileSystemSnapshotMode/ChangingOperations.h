// Every operation that would change a kelsum, of every interface the
// file-system actors serve, as one table: the call (made over the actor's
// messages, as the kelsum client's threads make it) and the error each of
// the two actors without write access answers it with. The same table runs
// on the read-only actor and on the snapshot-mode actor; a view of the
// kelsum taken before and after shows that nothing changed.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Common/Exceptions.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Interface/FileSystem.h"
#include "Metadata/FileSystemManagerBase.h"
#include "Platform/Unix/FsPlatformHelperBase.h"

namespace refusal_test {

using Path = boost::filesystem::path;

/// The error a row expects.
enum class Refusal {
  kNone,       // the actor has no such refusal (the row is not run on it)
  kReadOnly,   // FileReadOnlyException "The file is read-only."
  kCreate,     // CannotCreateEntryException "Cannot create an item in snapshot mode."
  kPinning,    // NotImplementedException "Pinning is not supported in snapshot mode."
  kNotServed,  // NotImplementedException "This operation is not implemented." (interface not served)
};

/// What the rows act on: existing entries of the kelsum and a handle of a
/// file opened for reading through the actor under test.
struct Targets {
  Path dir;       // a directory with a file in it
  Path file;      // that file
  Path other;     // a second file, at the root
  FileId fileId;  // the file's id
  FileId dirId;   // the directory's id
  FileHandle readHandle;
};

// One operation with its expected answer on each actor. The runner picks the column of the actor
// under test and leaves the row out where that column is kNone, since RefusedAs has no outcome
// that accepts kNone.
struct Row {
  std::string name;
  // The refusal leaves the call as an exception, which RefusedAs catches; a call that returns
  // normally counts as a change that was let through.
  std::function<void(const ActorRef& fs, const Targets& t)> call;
  Refusal readOnly;
  Refusal snapshotMode;
};

// Takes the three ids that the rows working on an open file pass instead of a path. The handle was
// opened for reading, so these rows show that holding a valid handle does not get around the
// refusal.
inline FileContext ContextOf(const FileHandle& handle) {
  return FileContext{handle.linkId, handle.fileId, handle.snapshotId};
}

// The string is a function static, so it lives until the program ends and the pointer BytesRange
// takes from it stays valid after a row's lambda has returned. A local string would leave that
// pointer dangling.
inline const std::string& Bytes() {
  static const std::string bytes = "changed bytes";
  return bytes;
}

// Covers the 13 characters of the text without the terminating zero.
inline MemRange BytesRange() { return MemRange(Bytes().data(), Bytes().size()); }

/// Every changing operation, interface by interface.
inline std::vector<Row> ChangingOperations() {
  using R = Refusal;
  // The rows that use these options capture them by value, because the returned table outlives
  // this function; a capture by reference would dangle as soon as it returns.
  const FileSystem::LockingOptions none;
  return {
      // ---- FileSystem
      {"Create",
       [=](const ActorRef& fs, const Targets&) { CallExternal(0, fs, &FileSystem::Create, Path("/new.txt"), none); },
       R::kReadOnly, R::kCreate},
      {"Open to write",
       [=](const ActorRef& fs, const Targets& t) {
         // The file exists and the create flag, the last argument, is false, so write access is
         // the only ground for refusing.
         CallExternal(0, fs, &FileSystem::Open, t.file, DesiredAccess::Type{DesiredAccess::kWrite}, none, false);
       },
       R::kReadOnly, R::kNone},
      {"Open to read and write",
       [=](const ActorRef& fs, const Targets& t) {
         // Asking to read as well must not soften the refusal of the write access.
         CallExternal(0, fs, &FileSystem::Open, t.file, DesiredAccess::Type{3}, none, false);
       },
       R::kReadOnly, R::kNone},
      {"Open to create",
       [=](const ActorRef& fs, const Targets& t) {
         // The reverse of the rows above: access is read only and the file exists, but the create
         // flag is true. The flag alone is enough for both actors to refuse, and the snapshot-mode
         // actor answers as it does for Create.
         CallExternal(0, fs, &FileSystem::Open, t.file, DesiredAccess::Type{DesiredAccess::kRead}, none, true);
       },
       R::kReadOnly, R::kCreate},
      {"Open a missing file to write",
       [=](const ActorRef& fs, const Targets&) {
         // The refusal has to win over the missing path. An error about the path would end in one
         // of the failing branches of RefusedAs.
         CallExternal(0, fs, &FileSystem::Open, Path("/missing.txt"), DesiredAccess::Type{DesiredAccess::kWrite},
                      none, false);
       },
       R::kReadOnly, R::kNone},
      {"Write",
       [](const ActorRef& fs, const Targets& t) {
         CallExternal(0, fs, &FileSystem::Write, ContextOf(t.readHandle), BytesRange(), uint64_t{0});
       },
       R::kReadOnly, R::kReadOnly},
      {"Append",
       [](const ActorRef& fs, const Targets& t) {
         CallExternal(0, fs, &FileSystem::Append, ContextOf(t.readHandle), BytesRange());
       },
       R::kReadOnly, R::kReadOnly},
      {"CreateLink",
       [](const ActorRef& fs, const Targets& t) {
         // The target exists and only /link would be new, so the snapshot-mode actor refuses this
         // as a creation, not as a write to the file.
         CallExternal(0, fs, &FileSystem::CreateLink, Path("/link"), t.file);
       },
       R::kReadOnly, R::kCreate},
      {"SetEndOfFile",
       [](const ActorRef& fs, const Targets& t) {
         CallExternal(0, fs, &FileSystem::SetEndOfFile, t.file, uint64_t{1});
       },
       R::kReadOnly, R::kReadOnly},
      {"SetEndOfFileById",
       [](const ActorRef& fs, const Targets& t) {
         CallExternal(0, fs, &FileSystem::SetEndOfFileById, ContextOf(t.readHandle), uint64_t{1});
       },
       R::kReadOnly, R::kReadOnly},
      {"Delete", [](const ActorRef& fs, const Targets& t) { CallExternal(0, fs, &FileSystem::Delete, t.other); },
       R::kReadOnly, R::kReadOnly},
      {"ValidateDelete",
       [](const ActorRef& fs, const Targets& t) {
         // The check made ahead of a deletion must give the same answer as Delete itself, on both
         // actors.
         CallExternal(0, fs, &FileSystem::ValidateDelete, t.file, t.fileId);
       },
       R::kReadOnly, R::kReadOnly},
      {"Move",
       [](const ActorRef& fs, const Targets& t) {
         // The snapshot-mode actor treats a move as creating its destination, so it answers
         // kCreate here, while Delete on this same file gives kReadOnly.
         CallExternal(0, fs, &FileSystem::Move, t.other, Path("/moved.txt"), false);
       },
       R::kReadOnly, R::kCreate},
      {"CreateDir",
       [](const ActorRef& fs, const Targets&) { CallExternal(0, fs, &FileSystem::CreateDir, Path("/newdir")); },
       R::kReadOnly, R::kCreate},
      {"DeleteDir", [](const ActorRef& fs, const Targets& t) { CallExternal(0, fs, &FileSystem::DeleteDir, t.dir); },
       R::kReadOnly, R::kReadOnly},
      {"SetAttribute",
       [](const ActorRef& fs, const Targets& t) {
         CallExternal(0, fs, &FileSystem::SetAttribute, t.file, SetAttrParams{"user.tag", 0, 0, 0}, BytesRange());
       },
       R::kReadOnly, R::kReadOnly},
      {"ValidateRemoveAttribute",
       [](const ActorRef& fs, const Targets& t) {
         CallExternal(0, fs, &FileSystem::ValidateRemoveAttribute, t.file);
       },
       R::kReadOnly, R::kReadOnly},
      {"RemoveAttribute",
       [](const ActorRef& fs, const Targets& t) {
         CallExternal(0, fs, &FileSystem::RemoveAttribute, t.file, std::string("user.kept"));
       },
       R::kReadOnly, R::kReadOnly},
      {"FlushAll", [](const ActorRef& fs, const Targets&) { CallExternal(0, fs, &FileSystem::FlushAll); },
       R::kReadOnly, R::kNone},
      {"Flush", [](const ActorRef& fs, const Targets& t) { CallExternal(0, fs, &FileSystem::Flush, t.readHandle); },
       R::kReadOnly, R::kNone},
      {"Pin", [](const ActorRef& fs, const Targets& t) { CallExternal(0, fs, &FileSystem::Pin, t.file); },
       R::kReadOnly, R::kPinning},
      {"Unpin", [](const ActorRef& fs, const Targets& t) { CallExternal(0, fs, &FileSystem::Unpin, t.file); },
       R::kReadOnly, R::kPinning},
      {"SyncAll",
       [](const ActorRef& fs, const Targets&) { CallExternal(0, fs, &FileSystem::SyncAll, std::stop_token()); },
       R::kReadOnly, R::kNone},
      {"Sync",
       [](const ActorRef& fs, const Targets& t) {
         CallExternal(0, fs, &FileSystem::Sync, std::vector<FileId>{t.fileId});
       },
       R::kReadOnly, R::kNone},
      {"SyncFolder direction 0",
       [](const ActorRef& fs, const Targets& t) {
         // Together with the next row this shows that the read-only actor refuses whichever of the
         // two directions is asked for.
         CallExternal(0, fs, &FileSystem::SyncFolder, t.dirId, FileSystem::SyncDirection::Download);
       },
       R::kReadOnly, R::kNone},
      {"SyncFolder direction 2",
       [](const ActorRef& fs, const Targets& t) {
         CallExternal(0, fs, &FileSystem::SyncFolder, t.dirId, FileSystem::SyncDirection::Both);
       },
       R::kReadOnly, R::kNone},
      {"SetUpdateTime",
       [](const ActorRef& fs, const Targets& t) {
         CallExternal(0, fs, &FileSystem::SetUpdateTime, t.file, uint64_t{1234567});
       },
       R::kReadOnly, R::kReadOnly},
      {"SetUpdateTimeById",
       [](const ActorRef& fs, const Targets& t) {
         CallExternal(0, fs, &FileSystem::SetUpdateTimeById, ContextOf(t.readHandle), uint64_t{1234567});
       },
       R::kReadOnly, R::kReadOnly},
      {"SetUnixOwner",
       [](const ActorRef& fs, const Targets& t) {
         // Ids the test file is unlikely to have already, so a change that slipped through would
         // show when the kelsum is compared before and after.
         CallExternal(0, fs, &FileSystem::SetUnixOwner, t.file, UnixPermissions::Owner{4242, 4343});
       },
       R::kReadOnly, R::kReadOnly},
      {"SetUnixMode",
       [](const ActorRef& fs, const Targets& t) {
         // The leading zero makes this octal: 0100000 marks a regular file and 0600 gives its
         // owner read and write. Without that zero it would be a decimal number with quite
         // different bits.
         CallExternal(0, fs, &FileSystem::SetUnixMode, t.file, uint32_t{0100600});
       },
       R::kReadOnly, R::kReadOnly},
      {"SetUnixModeById",
       [](const ActorRef& fs, const Targets& t) {
         // Takes the bare file id, unlike SetEndOfFileById and SetUpdateTimeById, which take the
         // context made from the handle.
         CallExternal(0, fs, &FileSystem::SetUnixModeById, t.fileId, uint32_t{0100600});
       },
       R::kReadOnly, R::kReadOnly},
      // ---- FileSystemControl
      {"PurgeSubtree",
       [](const ActorRef& fs, const Targets& t) { CallExternal(0, fs, &FileSystemControl::PurgeSubtree, t.dir); },
       R::kReadOnly, R::kReadOnly},
      {"PurgeSubtreeById",
       [](const ActorRef& fs, const Targets& t) {
         CallExternal(0, fs, &FileSystemControl::PurgeSubtreeById, t.dirId, FileId::Root());
       },
       R::kReadOnly, R::kReadOnly},
      // ---- FileSystemInternal
      {"FileSystemInternal SyncAll",
       [](const ActorRef& fs, const Targets&) { CallExternal(0, fs, &FileSystemInternal::SyncAll); }, R::kReadOnly,
       R::kNone},
      {"SyncFiles",
       [](const ActorRef& fs, const Targets& t) {
         // The same file as in the Sync row, reached through another interface, which has to
         // refuse on its own account.
         CallExternal(0, fs, &FileSystemInternal::SyncFiles, std::vector<FileId>{t.fileId});
       },
       R::kReadOnly, R::kNone},
      // ---- ExternalFiles
      {"CreateSingleObjectFile",
       [](const ActorRef& fs, const Targets&) {
         // From here on the two actors differ in kind: the read-only one serves the interface and
         // refuses the change, while the snapshot-mode one does not serve it and gives the general
         // answer for that.
         CallExternal(0, fs, &ExternalFiles::CreateSingleObjectFile, Path("/object.bin"), std::string("store"),
                      std::string("object"), std::optional<SingleObjectFileMetadata>());
       },
       R::kReadOnly, R::kNotServed},
      {"CreateHttpFile",
       [](const ActorRef& fs, const Targets&) {
         // Nothing has to listen at this address, as the call is expected to be refused.
         CallExternal(0, fs, &ExternalFiles::CreateHttpFile, Path("/web.bin"), std::string("https://127.0.0.1/x"),
                      std::optional<uint64_t>(5));
       },
       R::kReadOnly, R::kNotServed},
      {"UpdateHttpFileUrl",
       [](const ActorRef& fs, const Targets& t) {
         CallExternal(0, fs, &ExternalFiles::UpdateHttpFileUrl, t.file, std::string("https://127.0.0.1/y"),
                      std::optional<uint64_t>(5));
       },
       R::kReadOnly, R::kNotServed},
      // ---- EntryCreatorFromMetaTemplate
      {"CreateEntryFromMetaTemplate",
       [](const ActorRef& fs, const Targets&) {
         // The path is given twice, in the template and as an argument, and both name the same new
         // file, so the two cannot disagree.
         FileMetadataTemplate entryTemplate;
         entryTemplate.type = FsEntry::Type::File;
         entryTemplate.path = "/templated.txt";
         CallExternal(0, fs, &EntryCreatorFromMetaTemplate::CreateEntryFromMetaTemplate, Path("/templated.txt"),
                      entryTemplate);
       },
       R::kReadOnly, R::kNotServed},
  };
}

/// Runs the call and checks the refusal's class and text; true when it
/// was refused so.
inline ::testing::AssertionResult RefusedAs(Refusal refusal, const std::function<void()>& call) {
  // Handlers are tried in order, so the three known classes come before std::exception. A branch
  // succeeds only if class, text and expected refusal all agree. None accepts kNone, so passing it
  // fails whatever the call does.
  try {
    call();
  } catch (const FileReadOnlyException& e) {
    // Wrapping the message in std::string makes == compare the text, even if the function returns
    // a plain character pointer.
    if (refusal == Refusal::kReadOnly && std::string(GetOriginalExceptionMessage(e)) == "The file is read-only.") {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "FileReadOnlyException " << GetOriginalExceptionMessage(e);
  } catch (const CannotCreateEntryException& e) {
    // The right text is not enough: if Move on the read-only actor gave this error, the row's
    // kReadOnly would not match and the check would fail with the message below.
    if (refusal == Refusal::kCreate &&
        std::string(GetOriginalExceptionMessage(e)) == "Cannot create an item in snapshot mode.") {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "CannotCreateEntryException " << GetOriginalExceptionMessage(e);
  } catch (const NotImplementedException& e) {
    const std::string text = GetOriginalExceptionMessage(e);
    // Two refusals share this class and only the text tells them apart. Pin in snapshot mode
    // answered with "This operation is not implemented." therefore fails, although the class is
    // right.
    if ((refusal == Refusal::kPinning && text == "Pinning is not supported in snapshot mode.") ||
        (refusal == Refusal::kNotServed && text == "This operation is not implemented.")) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "NotImplementedException " << text;
  } catch (const std::exception& e) {
    // As e is a reference, typeid names the class actually thrown, which tells a wrong error such
    // as a failed lookup from a wrong refusal. The name is in the compiler's own form.
    return ::testing::AssertionFailure() << typeid(e).name() << ": " << GetOriginalExceptionMessage(e);
  }
  // Reached only when the call returned, since every handler above returns a result of its own.
  return ::testing::AssertionFailure() << "nothing thrown";
}

}  // namespace refusal_test
