// The door through which callers outside the actor system (the local REST
// handler of external files) reach the four operations on external files:
// each call is authorised with the credentials that come with it before it
// is handed to the file system, and reports no operation afterwards.
//
// Threads: no mutable state, so several threads may call at once; each call
// blocks its thread on the authorizer and on the file system until they
// answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "ConfigManager/Client/EntryPointAuthorization.h"
#include "FileSystem/ExternalFiles/ExternalFilesCreator.h"
#include "FileSystem/Locking/FileLockingRecords.h"

/// The file system's operations on external files (its facade and its
/// actor serve them).
class ExternalFiles {
 public:
  virtual ~ExternalFiles() = default;

  virtual FileHandle CreateSingleObjectFile(const boost::filesystem::path& path, const std::string& dataStoreName,
                                            const std::string& objectId,
                                            const std::optional<SingleObjectFileMetadata>& metadata) = 0;
  virtual ExternalFileInfo GetExternalFileInfo(const boost::filesystem::path& path) = 0;
  virtual FileHandle CreateHttpFile(const boost::filesystem::path& path, const std::string& url,
                                    std::optional<uint64_t> size) = 0;
  virtual void UpdateHttpFileUrl(const boost::filesystem::path& path, const std::string& url,
                                 std::optional<uint64_t> size) = 0;
};

class ExternalFilesEntryPoint {
 public:
  /// `files` is not owned and outlives the entry point.
  ExternalFilesEntryPoint(ExternalFiles* files, std::shared_ptr<const Auth::EntryPointAuthorizer> authorizer);

  ExternalFileInfo GetExternalFileInfo(const AuthorizationParams& credentials,
                                       const boost::filesystem::path& path) const;
  FileHandle CreateSingleObjectFile(const AuthorizationParams& credentials, const boost::filesystem::path& path,
                                    const std::string& dataStoreName, const std::string& objectId,
                                    const std::optional<SingleObjectFileMetadata>& metadata) const;
  /// Never with a size: the file system fetches it, which takes an
  /// administrator and object-store access.
  FileHandle CreateHttpFile(const AuthorizationParams& credentials, const boost::filesystem::path& path,
                            const std::string& url) const;
  void UpdateHttpFileUrl(const AuthorizationParams& credentials, const boost::filesystem::path& path,
                         const std::string& url) const;

 private:
  template <typename Work>
  auto AuthorizedRun(const AuthorizationParams& credentials, Work&& work) const;

  ExternalFiles* files_;
  std::shared_ptr<const Auth::EntryPointAuthorizer> authorizer_;
};
