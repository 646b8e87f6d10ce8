// The masked key pair of sandbox parameters, apart from the rest of the S3
// initialiser: it reads outside text and needs neither store nor actor.
#include "KelsumInit/S3FileSystemInitializer.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Platform/Base64.h"

namespace {

/// Shared with whatever produces sandbox parameters; changing it breaks them.
constexpr unsigned char kSandboxCredentialMask[35] = {
    0x5a, 0x13, 0xc7, 0x2e, 0x91, 0x44, 0xb8, 0x0f, 0x6d, 0xe2, 0x37, 0xa9, 0x58, 0x1c, 0xf4, 0x83, 0x2b, 0x9e,
    0x60, 0xd5, 0x4a, 0x07, 0xbc, 0x71, 0xe8, 0x39, 0x96, 0x25, 0xcb, 0x52, 0x8f, 0x14, 0xa3, 0x6e, 0xf1};
constexpr size_t kMaskSize = sizeof(kSandboxCredentialMask);

}  // namespace

FileSystemInitParams S3FileSystemInitializer::MakeSandboxParams(const FileSystemInitParams& params) {
  const auto access = params.find("accessKeyId");
  const auto secret = params.find("secretKey");
  if (access == params.end() || secret == params.end()) {
    ORVIK_THROW(InvalidArgumentException("Access and secret key are required"));
  }
  FileSystemInitParams unmasked = params;
  unmasked["accessKeyId"] = UnmaskSandboxValue(Base64Decode(access->second));
  unmasked["secretKey"] = UnmaskSandboxValue(Base64Decode(secret->second));
  return unmasked;
}

std::string S3FileSystemInitializer::UnmaskSandboxValue(const std::string& value) {
  std::string result = value;
  for (size_t index = 0; index < result.size(); ++index) {
    result[index] =
        static_cast<char>(static_cast<unsigned char>(result[index]) ^ kSandboxCredentialMask[index % kMaskSize]);
  }
  return result;
}
