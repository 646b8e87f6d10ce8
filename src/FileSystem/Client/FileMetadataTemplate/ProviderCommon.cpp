/*
 * Checks the parameters a provider is built from and picks the provider variant for the kelsum's
 * format version.
 */
#include "FileSystem/Client/FileMetadataTemplate/ProviderCommon.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "FileSystem/Client/FileMetadataTemplate/Provider.h"

void FileMetadataTemplateProviderCommon::Params::Validate() const {
  if (fileMetadata == nullptr || crypto == nullptr || attributes == nullptr || layouts == nullptr ||
      context == nullptr) {
    ORVIK_THROW(InvalidArgumentException());
  }
}

FileMetadataTemplateProviderCommon::FileMetadataTemplateProviderCommon(const Params& params) : params_(params) {
  // Runs on the stored copy, so a derived provider's methods find the checked pointers non-null.
  params_.Validate();
}

std::unique_ptr<FileMetadataTemplateProviderBase> MakeFileMetadataTemplateProvider(
    const FileMetadataTemplateProviderCommon::Params& params, KelsumVersion& version) {
  if (version == KelsumVersion::Unknown) {
    version = GetKelsumContext().GetKelsumVersion();
  }
  // Relies on the step above having replaced Unknown; V4 itself still takes this branch.
  if (version <= KelsumVersion::V4) {
    return std::make_unique<V4::FileMetadataTemplateProvider>(params);
  }
  // Unqualified, the name means the global class.
  return std::make_unique<FileMetadataTemplateProvider>(params);
}
