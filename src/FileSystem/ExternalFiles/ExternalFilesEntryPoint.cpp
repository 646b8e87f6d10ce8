/*
 * Passes external-file calls on to the file system once the caller's credentials are accepted. The
 * public methods each wrap their call in a lambda and give it to one private template, which
 * authorises, runs the lambda and reports completion, in that order. The lambdas capture by
 * reference, which holds because the template runs them before it returns.
 */
#include "FileSystem/ExternalFiles/ExternalFilesEntryPoint.h"

#include <type_traits>
#include <utility>

ExternalFilesEntryPoint::ExternalFilesEntryPoint(ExternalFiles* files,
                                                 std::shared_ptr<const Auth::EntryPointAuthorizer> authorizer)
    : files_(files), authorizer_(std::move(authorizer)) {}

// The return type is deduced from the body, so this definition has to stand above the methods that
// call it. An exception from the authorizer keeps the work from running; one from the work skips
// the completion report and reaches the caller.
template <typename Work>
auto ExternalFilesEntryPoint::AuthorizedRun(const AuthorizationParams& credentials, Work&& work) const {
  authorizer_->Authorize(credentials);
  // A void result cannot be held in a variable while the report is made, hence two branches.
  if constexpr (std::is_void_v<decltype(work())>) {
    work();
    authorizer_->ReportCompletedOperation(std::nullopt);
  } else {
    auto result = work();
    authorizer_->ReportCompletedOperation(std::nullopt);
    return result;
  }
}

ExternalFileInfo ExternalFilesEntryPoint::GetExternalFileInfo(const AuthorizationParams& credentials,
                                                              const boost::filesystem::path& path) const {
  return AuthorizedRun(credentials, [&] { return files_->GetExternalFileInfo(path); });
}

FileHandle ExternalFilesEntryPoint::CreateSingleObjectFile(
    const AuthorizationParams& credentials, const boost::filesystem::path& path, const std::string& dataStoreName,
    const std::string& objectId, const std::optional<SingleObjectFileMetadata>& metadata) const {
  return AuthorizedRun(credentials,
                       [&] { return files_->CreateSingleObjectFile(path, dataStoreName, objectId, metadata); });
}

FileHandle ExternalFilesEntryPoint::CreateHttpFile(const AuthorizationParams& credentials,
                                                   const boost::filesystem::path& path,
                                                   const std::string& url) const {
  return AuthorizedRun(credentials, [&] { return files_->CreateHttpFile(path, url, std::nullopt); });
}

void ExternalFilesEntryPoint::UpdateHttpFileUrl(const AuthorizationParams& credentials,
                                                const boost::filesystem::path& path, const std::string& url) const {
  AuthorizedRun(credentials, [&] { files_->UpdateHttpFileUrl(path, url, std::nullopt); });
}
