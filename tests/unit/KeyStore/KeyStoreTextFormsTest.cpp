#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/Common/KeyStoreCorruptionError.h"
#include "KeyStore/Common/KeyValueUpdate.h"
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

TEST(KeyStoreTextFormsTest, ConflictLogsPrintAnUpdateAsOneLineWithItsTuplesAndVersion) {
  Tuple key;
  key.Append(TupleElement(uint32_t{1})).Append(TupleElement(std::string("a")));
  Tuple value;
  value.Append(TupleElement(uint64_t{7}));
  // Version(2, 5) is counter 5 on node 2, printed in the Version text form.
  const std::string texts = "(1, \"a\") -> (7), ";
  struct Case {
    uint8_t operation;
    Version version;
    std::string text;
  } const cases[] = {
      {1, Version(2, 5), "KeyValueUpdate2(PUT, " + texts + "2:5)"},
      {2, Version(2, 5), "KeyValueUpdate2(DELETE, " + texts + "2:5)"},
      {0, Version(2, 5), "KeyValueUpdate2(DELETE, " + texts + "2:5)"},
      {9, Version::Nil, "KeyValueUpdate2(DELETE, " + texts + "0:0)"},
  };
  for (const Case& c : cases) {
    const KeyValueUpdate update{static_cast<KeyStoreOperation>(c.operation), key, value, c.version};
    EXPECT_EQ(KeyValueUpdateToString(update), c.text) << int{c.operation};
  }
  // A value from another client that is no tuple is not walked: an
  // element tag announcing eight bytes where only one follows.
  const std::string truncated("\x04\x01", 2);
  const KeyValueUpdate damaged{KeyStoreOperation::Put, key, Tuple(ConstTuple(truncated)), Version(2, 5)};
  EXPECT_EQ(KeyValueUpdateToString(damaged), "KeyValueUpdate2(PUT, (1, \"a\") -> (__invalid__), 2:5)");
}

}  // namespace
