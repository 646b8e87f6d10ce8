// fuzz-links: Platform Actors ServiceBase Poco::JSON Poco::Foundation
// fuzz-sources: src/Session/CompleteAnswer.cpp src/Session/JsonWebToken.cpp
// fuzz-protos: src/Session/AuthMessage.proto src/Session/SessionRequest.proto
// Feeds outside bytes to what the client reads of the hub's session and
// authentication answers: the service envelope through the serializer's
// receiving parse, the completeness check, the reading of extensions 202 and
// 203 as the proxies read them, and the JSON Web Token reader over every
// token text of the answer and over the raw bytes. An incomplete envelope
// must be refused whole; a token the reader accepts must come back as the
// very text it was given; the reader fails only with its own error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Actors/ProtoBufSerializer.h"
#include "AuthMessage.pb.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FuzzCheck.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "Session/CompleteAnswer.h"
#include "Session/JsonWebToken.h"
#include "SessionRequest.pb.h"

namespace {

void ReadToken(std::string_view text) {
  try {
    const JsonWebToken token = JsonWebToken::Parse(text);
    Check(std::string_view(token.Compact().data(), token.Compact().size()) == text);
    Check(!token.Empty());
    // The signed part is the text up to its last dot.
    const std::string_view signingInput = token.SigningInput();
    Check(text.substr(0, signingInput.size()) == signingInput && text.rfind('.') == signingInput.size());
    static_cast<void>(token.Signature());
    Check(token.TextClaim("sub").value_or("") == token.Subject());
    static_cast<void>(token.IntegerClaim("exp"));
  } catch (const ExceptionWrapper<InvalidArgumentException>& e) {
    Check(std::string(GetOriginalExceptionMessage(e)) == SessionTexts::kNotAJwt);
  }
}

bool Refused(const ResponseMessage& response) {
  try {
    RequireCompleteAnswer(response);
    return false;
  } catch (const ExceptionWrapper<IoException>&) {
    return true;
  }
}

void ReadAnswer(const ResponseMessage& response) {
  const bool refused = Refused(response);
  Check(refused == !response.Envelope().IsInitialized());
  if (refused) {
    return;
  }
  const AuthResponseMsg& auth = response.Envelope().GetExtension(auth_response);
  const AuthResponseMsg_AuthChallenge& challenge = auth.auth_challenge();
  size_t entries = 0;
  for (const AuthResponseMsg_AuthChallenge_Scram& entry : challenge.scram()) {
    Check(entry.has_salt() && entry.has_iterations());
    ++entries;
  }
  for (const AuthResponseMsg_AuthChallenge_Ravi& entry : challenge.ravi()) {
    Check(entry.has_protected_key());
    ++entries;
  }
  Check(entries == static_cast<size_t>(challenge.scram_size() + challenge.ravi_size()));
  if (auth.has_auth_completed()) {
    Check(auth.auth_completed().has_tokens());
  }
  for (const AuthResponseMsg_AuthTokens* tokens : {&auth.auth_completed().tokens(), &auth.auth_tokens()}) {
    ReadToken(tokens->hub_token());
    ReadToken(tokens->refresh_token());
  }
  const SessionResponseMsg& session = response.Envelope().GetExtension(session_response);
  if (response.Envelope().HasExtension(session_response)) {
    Check(session.has_type());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ProtoBufSerializer serializer;
  std::unique_ptr<Message> message = serializer.Deserialize(ResponseMessage::kTypeId, data, size);
  auto* response = dynamic_cast<ResponseMessage*>(message.get());
  Check(response != nullptr);
  ReadAnswer(*response);

  // What the hub's services receive: the same refusal rule.
  std::unique_ptr<Message> request = serializer.Deserialize(RequestMessage::kTypeId, data, size);
  Check(dynamic_cast<RequestMessage*>(request.get()) != nullptr);

  ReadToken(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
