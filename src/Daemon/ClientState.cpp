/*
 * Builds client states through named factories and converts them to and from a pair of texts, one
 * for the state and one for code and message. GetDetails and StateToString write what FromString
 * reads. A code without a message is not written, so it comes back as 0.
 */
#include "Daemon/ClientState.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

ClientState::ClientState(uint16_t code, State state, std::string message)
    : state_(state), code_(code), message_(std::move(message)) {}

ClientState ClientState::Linking(std::string message) { return {0, State::Linking, std::move(message)}; }

ClientState ClientState::Linked() { return {0, State::Linked, std::string()}; }

ClientState ClientState::Unlinking(std::string message) { return {0, State::Unlinking, std::move(message)}; }

ClientState ClientState::Unlinked() { return {0, State::Unlinked, std::string()}; }

ClientState ClientState::Unlinked(uint16_t code, std::string message) {
  return {code, State::Unlinked, std::move(message)};
}

std::string ClientState::StateToString(State state) {
  switch (state) {
    case State::Linking:
      return "Linking";
    case State::Linked:
      return "Linked";
    case State::Unlinking:
      return "Unlinking";
    case State::Unlinked:
      return "Unlinked";
  }
  return "<unknown>";
}

std::string ClientState::GetDetails() const {
  if (message_.empty()) {
    return std::string();
  }
  return std::to_string(code_) + ":" + message_;
}

ClientState ClientState::FromString(const std::string& state, const std::string& details) {
  State parsed = State::Unlinked;
  if (state == "Linking") {
    parsed = State::Linking;
  } else if (state == "Linked") {
    parsed = State::Linked;
  } else if (state == "Unlinking") {
    parsed = State::Unlinking;
  } else if (state == "Unlinked") {
    parsed = State::Unlinked;
  } else {
    ORVIK_THROW(AssertionFailedException("Invalid client state"));
  }
  if (details.empty()) {
    return {0, parsed, std::string()};
  }
  // Only the first colon separates, so the message may hold more: "7:disk: full" gives code 7 and
  // message "disk: full".
  const std::size_t colon = details.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == details.size()) {
    ORVIK_THROW(AssertionFailedException("Invalid client state details"));
  }
  const int number = std::stoi(details.substr(0, colon));
  // The unsigned cast lets one comparison refuse both ends: -1 becomes 4294967295, far above the
  // limit. It also makes the narrowing to 16 bits below lossless.
  if (static_cast<uint32_t>(number) > kMaxCode) {
    ORVIK_THROW(AssertionFailedException("Invalid client state error code"));
  }
  // The code is kept with whichever state was parsed; "Linked" with "3:x" is accepted as well.
  return {static_cast<uint16_t>(number), parsed, details.substr(colon + 1)};
}
