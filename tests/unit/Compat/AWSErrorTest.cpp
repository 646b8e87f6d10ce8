// The error record and the error numbers the S3 store maps and prints.
#include <gtest/gtest.h>

#include <vector>

#include "Compat/Client/AWSError.h"
#include "Compat/Client/RetryStrategy.h"

using Aws::Client::AWSError;
using Aws::Client::CoreErrors;
using Aws::S3::S3Error;
using Aws::S3::S3Errors;

TEST(AWSErrorTest, ARecordFromItsTypeAloneHasNothingFromAResponse) {
  const S3Error error(S3Errors::SLOW_DOWN, "SlowDown", "Reduce your request rate.", true);
  EXPECT_EQ(error.GetErrorType(), S3Errors::SLOW_DOWN);
  EXPECT_EQ(error.GetExceptionName(), "SlowDown");
  EXPECT_EQ(error.GetMessage(), "Reduce your request rate.");
  EXPECT_TRUE(error.ShouldRetry());
  EXPECT_EQ(error.GetResponseCode(), Aws::Http::HttpResponseCode::REQUEST_NOT_MADE);
  EXPECT_EQ(static_cast<int>(error.GetResponseCode()), -1);
  EXPECT_TRUE(error.GetResponseHeaders().empty());
  EXPECT_TRUE(error.GetRequestId().empty());
  EXPECT_TRUE(error.GetPayload().empty());

  S3Error copy = error;
  copy.SetResponseHeaders({{"x-amz-request-id", "r"}});
  copy.SetResponseCode(Aws::Http::HttpResponseCode::SERVICE_UNAVAILABLE);
  const S3Error again = copy;  // a copy keeps all of it
  EXPECT_EQ(again.GetResponseHeaders().at("x-amz-request-id"), "r");
  EXPECT_EQ(static_cast<int>(again.GetResponseCode()), 503);
}

TEST(AWSErrorTest, S3ErrorNumbersShareTheCoreOnesAndExtendThem) {
  const std::vector<std::pair<S3Errors, int>> numbers = {
      {S3Errors::INCOMPLETE_SIGNATURE, 0},
      {S3Errors::SLOW_DOWN, 19},
      {S3Errors::SIGNATURE_DOES_NOT_MATCH, 22},
      {S3Errors::INVALID_ACCESS_KEY_ID, 23},
      {S3Errors::REQUEST_TIMEOUT, 24},
      {S3Errors::NETWORK_CONNECTION, 99},
      {S3Errors::UNKNOWN, 100},
      {S3Errors::BUCKET_ALREADY_EXISTS, 129},
      {S3Errors::NO_SUCH_BUCKET, 132},
      {S3Errors::NO_SUCH_KEY, 133},
      {S3Errors::OBJECT_NOT_IN_ACTIVE_TIER, 136},
  };
  for (const auto& [error, number] : numbers) {
    EXPECT_EQ(static_cast<int>(error), number);
  }
  EXPECT_EQ(static_cast<int>(CoreErrors::SLOW_DOWN), static_cast<int>(S3Errors::SLOW_DOWN));
  EXPECT_EQ(static_cast<int>(CoreErrors::UNKNOWN), static_cast<int>(S3Errors::UNKNOWN));
}

TEST(AWSErrorTest, AStrategyThatNeverRetriesNeedsOnlyItsTwoAnswers) {
  class Never : public Aws::Client::RetryStrategy {
   public:
    bool ShouldRetry(const AWSError<CoreErrors>&, long) const override { return false; }
    long CalculateDelayBeforeNextRetry(const AWSError<CoreErrors>&, long) const override { return 0; }
  };
  Never never;
  const AWSError<CoreErrors> error(CoreErrors::THROTTLING, "Throttling", "slow", true);
  EXPECT_FALSE(never.ShouldRetry(error, 0));
  EXPECT_EQ(never.GetMaxAttempts(), 0);
  EXPECT_TRUE(never.HasSendToken());
}
