// The texts of the remote-upload state both ways.
#include "FileSystem/Client/RemoteUploadStateText.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(RemoteUploadStateTextTest, EveryValueHasItsText) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "no"}, {1, "yes"}, {2, "stuck"}, {3, "Unknown"}, {255, "Unknown"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(RemoteUploadStateToString(static_cast<FsEntryState::RemoteData>(value)), text) << value;
  }
}

TEST(RemoteUploadStateTextTest, OnlyWholeTextsInAnyCaseAreReadBack) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"yes", 1}, {"YES", 1},  {"yEs", 1}, {"stuck", 2}, {"StUcK", 2},   {"no", 0},   {"NO", 0},
      {"", 0},    {"yess", 0}, {"ye", 0},  {" yes", 0},  {"Unknown", 0}, {"stuc", 0}, {"stuck\n", 0},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(RemoteUploadStateFromString(text), value) << '"' << text << '"';
  }
  for (int value = 0; value < 3; ++value) {
    const auto state = static_cast<FsEntryState::RemoteData>(value);
    EXPECT_EQ(RemoteUploadStateFromString(RemoteUploadStateToString(state)), state);
  }
}

}  // namespace
