#include "Daemon/ClientState.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

using State = ClientState::State;

TEST(ClientStateTest, ParsesStateAndDetails) {
  struct Case {
    std::string state;
    std::string details;
    State expectedState;
    uint16_t expectedCode;
    std::string expectedMessage;
  };
  const Case cases[] = {
      {"Linked", "", State::Linked, 0, ""},
      {"Unlinked", "8:timed out", State::Unlinked, 8, "timed out"},
      {"Unlinked", "2:bad: block", State::Unlinked, 2, "bad: block"},
      {"Linking", " 3x:note", State::Linking, 3, "note"},
      {"Unlinking", "0:Stopping the client...", State::Unlinking, 0, "Stopping the client..."},
  };
  for (const Case& c : cases) {
    const ClientState parsed = ClientState::FromString(c.state, c.details);
    EXPECT_EQ(parsed.GetState(), c.expectedState) << c.state << " " << c.details;
    EXPECT_EQ(parsed.GetCode(), c.expectedCode) << c.details;
    EXPECT_EQ(parsed.GetMessage(), c.expectedMessage) << c.details;
  }
}

TEST(ClientStateTest, RefusesMalformedTextsWithTheirMessages) {
  struct Case {
    std::string state;
    std::string details;
    std::string message;
  };
  const Case cases[] = {
      {"linked", "", "Invalid client state"},
      {"linked", "nonsense", "Invalid client state"},
      {"Unlinked", "5", "Invalid client state details"},
      {"Unlinked", ":5", "Invalid client state details"},
      {"Unlinked", "5:", "Invalid client state details"},
      {"Unlinked", "10:x", "Invalid client state error code"},
      {"Unlinked", "12:x", "Invalid client state error code"},
      {"Unlinked", "-1:x", "Invalid client state error code"},
  };
  for (const Case& c : cases) {
    try {
      ClientState::FromString(c.state, c.details);
      ADD_FAILURE() << "accepted " << c.state << " " << c.details;
    } catch (const ExceptionWrapper<AssertionFailedException>& e) {
      EXPECT_EQ(std::string(e.GetOriginalMessage()), c.message) << c.state << " " << c.details;
    }
  }
  EXPECT_THROW(ClientState::FromString("Unlinked", "abc:x"), std::invalid_argument);
  EXPECT_THROW(ClientState::FromString("Unlinked", "99999999999:x"), std::out_of_range);
}

TEST(ClientStateTest, PrintsAndParsesBackEveryNamedValue) {
  const ClientState values[] = {
      ClientState::Linking("Discovering the service info..."),
      ClientState::Linked(),
      ClientState::Unlinking("Stopping the client..."),
      ClientState::Unlinked(),
      ClientState::Unlinked(9, "no permission"),
  };
  for (const ClientState& value : values) {
    const ClientState back =
        ClientState::FromString(ClientState::StateToString(value.GetState()), value.GetDetails());
    EXPECT_EQ(back.GetState(), value.GetState());
    EXPECT_EQ(back.GetCode(), value.GetCode());
    EXPECT_EQ(back.GetMessage(), value.GetMessage());
  }
  EXPECT_EQ(ClientState::Unlinked(9, "no permission").GetDetails(), "9:no permission");
}

TEST(ClientStateTest, ACodeWithoutMessagePrintsNoDetailsAndAnUnknownByteIsRefused) {
  EXPECT_EQ(ClientState::Unlinked(4, "").GetDetails(), "");
  EXPECT_EQ(ClientState::FromString("Unlinked", ClientState::Unlinked(4, "").GetDetails()).GetCode(), 0);
  const std::string unknown = ClientState::StateToString(static_cast<State>(7));
  EXPECT_EQ(unknown, "<unknown>");
  EXPECT_THROW(ClientState::FromString(unknown, ""), AssertionFailedException);
}

}  // namespace
