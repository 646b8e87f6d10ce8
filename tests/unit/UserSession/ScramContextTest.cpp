/*
 * Runs the client side of a SCRAM login against a test double of the web service and checks both
 * messages the client produces. Each test makes a password record, lets a ScramContext write the
 * first message, feeds it to a WebScram::Login and turns the answer into the final body. The
 * client nonce ties these steps together, so both messages of one login must come from the same
 * context. The tests cover the proof and the text it signs, the nonce check, and answers that must
 * be refused.
 */
#include "FileSystem/Auth/UserSession/ScramContext.h"

#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "Platform/Base64.h"
#include "ThrownBy.h"
#include "WebScramServer.h"

namespace {

const SecureString kPassword("open sesame, 1234");

Poco::JSON::Object::Ptr Json(const std::string& text) { return WebScram::ParseObject(text); }

std::string Plain(const SecureString& text) { return std::string(text.data(), text.size()); }

// Asks for a whole first message and decodes the nonce in it. Tests call this and later send
// another first message from the same context, which works only while a context keeps one nonce
// for its lifetime.
std::string ClientNonceOf(const Auth::ScramContext& context) {
  return Base64Decode(Json(context.GenerateClientFirst())->getValue<std::string>("clientNonce"));
}

TEST(ScramContextTest, TheFinalBodyProvesThePasswordToTheService) {
  LogCapture log;
  const WebScram::Record record = WebScram::MakeRecord(kPassword);
  // The first two bytes are a UTF-8 capital A with diaeresis. The address mixes cases so that the
  // service can verify the proof only if both sides fold it alike.
  const std::string email = "\xc3\x84nne.Smith@Example.COM";
  const Auth::ScramContext context(email, kPassword);

  const std::string first = context.GenerateClientFirst();
  // Keys in byte order, the e-mail as given, a 24-byte nonce on one line.
  const std::string nonceText = Json(first)->getValue<std::string>("clientNonce");
  // Compared as text, not as parsed JSON, because parsing would hide a change in key order or
  // spacing.
  EXPECT_EQ(first, "{\"clientNonce\":\"" + nonceText + "\",\"email\":\"" + email + "\"}");
  EXPECT_EQ(Base64Decode(nonceText).size(), 24u);
  // A second context for the same user must draw its own nonce.
  EXPECT_NE(ClientNonceOf(Auth::ScramContext(email, kPassword)), Base64Decode(nonceText));

  WebScram::Login service(record);
  const std::string answer = service.First(first);
  const SecureString final = context.GenerateClientFinal(Json(answer));
  EXPECT_TRUE(service.Verify(Plain(final)));
  const Poco::JSON::Object::Ptr body = Json(Plain(final));
  EXPECT_EQ(body->size(), 2u);
  // 64 bytes is the size of a SHA-512 result: the proof is the client key XORed with an HMAC of
  // that length.
  EXPECT_EQ(Base64Decode(body->getValue<std::string>("proof")).size(), 64u);
  // Nothing in the context changes: the same answer gives the same body.
  EXPECT_EQ(context.GenerateClientFinal(Json(answer)), final);

  // Another password does not prove this one.
  const Auth::ScramContext wrong(email, SecureString("open sesame, 1235"));
  // The wrong password gets a login and a nonce of its own, so the refusal comes from the password
  // and not from a nonce that does not match.
  WebScram::Login again(record);
  EXPECT_FALSE(again.Verify(Plain(wrong.GenerateClientFinal(Json(again.First(wrong.GenerateClientFirst()))))));

  // Checked last, so the capture covers the successful and the refused login.
  for (const auto& [priority, line] : log.Lines()) {
    EXPECT_EQ(line.find(Plain(kPassword)), std::string::npos) << line;
  }
}

TEST(ScramContextTest, TheSignedTextLowerCasesTheEmailAndKeepsTheEncodersLineBreaks) {
  const WebScram::Record record = WebScram::MakeRecord(kPassword);
  struct Case {
    std::string email;
    // Bytes the service appends to the 24-byte client nonce; the first case gives 24 + 24 = 48
    // bytes, or 64 Base64 characters, too few to fill a line.
    int32_t serverNonceSize;
  };
  // 24 + 30 = 54 bytes of full nonce fill one Base64 line exactly: the
  // service's encoder ends it with CR LF, which the signed text keeps.
  const std::vector<Case> cases = {{"USER@EXAMPLE.COM", 24},
                                   {"\xc3\x9c"
                                    "ber@Example.com",
                                    30},
                                   {"u@e.x", 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    const Auth::ScramContext context(c.email, kPassword);
    WebScram::Login service(record);
    const std::string answer = service.First(context.GenerateClientFirst(), c.serverNonceSize);
    const Poco::JSON::Object::Ptr final = Json(Plain(context.GenerateClientFinal(Json(answer))));
    EXPECT_TRUE(service.Verify(Plain(context.GenerateClientFinal(Json(answer)))));
    // In the body the nonce is one line.
    EXPECT_EQ(final->getValue<std::string>("fullNonce").find('\n'), std::string::npos);

    // A proof over any other text does not verify: the e-mail as given, or
    // the nonce without the encoder's final break.
    const std::string proof = Base64Decode(final->getValue<std::string>("proof"));
    const SecureString clientKey = ScramHelper::CalculateClientKey(kPassword, record.salt, record.iterations);
    const SecureString storedKey = ScramHelper::Digest(clientKey);
    // Builds the proof a client would send had it signed the given text, so each variant below
    // differs from the real one in the text alone.
    const auto proofOver = [&](const std::string& text) {
      return Plain(ScramHelper::Xor(Hmac(DigestAlgorithm::Sha512()).Digest(storedKey, text), clientKey));
    };
    const std::string expected = WebScram::SignedText(c.email, service.FullNonce(), record.salt, record.iterations);
    EXPECT_EQ(proof, proofOver(expected));
    if (c.email != Poco::UTF8::toLower(c.email)) {
      // Swaps only the e-mail: everything from the first comma on is kept from the expected text.
      const std::string asGiven = c.email + expected.substr(expected.find(','));
      EXPECT_NE(proof, proofOver(asGiven));
    }
    if (service.FullNonce().size() == 54) {
      const std::string nonce = WebScram::EncoderText(service.FullNonce());
      // 54 bytes make 54 / 3 * 4 = 72 characters, and the CR LF brings them to 74.
      ASSERT_EQ(nonce.size(), 74u);
      EXPECT_EQ(nonce.substr(72), "\r\n");
      const std::string stripped = nonce.substr(0, 72);
      // The signed text holds the nonce twice, after the e-mail and at the end, so the break is
      // dropped in both places.
      EXPECT_NE(proof,
                proofOver(Poco::UTF8::toLower(c.email) + "," + stripped + "," + WebScram::EncoderText(record.salt) +
                          "," + std::to_string(record.iterations) + "," + stripped));
    }
  }
}

TEST(ScramContextTest, TheFullNonceMustBeginWithTheClientNonce) {
  const WebScram::Record record = WebScram::MakeRecord(kPassword);
  const Auth::ScramContext context("user@example.com", kPassword);
  const std::string clientNonce = ClientNonceOf(context);
  WebScram::Login service(record);
  service.First(context.GenerateClientFirst());

  // Exactly the client nonce is accepted.
  service.SetFullNonce(clientNonce);
  EXPECT_TRUE(service.Verify(Plain(context.GenerateClientFinal(Json(service.Answer())))));

  std::string changed = clientNonce + "server";
  // Flips one bit of the sixth byte, which leaves the length right and the prefix wrong.
  changed[5] = static_cast<char>(changed[5] ^ 0x20);
  // In turn: one byte short, one bit off, empty, and the client nonce present but not at the
  // start.
  for (const std::string& nonce :
       {clientNonce.substr(0, 23), changed, std::string(), std::string("server") + clientNonce}) {
    service.SetFullNonce(nonce);
    EXPECT_EQ(WrappedMessageOf<ScramException>([&] { context.GenerateClientFinal(Json(service.Answer())); }),
              "Unacceptable nonce.");
  }
}

TEST(ScramContextTest, UnreadableFirstAnswersAreUnauthorizedAndBadCountsAreRefused) {
  const Auth::ScramContext context("user@example.com", kPassword);
  // The nonce is acceptable, so each refusal below must come from the salt or the iteration count.
  const std::string nonce = WebScram::OneLine(ClientNonceOf(context) + "server-part");
  const auto answer = [&](const std::string& fields) {
    return Json("{\"fullNonce\": \"" + nonce + "\"" + fields + "}");
  };
  // In turn: no count, a count that is no number, 2^32, which does not fit in 32 bits, no salt,
  // and a null salt.
  const std::vector<std::string> unreadable = {
      R"(, "salt": "c2FsdA==")",
      R"(, "salt": "c2FsdA==", "iterations": "many")",
      R"(, "salt": "c2FsdA==", "iterations": 4294967296)",
      R"(, "iterations": 15000)",
      R"(, "salt": null, "iterations": 15000)",
  };
  for (const std::string& fields : unreadable) {
    SCOPED_TRACE(fields);
    EXPECT_EQ(WrappedMessageOf<UnauthorizedException>([&] { context.GenerateClientFinal(answer(fields)); }),
              "Invalid server first response.");
  }
  EXPECT_EQ(WrappedMessageOf<UnauthorizedException>([&] { Auth::ScramContext::ParseServerFirstResponse(nullptr); }),
            "Invalid server first response.");
  // Salt and count are good here; only the full nonce is missing.
  EXPECT_EQ(WrappedMessageOf<UnauthorizedException>([&] {
              Auth::ScramContext::ParseServerFirstResponse(Json(R"({"salt": "c2FsdA==", "iterations": 15000})"));
            }),
            "Invalid server first response.");

  // 14999 is one below the count of 15000 that is accepted further down. These numbers parse well,
  // so the exception is a ScramException and not the one for an unreadable answer.
  for (int32_t iterations : {14999, 2100001, 0, -15000}) {
    SCOPED_TRACE(iterations);
    EXPECT_EQ(WrappedMessageOf<ScramException>([&] {
                context.GenerateClientFinal(
                    answer(R"(, "salt": "c2FsdA==", "iterations": )" + std::to_string(iterations)));
              }),
              "Unacceptable iterations.");
  }

  // A salt that is not Base64 is read up to its first bad group, and the
  // proof is made with those bytes.
  const Auth::ScramContext::ServerFirstResponse parsed =
      Auth::ScramContext::ParseServerFirstResponse(answer(R"(, "salt": "c2Fs#dA==", "iterations": 15000)"));
  // "c2Fs" decodes to "sal"; the next group starts with '#' and ends the reading.
  EXPECT_EQ(parsed.salt, "sal");
  EXPECT_EQ(parsed.iterations, 15000);
  WebScram::Record record;
  record.salt = "sal";
  record.iterations = 15000;
  // The service's key is derived from the three bytes "sal", so its check passes only if the
  // client used exactly those.
  record.storedKey = ScramHelper::CalculateStoredKey(kPassword, record.salt, record.iterations);
  WebScram::Login service(record);
  service.First(context.GenerateClientFirst());
  const std::string answerText = service.Answer();
  const std::string saltText = WebScram::OneLine("sal");
  std::string damaged = answerText;
  // Only the text sent to the client is damaged; the service goes on with its own salt.
  damaged.replace(damaged.find(saltText), saltText.size(), "c2Fs#dA==");
  EXPECT_TRUE(service.Verify(Plain(context.GenerateClientFinal(Json(damaged)))));
}

}  // namespace
