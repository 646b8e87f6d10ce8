#include "Common/ExceptionStream.h"

#include <gtest/gtest.h>

#include <exception>
#include <sstream>
#include <stdexcept>

namespace {

class NullTextException : public std::exception {
 public:
  const char* what() const noexcept override { return nullptr; }
};

TEST(ExceptionStreamTest, WritesTheMessageOrSetsBadBit) {
  std::ostringstream out;
  out << std::runtime_error("disk full");
  EXPECT_EQ(out.str(), "disk full");
  EXPECT_TRUE(out.good());

  std::ostringstream bad;
  bad << NullTextException();
  EXPECT_TRUE(bad.bad());
  EXPECT_EQ(bad.str(), "");
}

}  // namespace
