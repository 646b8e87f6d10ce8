// Direct links: a text address of one file or directory of a kelsum, for
// instance to open it in the kelsum's web application, and the way back from
// such a link to the entry, also after the entry was replaced (a new id under
// the same name in the same directory).
//
// Version 1 of a link: the base address, "/" unless the base is empty or
// ends with one, "l/1/", the head, "/", the tail. The head is the Base64 (URL
// alphabet, no padding) of "<workspace id>/<kelsum id>/<parent id>/<entry
// id>" with the ids in their counter:node text; the tail is the entry's name
// sealed under the user's key (DirectLinkName.h), the only secret piece.
//
// Generator and finder belong to the file-system actor and run on its turns
// only; each owns its cipher.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "FileSystem/Auth/Interface/IdService.h"
#include "FileSystem/Interface/FsEntry.h"
#include "FileSystem/Interface/GetEntryHintParams.h"
#include "Platform/SecureString.h"

class AESCryptoBase;
class PathManagerBase;

class DirectLinkGenerator {
 public:
  /// `key` is the user's 32-byte key; `paths` is not owned and outlives the
  /// generator.
  DirectLinkGenerator(std::string workspaceId, std::string kelsumId, SecureString key, PathManagerBase& paths);
  ~DirectLinkGenerator();
  DirectLinkGenerator(DirectLinkGenerator&&) noexcept;
  DirectLinkGenerator& operator=(DirectLinkGenerator&&) = delete;

  /// The link of the entry at `path` (a link at its end is followed).
  /// InvalidArgumentException "Requested Unsupported direct link version: <n>"
  /// for any version but 1; "Cannot generate direct link for root entry."
  /// for the root; the path manager's InvalidPathException when nothing is
  /// at the path.
  std::string Create(const std::string& base, const boost::filesystem::path& path, int32_t version);
  /// Appends the head, "/" and the tail of a version 1 link.
  void CreateVersion1(const boost::filesystem::path& path, std::ostream& out);

 private:
  std::string workspaceId_;
  std::string kelsumId_;
  SecureString key_;
  std::unique_ptr<AESCryptoBase> crypto_;
  PathManagerBase* paths_;  // not owned
};

class FsEntryFinder {
 public:
  using EntryById = std::function<FsEntry(const FileId& id)>;
  using EntryByPath = std::function<FsEntry(const boost::filesystem::path& path)>;

  /// `paths` is not owned and outlives the finder.
  FsEntryFinder(SecureString key, EntryById byId, EntryByPath byPath, PathManagerBase& paths);
  ~FsEntryFinder();
  FsEntryFinder(FsEntryFinder&&) noexcept;
  FsEntryFinder& operator=(FsEntryFinder&&) = delete;

  /// The entry of `entryId` while it lives; once that id is gone (the id
  /// lookup raises InvalidPathException) the entry of the name in the
  /// directory of `parentId`. Every other failure of the id lookup passes
  /// through; an unknown parent raises InvalidKeyException, a name nothing
  /// answers to the path lookup's error, and a name that is no one path
  /// component (NameForm::NameOf) InvalidPathException.
  FsEntry Find(const GetEntryHintParams& params);

 private:
  SecureString key_;
  EntryById byId_;
  EntryByPath byPath_;
  std::unique_ptr<AESCryptoBase> crypto_;
  PathManagerBase* paths_;  // not owned
};

class DirectLinkHelper {
 public:
  /// With the workspace and kelsum ids of the login.
  static std::unique_ptr<DirectLinkGenerator> CreateGenerator(const SecureString& key,
                                                              const Auth::LoginEnvironmentData& login,
                                                              PathManagerBase& paths);
  static std::unique_ptr<FsEntryFinder> CreateFsEntryFinder(const SecureString& key, FsEntryFinder::EntryById byId,
                                                            FsEntryFinder::EntryByPath byPath,
                                                            PathManagerBase& paths);
};
