#include "ObjectStore/S3Store/S3PresignedUrlGenerator.h"

#include "ObjectStore/S3Store/S3ClientFactory.h"

S3PresignedUrlGenerator::S3PresignedUrlGenerator(const std::string& bucket,
                                                 const ObjectStoreProviderConfig& providerConfig,
                                                 const Logger& logger)
    : bucket_(bucket),
      client_(MakeS3Client(S3ClientParams{logger, providerConfig, ObjectStoreConcurrency{0, 0}, std::nullopt})) {}

S3PresignedUrlGenerator::~S3PresignedUrlGenerator() { client_.reset(); }

std::string S3PresignedUrlGenerator::GenerateGetUrl(const std::string& key, int64_t validitySeconds) const {
  return client_->GeneratePresignedUrl(bucket_, key, Aws::Http::HttpMethod::HTTP_GET, validitySeconds);
}

std::string S3PresignedUrlGenerator::GenerateHeadUrl(const std::string& key, int64_t validitySeconds) const {
  return client_->GeneratePresignedUrl(bucket_, key, Aws::Http::HttpMethod::HTTP_HEAD, validitySeconds);
}
