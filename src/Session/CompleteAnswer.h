// The check every session and authentication answer passes.
#pragma once

class ResponseMessage;

namespace SessionTexts {
inline constexpr char kUnparsable[] = "Received a message, that cannot be parsed.";
}  // namespace SessionTexts

/// Throws IoException "Received a message, that cannot be parsed." when a
/// required field is missing anywhere in the answer's envelope, its
/// extensions included: such an answer is refused whole, never read in part.
void RequireCompleteAnswer(const ResponseMessage& response);
