// fuzz-links: SessionAuthentication
// Feeds outside bytes to both halves of the hub's password login: as the
// hub's challenge to a client context (a nonce and SCRAM entries whose
// iteration counts lie outside the accepted range, so that the refusal must
// come before any derivation), and as a client's proofs to the SCRAM and
// RAVI server contexts of one known user. A challenge is accepted only when
// its nonce begins with the client nonce; made-up proofs never name the user.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Crypto/RSACryptoHelper.h"
#include "FuzzCheck.h"
#include "Session/Authentication/ClientAuthContext.h"
#include "Session/Authentication/ScramHelper.h"
#include "Session/Authentication/ServerAuthContext.h"

namespace {

// Takes pieces off the input: one length byte, then that many bytes.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return offset_ >= size_; }
  uint8_t Byte() { return Empty() ? 0 : data_[offset_++]; }
  std::string Piece() {
    const size_t length = Byte();
    const size_t take = length < size_ - offset_ ? length : size_ - offset_;
    std::string piece(reinterpret_cast<const char*>(data_ + offset_), take);
    offset_ += take;
    return piece;
  }
  uint32_t Number() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      value = (value << 8) | Byte();
    }
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

struct User {
  SecureString password{"fuzz password"};
  std::vector<LoginRecord> scram;
  std::vector<LoginRecord> ravi;
};

const User& KnownUser() {
  static const User* const user = [] {
    auto* made = new User;
    LoginRecord scram;
    scram.principal.name = "fuzz";
    scram.scram = ScramHelper::CreateScramRecord(made->password);
    made->scram.push_back(scram);
    LoginRecord ravi;
    const auto key = CreateRSACryptoHelperWithNewKey(KelsumVersion::Default);
    ravi.principal.keys.publicKey = key->ExportKeyPairProtected(made->password).first;
    made->ravi.push_back(ravi);
    return made;
  }();
  return *user;
}

void Challenge(Reader& input) {
  ClientAuthContext context("fuzz", SecureString("fuzz password"));
  const std::string clientNonce = context.GetAuthInitParams().clientNonce;
  AuthChallengeParams challenge;
  challenge.method = input.Piece();
  const bool extend = (input.Byte() & 1) != 0;
  challenge.nonce = extend ? clientNonce + input.Piece() : input.Piece();
  while (!input.Empty()) {
    uint32_t iterations = input.Number();
    if (iterations >= ScramHelper::kMinIterations && iterations <= ScramHelper::kMaxIterations) {
      iterations = static_cast<uint32_t>(ScramHelper::kMaxIterations + 1);
    }
    challenge.scram.push_back({input.Piece(), iterations});
  }
  try {
    context.SetAuthChallenge(challenge);
    Check(challenge.nonce.compare(0, clientNonce.size(), clientNonce) == 0);
  } catch (const ScramException&) {
    Check(!extend);
    return;
  }
  try {
    const AuthProofParams proofs = context.GenerateAuthProofs();
    Check(challenge.scram.empty() && proofs.scramProofs.empty() && proofs.nonce == challenge.nonce);
  } catch (const ScramException&) {
    Check(!challenge.scram.empty());
  }
}

void Proofs(Reader& input) {
  const User& user = KnownUser();
  const AuthInitParams init{input.Piece(), input.Piece()};
  AuthProofParams proofs;
  proofs.nonce = input.Piece();
  const bool scram = (input.Byte() & 1) != 0;
  while (!input.Empty()) {
    const std::string proof = input.Piece();
    (scram ? proofs.scramProofs : proofs.raviProofs).emplace_back(proof.data(), proof.size());
  }
  std::vector<LoginRecord> records = scram ? user.scram : user.ravi;
  const std::unique_ptr<ServerAuthContext> context = CreateServerAuthContext(init, false, records);
  Check(context->GetNonce().compare(0, init.clientNonce.size(), init.clientNonce) == 0);
  Check(!context->Verify(proofs).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader input(data, size);
  if ((input.Byte() & 1) == 0) {
    Challenge(input);
  } else {
    Proofs(input);
  }
  return 0;
}
