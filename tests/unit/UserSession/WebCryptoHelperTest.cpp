#include "FileSystem/Auth/UserSession/WebCryptoHelper.h"

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "Common/Exceptions.h"
#include "Crypto/RSACryptoHelper.h"
#include "LogCapture.h"
#include "Platform/Base64.h"
#include "ThrownBy.h"
#include "WebKeyHierarchy.h"

namespace {

namespace keys = WebKeyHierarchy;

constexpr int32_t kIterations = 15000;
const std::string kStandardText = "Hmm, that didn't work. Please check your username / password.";

SecureString Secure(const std::string& text) { return SecureString(text.data(), text.size()); }

std::string Plain(const SecureString& text) { return std::string(text.data(), text.size()); }

// RSA keys take a while to make; the tests share three.
struct Keys {
  std::shared_ptr<RSACryptoHelper> member = CreateRSACryptoHelperWithNewKey(keys::kVersion);
  std::shared_ptr<RSACryptoHelper> invitation = CreateRSACryptoHelperWithNewKey(keys::kVersion);
  std::shared_ptr<RSACryptoHelper> group = CreateRSACryptoHelperWithNewKey(keys::kVersion);
};

const Keys& SharedKeys() {
  static const Keys keys;
  return keys;
}

// A user as the web service keeps it: a salt, a count and the user key
// wrapped under the password.
struct StoredUser {
  SecureString password = Secure("correct horse battery staple");
  std::string salt = "sixteen byte slt";
  SecureString userKey = keys::RandomKey();
  std::string encryptedUserKey = keys::WrapUserKey(userKey, password, salt, kIterations);
  std::string saltText = keys::OneLine(salt);
};

TEST(WebCryptoHelperTest, ThePasswordOpensTheWholeHierarchyDownToTheCommonKey) {
  const Keys& rsa = SharedKeys();
  const StoredUser user;
  const SecureString commonKey = keys::RandomKey();
  const keys::MemberKeys member = keys::WrapMemberKeys(user.userKey, *rsa.member, *rsa.invitation, commonKey);
  LogCapture log;

  const SecureString userKey =
      WebCryptoHelper::DecryptUserKeyGuarded(user.encryptedUserKey, user.password, user.saltText, kIterations);
  EXPECT_EQ(userKey, user.userKey);
  const SecureString memberPem = WebCryptoHelper::DecryptPrivateKey(member.encryptedPrivateKeyByUserKey, userKey);
  EXPECT_EQ(keys::PrivateKeyDer(Plain(memberPem)), keys::PrivateKeyDer(*rsa.member));
  // The PEM text loads as it is.
  EXPECT_EQ(CreateRSACryptoHelperFromPrivateKey(Plain(memberPem), keys::kVersion)->ExportKeyPair(),
            rsa.member->ExportKeyPair());
  EXPECT_EQ(WebCryptoHelper::DecryptWorkspaceCommonKey(member.encryptedWorkspaceCommonKeyByInvitationKey,
                                                       member.encryptedInvitationPrivateKeyByMemberKey, memberPem),
            commonKey);

  for (const auto& [priority, line] : log.Lines()) {
    for (const SecureString& secret : {user.password, user.userKey, commonKey, memberPem}) {
      EXPECT_EQ(line.find(Plain(secret)), std::string::npos) << line;
    }
  }
}

TEST(WebCryptoHelperTest, AWrongPasswordOrSecretIsWrongCredentialsNeverAnOpenSslText) {
  const StoredUser user;
  const SecureString rawSecret = keys::RandomKey();
  const SecureString accountKey = keys::RandomKey();
  const std::string encryptedAccountKey = keys::WrapAccountKey(accountKey, rawSecret);
  EXPECT_EQ(WebCryptoHelper::DecryptServiceAccountKeyGuarded(encryptedAccountKey, keys::SecretText(rawSecret)),
            accountKey);
  for (int size : {16, 24}) {
    const SecureString shorter = keys::RandomKey(size);
    EXPECT_EQ(WebCryptoHelper::DecryptServiceAccountKeyGuarded(keys::WrapAccountKey(accountKey, shorter),
                                                               keys::SecretText(shorter)),
              accountKey)
        << size;
  }

  struct Case {
    std::string name;
    std::function<void()> action;
  };
  const std::vector<Case> cases = {
      {"wrong password",
       [&] {
         WebCryptoHelper::DecryptUserKeyGuarded(user.encryptedUserKey, Secure("correct horse battery stapler"),
                                                user.saltText, kIterations);
       }},
      {"empty password",
       [&] {
         WebCryptoHelper::DecryptUserKeyGuarded(user.encryptedUserKey, SecureString(), user.saltText, kIterations);
       }},
      {"other salt",
       [&] {
         WebCryptoHelper::DecryptUserKeyGuarded(user.encryptedUserKey, user.password, keys::OneLine("other salt"),
                                                kIterations);
       }},
      {"other count",
       [&] {
         WebCryptoHelper::DecryptUserKeyGuarded(user.encryptedUserKey, user.password, user.saltText,
                                                kIterations + 1);
       }},
      {"cut user key",
       [&] {
         WebCryptoHelper::DecryptUserKeyGuarded(user.encryptedUserKey.substr(0, 32), user.password, user.saltText,
                                                kIterations);
       }},
      {"wrong secret",
       [&] {
         WebCryptoHelper::DecryptServiceAccountKeyGuarded(encryptedAccountKey, keys::SecretText(keys::RandomKey()));
       }},
      {"secret of 20 bytes",
       [&] {
         WebCryptoHelper::DecryptServiceAccountKeyGuarded(encryptedAccountKey,
                                                          keys::SecretText(keys::RandomKey(20)));
       }},
      {"secret not Base64",
       [&] { WebCryptoHelper::DecryptServiceAccountKeyGuarded(encryptedAccountKey, Secure("#")); }},
      {"empty secret",
       [&] { WebCryptoHelper::DecryptServiceAccountKeyGuarded(encryptedAccountKey, SecureString()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Thrown thrown = ThrownBy<WrongCredentialsException>(c.action);
    EXPECT_TRUE(thrown.wrapped);
    EXPECT_EQ(thrown.message, kStandardText);
    EXPECT_EQ(thrown.what.find("failed"), std::string::npos) << thrown.what;
    EXPECT_EQ(thrown.what.find("AES"), std::string::npos) << thrown.what;
  }
  // Unguarded, the step that failed shows.
  EXPECT_EQ(MessageOf<CryptoException>([&] {
              WebCryptoHelper::DecryptServiceAccountKey(encryptedAccountKey, keys::SecretText(keys::RandomKey(20)));
            }).rfind("AES_set_decrypt_key failed: ", 0),
            0u);
  EXPECT_EQ(MessageOf<CryptoException>([&] {
              WebCryptoHelper::DecryptUserKey(user.encryptedUserKey, Secure("wrong"), user.saltText, kIterations);
            }).rfind("AES_unwrap_key failed: ", 0),
            0u);
}

// Keys the service wrapped long ago carry small counts: every count the
// service may have used opens its key, one of 1 or less with one round.
TEST(WebCryptoHelperTest, AnySmallIterationCountOfTheServiceOpensTheUserKey) {
  const StoredUser user;
  struct Case {
    int32_t wrappedWith;
    int32_t given;
  };
  for (const Case& c : {Case{14999, 14999}, Case{10000, 10000}, Case{2, 2}, Case{1, 1}, Case{1, 0}, Case{1, -1},
                        Case{1, INT32_MIN}, Case{2100000, 2100000}}) {
    SCOPED_TRACE(c.given);
    const std::string wrapped = keys::WrapUserKey(user.userKey, user.password, user.salt, c.wrappedWith);
    EXPECT_EQ(WebCryptoHelper::DecryptUserKeyGuarded(wrapped, user.password, user.saltText, c.given), user.userKey);
  }
  const std::string onceWrapped = keys::WrapUserKey(user.userKey, user.password, user.salt, 1);
  EXPECT_EQ(ThrownBy<WrongCredentialsException>([&] {
              WebCryptoHelper::DecryptUserKeyGuarded(onceWrapped, user.password, user.saltText, 2);
            }).message,
            kStandardText)
      << "the count takes part in the derivation";
}

TEST(WebCryptoHelperTest, AHugeIterationCountIsRefusedAsWrongCredentials) {
  const StoredUser user;
  // Refused before any derivation: 2^31 - 1 rounds would hold the login for
  // hours (the first count past the top stands for them here, so that a
  // missing check fails the test instead of holding it).
  for (int32_t iterations : {2100001, INT32_MAX}) {
    SCOPED_TRACE(iterations);
    const Thrown guarded = ThrownBy<WrongCredentialsException>([&] {
      WebCryptoHelper::DecryptUserKeyGuarded(user.encryptedUserKey, user.password, user.saltText, iterations);
    });
    EXPECT_TRUE(guarded.wrapped);
    EXPECT_EQ(guarded.message, kStandardText);
    EXPECT_EQ(WrappedMessageOf<CryptoException>([&] {
                WebCryptoHelper::DecryptUserKey(user.encryptedUserKey, user.password, user.saltText, iterations);
              }),
              "Unacceptable iterations.");
  }
}

TEST(WebCryptoHelperTest, TheUserKeyIsUnwrappedUnderTheFirst32BytesOfStandardPbkdf2) {
  const SecureString password = Secure("p\xc3\xa4ss");
  const std::string salt = "NaCl";
  unsigned char derived[64];
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                              kIterations, EVP_sha512(), sizeof(derived), derived),
            1);
  const SecureString kek(reinterpret_cast<const char*>(derived), 32);
  const SecureString userKey = keys::RandomKey();
  EXPECT_EQ(WebCryptoHelper::DecryptUserKey(keys::OneLine(keys::WrapKey(kek, userKey)), password,
                                            keys::OneLine(salt), kIterations),
            userKey);
}

TEST(WebCryptoHelperTest, SymmetricPrivateKeysAreCheckedForLengthAndEveryByte) {
  const Keys& rsa = SharedKeys();
  const SecureString key = keys::RandomKey();
  const std::string der = keys::PrivateKeyDer(*rsa.member);
  const std::string encrypted = Base64Decode(keys::EncryptPrivateKey(der, key));
  EXPECT_EQ(keys::PrivateKeyDer(Plain(WebCryptoHelper::DecryptPrivateKey(keys::OneLine(encrypted), key))), der);

  EXPECT_EQ(WrappedMessageOf<CryptoException>(
                [&] { WebCryptoHelper::DecryptPrivateKey(keys::OneLine(std::string(31, 'x')), key); }),
            "Invalid encrypted data length");
  // 32 bytes pass the length test and fail the tag.
  EXPECT_EQ(MessageOf<CryptoException>([&] {
              WebCryptoHelper::DecryptPrivateKey(keys::OneLine(std::string(32, 'x')), key);
            }).rfind("EVP_DecryptFinal_ex failed: ", 0),
            0u);
  for (size_t at : {size_t{0}, size_t{15}, size_t{16}, encrypted.size() / 2, encrypted.size() - 17,
                    encrypted.size() - 16, encrypted.size() - 1}) {
    SCOPED_TRACE(at);
    std::string damaged = encrypted;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    EXPECT_THROW(WebCryptoHelper::DecryptPrivateKey(keys::OneLine(damaged), key), CryptoException);
  }
  EXPECT_THROW(WebCryptoHelper::DecryptPrivateKey(keys::OneLine(encrypted), keys::RandomKey()), CryptoException);
}

TEST(WebCryptoHelperTest, KeyChainsAreOpenedEntryByEntry) {
  const Keys& rsa = SharedKeys();
  const std::vector<std::string> chain = keys::KeyChain(*rsa.member, {rsa.invitation, rsa.group});
  ASSERT_EQ(chain.size(), 2u);
  std::shared_ptr<RSACryptoHelper> decryptor = rsa.member;
  for (const std::string& entry : chain) {
    const SecureString pem = WebCryptoHelper::DecryptPrivateKeyWithRsa(entry, decryptor);
    decryptor = CreateRSACryptoHelperFromPrivateKey(Plain(pem), keys::kVersion);
  }
  EXPECT_EQ(decryptor->ExportKeyPair(), rsa.group->ExportKeyPair());

  // Two blocks of a 2048-bit key are 688 characters; one fewer is no block run.
  const std::string twoBlocks = keys::EncryptBlocked(*rsa.member, std::string(300, 'k'));
  ASSERT_EQ(twoBlocks.size(), 688u);
  EXPECT_EQ(WebCryptoHelper::DecryptPrivateKeyWithRsa(twoBlocks, rsa.member),
            WebCryptoHelper::WrapPrivateKeyPem(std::string(300, 'k')));
  EXPECT_EQ(WrappedMessageOf<CryptoException>(
                [&] { WebCryptoHelper::DecryptPrivateKeyWithRsa(twoBlocks.substr(1), rsa.member); }),
            "Ciphertext size is not aligned on blocks.");
  EXPECT_EQ(WebCryptoHelper::DecryptPrivateKeyWithRsa("", rsa.member),
            "-----BEGIN PRIVATE KEY-----\n\n-----END PRIVATE KEY-----");
  // A block for another key does not open.
  EXPECT_THROW(WebCryptoHelper::DecryptPrivateKeyWithRsa(twoBlocks, rsa.invitation), CryptoException);
  const keys::MemberKeys member =
      keys::WrapMemberKeys(keys::RandomKey(), *rsa.member, *rsa.invitation, keys::RandomKey());
  EXPECT_THROW(WebCryptoHelper::DecryptWorkspaceCommonKey(member.encryptedWorkspaceCommonKeyByInvitationKey,
                                                          member.encryptedInvitationPrivateKeyByMemberKey,
                                                          Secure(rsa.group->ExportKeyPair().second)),
               CryptoException);
}

TEST(WebCryptoHelperTest, PemBodiesBreakTheirLinesAsTheServiceWritesThem) {
  struct Case {
    size_t bytes;
    std::vector<size_t> lines;  // lengths of the lines ended by CR LF, then of the last one
  };
  const std::vector<Case> cases = {
      {1218, {72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 72, 40}},
      {54, {72, 0}},
      {55, {72, 4}},
      {53, {72}},
      {108, {72, 72, 0}},
      {1, {4}},
  };
  const std::string begin = "-----BEGIN PRIVATE KEY-----\n";
  const std::string end = "\n-----END PRIVATE KEY-----";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string der(c.bytes, '\x5a');
    const std::string pem = Plain(WebCryptoHelper::WrapPrivateKeyPem(der));
    ASSERT_EQ(pem.rfind(begin, 0), 0u);
    ASSERT_GE(pem.size(), begin.size() + end.size());
    ASSERT_EQ(pem.substr(pem.size() - end.size()), end);
    const std::string body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
    std::vector<size_t> lines;
    size_t start = 0;
    for (size_t at = body.find("\r\n"); at != std::string::npos; at = body.find("\r\n", start)) {
      lines.push_back(at - start);
      start = at + 2;
    }
    lines.push_back(body.size() - start);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(Base64Decode(body), der);
  }
}

}  // namespace
