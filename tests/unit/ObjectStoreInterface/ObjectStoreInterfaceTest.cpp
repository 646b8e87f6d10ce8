#include <memory>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ObjectStore/Interface/ObjectStore.h"

namespace {

TEST(StorageClassTest, TextFormsRoundTripAndAreCaseSensitive) {
  EXPECT_EQ(StorageClassFromString("standard"), StorageClass::Standard);
  EXPECT_EQ(StorageClassFromString("intelligentTiering"), StorageClass::IntelligentTiering);
  for (const StorageClass value : {StorageClass::Standard, StorageClass::IntelligentTiering}) {
    EXPECT_EQ(StorageClassFromString(StorageClassToString(value)), value);
  }
  for (const char* text : {"Standard", "intelligenttiering", ""}) {
    try {
      StorageClassFromString(text);
      ADD_FAILURE() << text;
    } catch (const InvalidArgumentException& e) {
      EXPECT_EQ(std::string(e.std::runtime_error::what()), std::string("Unknown storage class: ") + text);
    }
  }
  EXPECT_THROW(StorageClassToString(static_cast<StorageClass>(7)), AssertionFailedException);
}

TEST(ObjectStoreExceptionTest, AWrappedFixedTextKeepsItsOriginalMessage) {
  try {
    ORVIK_THROW(ObjectNotFoundException());
  } catch (const ObjectNotFoundException& e) {
    EXPECT_EQ(std::string(e.std::runtime_error::what()), "Object not found!");
    const std::string detailed = e.what();
    EXPECT_NE(detailed, "Object not found!");
    EXPECT_NE(detailed.find("Object not found!"), std::string::npos);
    EXPECT_NE(detailed.find("ObjectStoreInterfaceTest.cpp"), std::string::npos);
  }
}

TEST(ObjectStoreExceptionTest, FixedTextsAndFlags) {
  const struct {
    std::shared_ptr<ObjectStoreException> failure;
    const char* text;
    uint8_t flag;
  } kCases[] = {
      {std::make_shared<ObjectNotFoundException>(), "Object not found!", 0},
      {std::make_shared<BucketNotFoundException>(), "Bucket not found!", 1},
      {std::make_shared<ObjectStoreConnectionResetException>(), "Connection was reset, retrying on new connection.",
       0},
      {std::make_shared<ObjectStoreInaccessibleException>(), "Object store is not accessible.", 1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(std::string(c.failure->what()), c.text);
    EXPECT_EQ(c.failure->Flag(), c.flag) << c.text;
  }
}

TEST(ErrorRetryPolicyTest, EachPolicyDecidesEveryFailureClass) {
  const ObjectStore::RetryOnlyRetriableErrors onlyRetriable;
  const ObjectStore::RetryAllErrors all;
  const struct {
    std::shared_ptr<ObjectStoreException> failure;
    bool retriable;
  } kCases[] = {
      {std::make_shared<ObjectNotFoundException>(), false},
      {std::make_shared<ObjectStoreConnectionResetException>(), false},
      {std::make_shared<BucketNotFoundException>(), true},
      {std::make_shared<BucketNotEmptyException>("Bucket is not empty!", 1), true},
      {std::make_shared<S3StoreException>("SlowDown", 1), true},
      {std::make_shared<ObjectStoreAuthException>("Access denied", 1), true},
      {std::make_shared<ObjectStoreInaccessibleException>(), true},
  };
  for (const auto& c : kCases) {
    const auto& failure = *c.failure;
    SCOPED_TRACE(typeid(failure).name());
    EXPECT_EQ(onlyRetriable.ShouldRetry(failure), c.retriable);
    EXPECT_TRUE(all.ShouldRetry(failure));
  }
}

TEST(ErrorRetryPolicyTest, TheProviderChoosesThePolicy) {
  const struct {
    const char* provider;
    bool onlyRetriable;
  } kCases[] = {
      {"AWS", true}, {"aws", true},    {"Wasabi", true}, {"ibm", true},   {"Azure", true},
      {"GCP", true}, {"minio", false}, {"", false},      {"aws ", false}, {"s3", false},
  };
  const ObjectNotFoundException notRetriable;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.provider);
    EXPECT_EQ(IsKnownProvider(c.provider), c.onlyRetriable);
    const std::shared_ptr<ObjectStore::ErrorRetryPolicy> policy = CreateErrorRetryPolicy(c.provider);
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(dynamic_cast<ObjectStore::RetryOnlyRetriableErrors*>(policy.get()) != nullptr, c.onlyRetriable);
    EXPECT_EQ(policy->ShouldRetry(notRetriable), !c.onlyRetriable);
  }
}

}  // namespace
