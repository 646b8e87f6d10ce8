// fuzz-links: Common
// fuzz-sources: src/Daemon/ClientState.cpp
// Feeds outside texts to the parsing of a client state as the status
// document prints it (the state text, a NUL, the details text). A pair is
// either refused with the parser's own errors or gives a value with a
// defined code, which prints to texts that parse back to the same value.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Common/Exceptions.h"
#include "Daemon/ClientState.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string state = input.substr(0, split);
  const std::string details = split == std::string::npos ? std::string() : input.substr(split + 1);
  try {
    const ClientState parsed = ClientState::FromString(state, details);
    Check(parsed.GetCode() <= ClientState::kMaxCode);
    Check(ClientState::StateToString(parsed.GetState()) == state);
    const ClientState back = ClientState::FromString(state, parsed.GetDetails());
    Check(back.GetState() == parsed.GetState());
    Check(back.GetMessage() == parsed.GetMessage());
    Check(back.GetCode() == (parsed.GetMessage().empty() ? 0 : parsed.GetCode()));
  } catch (const AssertionFailedException&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
