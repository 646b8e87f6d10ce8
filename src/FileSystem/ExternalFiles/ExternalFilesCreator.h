// The part of creating and describing external files that needs an
// administrator, a data store or the network: the administrator check, the
// size of what a URL serves, the size and ETag of a data-store object by a
// presigned HEAD request, and the single-object pointer a file's layout
// keeps. Owns the kelsum's presigned-URL helper.
//
// Administrator access means holding the kelsum's administrator key
// material; it is decided once, when the creator is made. Every operation
// that lets a file be created or changed checks it, whether or not the
// caller brings the size along. Used only from the file-system actor, inside
// its resumable calls, one at a time: the size and HEAD requests are awaited
// calls to the HTTP object store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Actors/Fwd.h"
#include "Common/Logging/Logger.h"
#include "FileSystem/ExternalFiles/PresignedUrlHelper.h"
#include "ObjectLayout/Pointers.h"

class AdminCryptoConfig;
class TupleKeyStore;

/// The size and checksum of a single-object file as a caller may supply
/// them; the checksum is the object's ETag as the store reports it.
struct SingleObjectFileMetadata {
  uint64_t size = 0;
  std::string checksum;
};

struct SingleObjectPointerWithSize {
  ObjectLayout::SingleObjectPointer pointer;
  uint64_t size = 0;
};

/// Whether the URL begins with "http://" or "https://", letters in any case;
/// the rest is not parsed.
bool IsHttpUrl(const std::string& url);

/// The message of HttpLinkFileSizeMismatchException for a replacement URL of
/// `newSize` bytes and a file of `fileSize`.
std::string SizeMismatchMessage(uint64_t newSize, uint64_t fileSize);

class ExternalFilesCreator {
 public:
  /// Inside a resumable actor's call: asks the identity service `idService`
  /// for the administrator key material (absent for anyone else), loads the
  /// common configuration key through `configManager`, builds the helper over
  /// a client data-store manager of `store` (not owned). `httpObjectStore`
  /// may be empty: no object-store access.
  static std::unique_ptr<ExternalFilesCreator> Create(const Logger& logger, TupleKeyStore* store, ActorRef idService,
                                                      const ActorRef& configManager, ActorRef httpObjectStore);
  /// The helper over the data stores of `store` whose secret keys are read
  /// with `admin` (which may be empty; signing then fails).
  static std::unique_ptr<PresignedUrlHelper> CreateHelper(const Logger& logger, TupleKeyStore* store,
                                                          std::shared_ptr<AdminCryptoConfig> admin,
                                                          std::unique_ptr<Config::CommonConfigKeyHelper> keyHelper);

  ExternalFilesCreator(std::shared_ptr<AdminCryptoConfig> admin, std::unique_ptr<PresignedUrlHelper> helper,
                       ActorRef httpObjectStore);
  ~ExternalFilesCreator();

  /// WrongCredentialsException "Admin access required. The logged in user
  /// must be a kelsum admin to manage external files." without the
  /// administrator key material.
  void ValidateAdminAccess() const;
  /// The size of what the URL serves: HttpLinkFileUnavailableException,
  /// HttpLinkFileTransportErrorException or HttpLinkFileException when the
  /// store cannot tell it.
  uint64_t FetchHttpFileSize(const std::string& url) const;
  /// The size an HTTP link file gets: the caller's when given, else
  /// FetchHttpFileSize; the administrator check runs either way.
  uint64_t ResolveHttpFileSize(const std::string& url, std::optional<uint64_t> size) const;
  /// The caller's metadata when it has a checksum, else the size and ETag of
  /// a presigned HEAD request; its failures as DataStoreObjectAccessException.
  SingleObjectFileMetadata ResolveMetadata(const std::optional<SingleObjectFileMetadata>& metadata,
                                           const std::string& objectId, const std::string& dataStoreName) const;
  /// Empty when no presigned URL can be made for the object.
  std::optional<SingleObjectPointerWithSize> CreateSingleObjectPointer(
      const std::string& objectId, const std::string& dataStoreName,
      const std::optional<SingleObjectFileMetadata>& metadata) const;
  ExternalFileInfo GetSingleObjectFileInfo(const ObjectLayout::SingleObjectPointer& pointer) const;

 private:
  std::shared_ptr<AdminCryptoConfig> adminCryptoConfig_;
  std::unique_ptr<PresignedUrlHelper> presignedUrlHelper_;
  ActorRef httpObjectStore_;
};
