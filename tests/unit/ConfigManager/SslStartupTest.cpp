/*
 * Checks how the locations of CA certificates are chosen and that repeated SSL initialization does
 * its work once. Apart from FindExistingPath, results are read from the log: a test calls the code
 * and then RootLines, which hands over the root logger's lines and empties the capture. The
 * environment tests set the variables whose names OpenSSL supplies before they call
 * ConfigureCALocations.
 */
#include "ConfigManager/SslStartup.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <Poco/Logger.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/Utils/TextUtils.h"
#include "LogCapture.h"
#include "ScopedEnvironment.h"
#include "TempDir.h"

namespace {

using test_support::ScopedEnvironment;

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

class SslStartupTest : public ::testing::Test {
 protected:
  SslStartupTest()
      : log_(CapturedLog::Instance()),
        level_(Poco::Message::PRIO_INFORMATION),
        directory_(temp_.Path().string()),
        context_(SSL_CTX_new(TLS_client_method())) {
    fs::create_directories(directory_ / "certs");
    std::ofstream(directory_ / "ca.pem") << "not a certificate\n";
    // Lines left over from earlier tests are dropped here, so a test sees only what came after its
    // setup.
    log_.Flush();
    log_.Clear();
  }
  ~SslStartupTest() override { SSL_CTX_free(context_); }

  // Root-logger lines since the last call.
  std::vector<std::string> RootLines() {
    std::vector<std::string> texts;
    for (const CapturedLog::Line& line : log_.Flush()) {
      if (line.source.empty()) {
        texts.push_back(line.Text());
      }
    }
    // Clearing comes after the copy, so that the next call returns new lines only;
    // InitializesOnlyOnce relies on this.
    log_.Clear();
    return texts;
  }

  CapturedLog& log_;
  ScopedRootLevel level_;
  // Must stay declared before directory_, which is initialized from its path; members are
  // initialized in declaration order.
  TempDir temp_;
  fs::path directory_;
  SSL_CTX* context_;
};

TEST_F(SslStartupTest, FindExistingPathTakesTheFirstThatExists) {
  const std::string file = (directory_ / "ca.pem").string();
  const std::string dir = (directory_ / "certs").string();
  const std::string missing = (directory_ / "missing").string();
  // Null entries and paths that do not exist are passed over, and a file counts as much as a
  // directory. If nothing is left, the result is an empty string.
  EXPECT_EQ(FindExistingPath({nullptr, missing.c_str(), file.c_str(), dir.c_str()}), file);
  EXPECT_EQ(FindExistingPath({dir.c_str(), file.c_str()}), dir);
  EXPECT_EQ(FindExistingPath({nullptr, missing.c_str()}), "");
  EXPECT_EQ(FindExistingPath({}), "");
}

TEST_F(SslStartupTest, EnvironmentComesFirst) {
  const std::string file = (directory_ / "ca.pem").string();
  const std::string dir = (directory_ / "certs").string();
  ScopedEnvironment caFile(X509_get_default_cert_file_env(), file);
  ScopedEnvironment caDir(X509_get_default_cert_dir_env(), dir);
  ConfigureCALocations(context_);
  const std::vector<std::string> lines = RootLines();
  EXPECT_THAT(lines, Contains("SSL is using path for CA certificates: " + dir + " and CA file: " + file));
  // The file is no certificate: loading fails, which is only a warning.
  EXPECT_THAT(lines, Contains("SSL configuration failed. It's possible tls handshake might fail"));
}

TEST_F(SslStartupTest, MissingEnvironmentPathsAreSkipped) {
  ScopedEnvironment caFile(X509_get_default_cert_file_env(), (directory_ / "missing.pem").string());
  ScopedEnvironment caDir(X509_get_default_cert_dir_env(), (directory_ / "missing").string());
  ConfigureCALocations(context_);
  const std::vector<std::string> lines = RootLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], HasSubstr("SSL is using path for CA certificates: "));
  EXPECT_THAT(lines[0], testing::Not(HasSubstr("missing")));
}

TEST_F(SslStartupTest, InitializesOnlyOnce) {
  InitializeSSL();
  InitializeSSL();
  const std::vector<std::string> lines = RootLines();
  // At most one, not exactly one: if SSL was already initialized in this process, neither call
  // logs the line.
  EXPECT_LE(std::count(lines.begin(), lines.end(), "Initializing SSL"), 1);
  InitializeSSL();
  EXPECT_THAT(RootLines(), testing::Not(Contains("Initializing SSL")));
}

}  // namespace
