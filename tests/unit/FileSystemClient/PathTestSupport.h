// A kelsum for the path tests, made of the real parts: the metadata tests'
// kelsum (the client's metadata store on LMDB, its stored procedures, a
// file-system manager over a share of the root, the administrator who builds
// the tree) and, over the same store, the manager of a user who holds only
// the shares a test hands out: each with its own crypto context, as two
// clients of one kelsum would have.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Crypto/AESCrypto.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Client/PathManager.h"
#include "Metadata/FileSystemManager.h"
#include "unit/Metadata/FsManagerFixture.h"

namespace PathTest {

/// A second client's manager of the kelsum: same store, its own shares.
class UserManager {
 public:
  UserManager(FsManagerTest::ManagedKelsum& kelsum, const ShareAccessList& shares)
      : context_(shares, std::make_unique<AESCrypto>(), 64, KelsumVersion::V11),
        procedures_(kelsum.Store()),
        attributes_(context_, streams_, KelsumVersion::V11) {
    context_.SetRawFileSystemManager(&kelsum.Kelsum().Raw());
    FileSystemManagerParams params;
    params.keyStore = &kelsum.Store();
    params.procedureStore = &procedures_;
    params.nodeId = kelsum.Kelsum().Store().Node() + 1;
    params.cryptoContext = &context_;
    params.nodeHelper = &kelsum.Helper();
    params.attributes = &attributes_;
    manager_ = std::make_unique<FileSystemManager>(std::move(params));
    manager_->Start(nullptr);
  }
  ~UserManager() { manager_->Stop(); }
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  FileSystemManager& Manager() { return *manager_; }

 private:
  FsCryptoContext context_;
  FsManagerTest::StoreProcedures procedures_;
  NullDataStreamReader streams_;
  FileAttributeKvHelperWrapper attributes_;
  std::unique_ptr<FileSystemManager> manager_;
};

class PathFixture : public ::testing::Test {
 protected:
  EntryKey Dir(const EntryKey& parent, const std::string& name) {
    return Make(FsEntry::Type::Dir, parent, name, std::nullopt);
  }
  EntryKey File(const EntryKey& parent, const std::string& name) {
    return Make(FsEntry::Type::File, parent, name, std::nullopt);
  }
  EntryKey Link(const EntryKey& parent, const std::string& name, const std::string& target) {
    return Make(FsEntry::Type::Link, parent, name, target);
  }
  static EntryKey Root() {
    EntryKey root;
    root.fileId = FileId::Root();
    root.linkId = LinkId(FileId::Root());
    root.type = FsEntry::Type::Dir;
    return root;
  }

  /// The share of a directory as access management hands it to its user.
  ShareAccess ShareOf(const EntryKey& dir, const std::string& displayName,
                      Permissions permissions = Permissions{1, 2}) {
    ShareAccess share;
    share.rootId = FileId(dir.linkId);
    share.name = displayName;
    share.principals.push_back({{1}, permissions});
    share.access.fwdKey = kelsum_.Context().GetFwdCryptoKey(dir.linkId);
    share.access.bwdKey = kelsum_.Context().GetBwdCryptoKey(dir.linkId, {});
    share.access.permissions = permissions;
    return share;
  }
  ShareAccess RootShare() { return kelsum_.Kelsum().RootShare(); }

  /// The administrator's path manager over a share of the root.
  PathManager& Admin() {
    if (!admin_) {
      PathManagerParams params;
      params.manager = &kelsum_.Manager();
      params.shares = {RootShare()};
      admin_ = std::make_unique<PathManager>(params);
    }
    return *admin_;
  }

  /// A user's manager and path manager over the given shares.
  PathManager& User(const ShareAccessList& shares) {
    user_.reset();
    userManager_ = std::make_unique<UserManager>(kelsum_, shares);
    PathManagerParams params;
    params.manager = &userManager_->Manager();
    params.shares = shares;
    user_ = std::make_unique<PathManager>(params);
    return *user_;
  }

  /// The metadata manager of the last User().
  FileSystemManager& UserMetadata() { return userManager_->Manager(); }

  /// The names a visit reports, in order.
  static std::vector<std::string> ChildNames(PathManagerBase& paths, const PathManagerBase::Path& path,
                                             bool recursive = false) {
    std::vector<std::string> names;
    paths.VisitChildren(path, recursive, [&](FsEntry* entry) { names.push_back(entry->name); });
    return names;
  }

  FsManagerTest::ManagedKelsum kelsum_;

 private:
  EntryKey Make(FsEntry::Type type, const EntryKey& parent, const std::string& name,
                const std::optional<std::string>& target) {
    CreateEntryParams params;
    params.type = type;
    params.parent = FileId(parent.linkId);
    params.name = name;
    params.linkTarget = target;
    return kelsum_.Manager().Create(params);
  }

  std::unique_ptr<PathManager> admin_;
  std::unique_ptr<UserManager> userManager_;
  std::unique_ptr<PathManager> user_;
};

}  // namespace PathTest
