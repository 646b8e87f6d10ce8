#include "Crypto/OpenSslSupport.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

std::string CodeZeroText() {
  char text[256];
  ERR_error_string_n(0, text, sizeof(text));
  return text;
}

TEST(GetOpenSslErrorTest, ReportsQueuedErrorsOldestFirst) {
  ERR_clear_error();
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  const std::string first = GetOpenSslError();
  const std::string second = GetOpenSslError();
  EXPECT_EQ(first.rfind("error:", 0), 0u) << first;
  EXPECT_NE(first.find("bad decrypt"), std::string::npos) << first;
  EXPECT_NE(second.find("no start line"), std::string::npos) << second;
  EXPECT_EQ(GetOpenSslError(), CodeZeroText());
}

TEST(GetOpenSslErrorTest, FailureMessageTakesTheFirstErrorAndDropsTheRest) {
  ERR_clear_error();
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  const std::string message = OpenSslFailure("EVP_DecryptFinal_ex failed: ");
  EXPECT_EQ(message.rfind("EVP_DecryptFinal_ex failed: error:", 0), 0u) << message;
  EXPECT_NE(message.find("bad decrypt"), std::string::npos) << message;
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(PassphraseCallbackTest, CopiesAtMostTheBufferWithoutTerminator) {
  char buffer[8];
  std::memset(buffer, '#', sizeof(buffer));
  char longPhrase[] = "a much longer pass phrase";
  EXPECT_EQ(PassphraseCallback(buffer, 8, 0, longPhrase), 8);
  EXPECT_EQ(std::string(buffer, 8), "a much l");

  std::memset(buffer, '#', sizeof(buffer));
  char shortPhrase[] = "abc";
  EXPECT_EQ(PassphraseCallback(buffer, 8, 1, shortPhrase), 3);
  EXPECT_EQ(std::string(buffer, 8), "abc#####");

  char empty[] = "";
  EXPECT_EQ(PassphraseCallback(buffer, 8, 0, empty), 0);
  EXPECT_EQ(NoPassphraseCallback(buffer, 8, 0, nullptr), -1);
}

TEST(EnsureOpenSslAlgorithmsTest, MakesCiphersKnownByName) {
  EnsureOpenSslAlgorithms();
  EnsureOpenSslAlgorithms();
  EXPECT_NE(EVP_get_cipherbyname("aes-256-cbc"), nullptr);
  EXPECT_NE(EVP_get_digestbyname("sha512"), nullptr);
}

TEST(X509ErrorTextTest, DescribesVerificationCodes) {
  EXPECT_EQ(X509ErrorText(0), "ok");
  EXPECT_EQ(X509ErrorText(10), "certificate has expired");
  EXPECT_EQ(X509ErrorText(18), "self-signed certificate");
}

}  // namespace
