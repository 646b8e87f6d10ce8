/*
 * Writes a link from the entry a path leads to, and finds an entry again from the separate pieces
 * of such a link, first by id and then by parent and name. The two directions depend on each
 * other: both must use the ids of the entries' links, and the finder needs the key the name was
 * sealed under. The finder gets its pieces already taken apart and reaches entries through the two
 * callbacks it was given.
 */
#include "FileSystem/Client/Helpers/DirectLinkGenerator.h"

#include <ostream>
#include <sstream>
#include <utility>

#include "Common/Buffers/MemRange.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/AESCrypto.h"
#include "FileSystem/Client/Helpers/DirectLinkName.h"
#include "FileSystem/Client/PathManagerBase.h"
#include "FileSystem/Client/PathResolver.h"
#include "Common/FileSystem/NameForm.h"
#include "Platform/Base64.h"

DirectLinkGenerator::DirectLinkGenerator(std::string workspaceId, std::string kelsumId, SecureString key,
                                         PathManagerBase& paths)
    : workspaceId_(std::move(workspaceId)),
      kelsumId_(std::move(kelsumId)),
      key_(std::move(key)),
      crypto_(std::make_unique<AESCrypto>()),
      paths_(&paths) {}

// Defined here, like the finder's, because the header only declares AESCryptoBase, and destroying
// the unique_ptr needs the complete type.
DirectLinkGenerator::~DirectLinkGenerator() = default;
DirectLinkGenerator::DirectLinkGenerator(DirectLinkGenerator&&) noexcept = default;

std::string DirectLinkGenerator::Create(const std::string& base, const boost::filesystem::path& path,
                                        int32_t version) {
  std::ostringstream link;
  link << base;
  // The bases "host" and "host/" both lead to "host/l/1/", an empty base to "l/1/".
  if (!base.empty() && base.back() != '/') {
    link << '/';
  }
  link << "l/" << version << '/';
  // Tested before the path is looked up, so a wrong version is reported even when nothing is at
  // the path. The text begun above is discarded with the stream.
  if (version != 1) {
    ORVIK_THROW(InvalidArgumentException("Requested Unsupported direct link version: " + std::to_string(version)));
  }
  CreateVersion1(path, link);
  return link.str();
}

void DirectLinkGenerator::CreateVersion1(const boost::filesystem::path& path, std::ostream& out) {
  // Since a link at the end is followed, the ids and the name below are those of its target.
  const FsEntry entry = paths_->GetEntry(path, kQueryPathFollowLink);
  if (entry.isRoot || entry.fileId.IsRoot()) {
    ORVIK_THROW(InvalidArgumentException("Cannot generate direct link for root entry."), path);
  }
  // The ids the path side names entries by (those of their links), so that
  // the finder's lookup by id answers to them.
  const FileId id(entry.linkId);
  const FileId parent = paths_->GetVisibleParentId(id);
  const std::string tail = SealDirectLinkName(*crypto_, key_, entry.name);
  std::ostringstream head;
  head << workspaceId_ << '/' << kelsumId_ << '/' << parent << '/' << id;
  const std::string headText = head.str();
  // The URL alphabet of Base64 has no "/", so the slashes between the ids vanish in the encoding
  // and the one written here clearly parts head from tail.
  out << Base64UrlEncode(MemRange(headText.data(), headText.size())) << '/' << tail;
}

FsEntryFinder::FsEntryFinder(SecureString key, EntryById byId, EntryByPath byPath, PathManagerBase& paths)
    : key_(std::move(key)),
      byId_(std::move(byId)),
      byPath_(std::move(byPath)),
      crypto_(std::make_unique<AESCrypto>()),
      paths_(&paths) {}

FsEntryFinder::~FsEntryFinder() = default;
FsEntryFinder::FsEntryFinder(FsEntryFinder&&) noexcept = default;

FsEntry FsEntryFinder::Find(const GetEntryHintParams& params) {
  try {
    // While the id answers, parent and name are not looked at, so an outdated name in the link
    // does no harm.
    return byId_(params.entryId);
  } catch (const InvalidPathException&) {
    // The id is gone: the entry may have been replaced under its name.
  }
  // Only the value 1 means a sealed name; with any other value the name is taken as it stands.
  const std::string name = params.nameEncrypted == 1 ? OpenDirectLinkName(*crypto_, key_, params.name) : params.name;
  // The name of one entry, in the form paths carry it: "sub/b" or ".." would
  // lead the path to an entry elsewhere.
  if (!NameForm::NameOf(name).has_value()) {
    // Also catches many names opened under a wrong key, which come out as arbitrary bytes without
    // an error.
    ORVIK_THROW(InvalidPathException("The path is invalid."), params.parentId);
  }
  // The parent's path is asked for now, so the name is sought where that directory currently is.
  return byPath_(paths_->GetEntryFullPath(params.parentId) / name);
}

std::unique_ptr<DirectLinkGenerator> DirectLinkHelper::CreateGenerator(const SecureString& key,
                                                                       const Auth::LoginEnvironmentData& login,
                                                                       PathManagerBase& paths) {
  return std::make_unique<DirectLinkGenerator>(login.workspaceId, login.kelsumId, key, paths);
}

std::unique_ptr<FsEntryFinder> DirectLinkHelper::CreateFsEntryFinder(const SecureString& key,
                                                                     FsEntryFinder::EntryById byId,
                                                                     FsEntryFinder::EntryByPath byPath,
                                                                     PathManagerBase& paths) {
  return std::make_unique<FsEntryFinder>(key, std::move(byId), std::move(byPath), paths);
}
