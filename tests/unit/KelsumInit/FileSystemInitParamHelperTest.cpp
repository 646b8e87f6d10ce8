/*
 * Builds FileSystemInitParamHelper from parameter maps and checks which kelsum version it settles
 * on, or with which exception its constructor refuses. One table holds accepted input and one
 * refused input, and both run through the Initialize and Reconfigure modes. No kelsum, session or
 * store is needed, because the outcome depends only on the parameters, the given version and the
 * mode.
 */
#include "KelsumInit/FileSystemInitParamHelper.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "ThrownBy.h"

namespace {

using Mode = FileSystemInitializer::InitializerMode;

// Versions are kept as plain 16-bit numbers and wrapped in KelsumVersion by the loop.
struct AcceptedCase {
  const char* name;
  FileSystemInitParams params;
  uint16_t givenVersion;
  Mode mode;
  uint16_t expected;
};

TEST(FileSystemInitParamHelperTest, SettlesTheVersionOfEachMode) {
  // The modes trust different sources: Initialize turns "6abc" into 6 although 9 was given, while
  // Reconfigure keeps the given 6 although the parameters say "9".
  const std::vector<AcceptedCase> cases = {
      {"new kelsum without a version", {{"encryptionMode", "encrypted"}}, 0, Mode::Initialize, 10},
      {"new kelsum reads the leading number",
       {{"encryptionMode", "encrypted"}, {"kelsumVersion", "6abc"}},
       9,
       Mode::Initialize,
       6},
      {"reconfigure keeps the given version", {{"password", "pw"}, {"kelsumVersion", "9"}}, 6, Mode::Reconfigure, 6},
      {"reconfigure from 7 takes the token", {{"workspaceAccessToken", "token"}}, 7, Mode::Reconfigure, 7},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileSystemInitParamHelper(c.params, KelsumVersion(c.givenVersion), c.mode).kelsumVersion,
              KelsumVersion(c.expected));
  }
}

struct RefusedCase {
  const char* name;
  FileSystemInitParams params;
  uint16_t givenVersion;
  Mode mode;
  const char* message;
};

TEST(FileSystemInitParamHelperTest, RefusesWhatAKelsumCannotBeMadeOrChangedWith) {
  // Below 7 a token cannot replace the password, and from 7 on a password cannot replace the
  // token; the rows supply the wrong one to show it.
  const std::vector<RefusedCase> cases = {
      {"no encryption mode", {}, 10, Mode::Initialize, "Encryption is required for all kelsum versions"},
      {"encryption mode is case sensitive",
       {{"encryptionMode", "Encrypted"}},
       10,
       Mode::Initialize,
       "Encryption is required for all kelsum versions"},
      {"version too old",
       {{"encryptionMode", "encrypted"}, {"kelsumVersion", "2"}},
       10,
       Mode::Initialize,
       "Invalid kelsum version 2"},
      {"version narrowed to 16 bits",
       {{"encryptionMode", "encrypted"}, {"kelsumVersion", "70000"}},
       10,
       Mode::Initialize,
       "Invalid kelsum version 4464"},
      {"password empty before 7",
       {{"password", ""}, {"workspaceAccessToken", "t"}},
       6,
       Mode::Reconfigure,
       "Password is required for reconfiguring kelsums older than V7"},
      {"token absent from 7", {{"password", "pw"}}, 7, Mode::Reconfigure, "Workspace token is missing or invalid."},
      {"reconfigure of an unsupported version",
       {{"password", "pw"}},
       2,
       Mode::Reconfigure,
       "Invalid kelsum version 2"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The constructor does the checking, so the temporary object is never used.
    EXPECT_EQ(MessageOf<InvalidArgumentException>(
                  [&c] { FileSystemInitParamHelper(c.params, KelsumVersion(c.givenVersion), c.mode); }),
              c.message);
  }
  const FileSystemInitParams notANumber = {{"encryptionMode", "encrypted"}, {"kelsumVersion", "abc"}};
  EXPECT_THROW(FileSystemInitParamHelper(notANumber, KelsumVersion(0), Mode::Initialize), std::invalid_argument);
  // Exceeds a 32-bit int, so the conversion itself throws std::out_of_range. The 70000 above does
  // convert, is narrowed to 4464 and is refused later as an invalid version.
  const FileSystemInitParams tooLarge = {{"encryptionMode", "encrypted"}, {"kelsumVersion", "99999999999"}};
  EXPECT_THROW(FileSystemInitParamHelper(tooLarge, KelsumVersion(0), Mode::Initialize), std::out_of_range);
}

}  // namespace
