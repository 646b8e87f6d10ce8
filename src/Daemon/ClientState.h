// Where the daemon stands with its kelsum: linking, linked, unlinking or
// unlinked, with the code and text of the failure that led there.
#pragma once

#include <cstdint>
#include <string>

/// A plain copyable value; the daemon guards its current one and hands out
/// copies.
class ClientState {
 public:
  enum class State : uint8_t { Linking = 0, Linked = 1, Unlinking = 2, Unlinked = 3 };

  /// The highest failure code the daemon gives (see the daemon's state
  /// operation); FromString refuses larger ones.
  static constexpr uint16_t kMaxCode = 9;

  ClientState(uint16_t code, State state, std::string message);

  static ClientState Linking(std::string message);
  static ClientState Linked();
  static ClientState Unlinking(std::string message);
  static ClientState Unlinked();
  static ClientState Unlinked(uint16_t code, std::string message);

  State GetState() const { return state_; }
  uint16_t GetCode() const { return code_; }
  std::string GetMessage() const { return message_; }

  /// "Linking", "Linked", "Unlinking", "Unlinked"; "<unknown>" for any other
  /// byte.
  static std::string StateToString(State state);

  /// "" when the message is empty (whatever the code), else
  /// "<code>:<message>".
  std::string GetDetails() const;

  /// The value the state text and the details text describe. Throws
  /// AssertionFailedException "Invalid client state" for a state text that is
  /// none of the four names (case-sensitive), "Invalid client state details"
  /// for non-empty details without a colon or with the colon first or last,
  /// "Invalid client state error code" for a number below 0 or above 9; the
  /// number before the colon is read like std::stoi, whose own
  /// std::invalid_argument / std::out_of_range pass unwrapped.
  static ClientState FromString(const std::string& state, const std::string& details);

 private:
  State state_;
  uint16_t code_;
  std::string message_;
};
