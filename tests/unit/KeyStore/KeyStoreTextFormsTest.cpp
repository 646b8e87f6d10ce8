#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "KeyStore/Common/KeyStoreCorruptionError.h"
#include "KeyStore/Common/TupleRange.h"
#include "KeyStoreTestSupport.h"

namespace {

using keystore_test::Bytes;
using keystore_test::TupleBytes;

TEST(KeyStoreTextFormsTest, CorruptionKindsHaveTheirNames) {
  EXPECT_EQ(ToString(KeyStoreCorruptionError::InvalidChecksum), "InvalidChecksum");
  EXPECT_EQ(ToString(KeyStoreCorruptionError::MissingChecksum), "MissingChecksum");
  EXPECT_EQ(ToString(KeyStoreCorruptionError::CorruptedChecksumKey), "CorruptedChecksumKey");
  EXPECT_EQ(ToString(KeyStoreCorruptionError::LowLevelError), "LowLevelError");
  for (int value : {4, 5, 255}) {
    EXPECT_EQ(ToString(static_cast<KeyStoreCorruptionError>(value)), "") << value;
  }
}

TEST(KeyStoreTextFormsTest, TupleRangePrintsBothBounds) {
  const TupleRange empty;
  EXPECT_EQ(empty.ToString(), "{(), ()}");

  const std::string start = TupleBytes({uint32_t{1}, std::string("a")});
  const std::string end = TupleBytes({uint32_t{5}});
  const TupleRange range(Bytes(start), Bytes(end));
  EXPECT_EQ(range.ToString(), "{(1, \"a\"), (5)}");
  std::ostringstream stream;
  stream << range;
  EXPECT_EQ(stream.str(), range.ToString());
}

}  // namespace
