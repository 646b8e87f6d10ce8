// Which key lookup of the crypto context the attribute crypto manager of
// each kelsum version uses. The context here answers each lookup with a key
// that names the lookup and the link, and records the hints it was given.
#include "Metadata/KvHelpers/AttributeCryptoManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "ThrownBy.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"

using KvHelpersTest::KelsumScope;

namespace {

/// The managers only look keys up; the context's other operations are not
/// theirs to call.
class LookupOnlyContext : public FsCryptoContextBase {
 public:
  void UpdateKeys(const ShareAccessList&) override { ORVIK_THROW(NotImplementedException()); }
  ShareAccess::Access GetAccessData(const LinkId&) override { ORVIK_THROW(NotImplementedException()); }
  MutableBuffer HashName(const std::string&, const SecureString&) const override {
    ORVIK_THROW(NotImplementedException());
  }
  AESEncryptedData Encrypt(const std::string&, const AESCryptoParams&) const override {
    ORVIK_THROW(NotImplementedException());
  }
  AESEncryptedData EncryptData(const SecureString&, const AESCryptoParams&) const override {
    ORVIK_THROW(NotImplementedException());
  }
  std::string Decrypt(MemRange, const AESCryptoParams&) const override { ORVIK_THROW(NotImplementedException()); }
  SecureString DecryptSecure(MemRange, const AESCryptoParams&) const override {
    ORVIK_THROW(NotImplementedException());
  }
  SecureString GenerateKey() const override { ORVIK_THROW(NotImplementedException()); }
};

// Puts the lookup into the returned key: for the same link the forward lookup gives "fwd " plus
// the link's text, and the backward one "bwd " plus that text. One comparison of the key thus
// shows both which lookup ran and which link reached it.
class KeyNamingContext : public LookupOnlyContext {
 public:
  SecureString GetFwdCryptoKey(const LinkId& link) override {
    return SecureString(("fwd " + link.ToString()).c_str());
  }
  SecureString GetBwdCryptoKey(const LinkId& link, const FsEntryHints& hints) override {
    // The forward lookup takes no hints, so a manager that uses it leaves bwdHints empty.
    bwdHints.push_back(hints);
    return SecureString(("bwd " + link.ToString()).c_str());
  }
  std::vector<FsEntryHints> bwdHints;
};

// Both lookups fail with the same exception type and text, so the propagation test need not know
// which one a version picks.
class FailingContext : public LookupOnlyContext {
 public:
  SecureString GetFwdCryptoKey(const LinkId&) override { ORVIK_THROW(CryptoException("no chain")); }
  SecureString GetBwdCryptoKey(const LinkId&, const FsEntryHints&) override {
    ORVIK_THROW(CryptoException("no chain"));
  }
};

}  // namespace

TEST(AttributeCryptoManager, EachVersionUsesItsLookup) {
  struct Case {
    KelsumVersion version;
    const char* lookup;
  };
  const LinkId link(FileId(12, 3));
  for (const Case& c : {Case{KelsumVersion::V3, "fwd"}, Case{KelsumVersion::V4, "bwd"},
                        Case{KelsumVersion::V10, "bwd"}, Case{KelsumVersion::V12, "bwd"}}) {
    SCOPED_TRACE(c.version.ToString());
    // A fresh context for each case keeps the hints recorded for one version out of the next one's
    // check.
    KeyNamingContext context;
    const auto manager = AttributeCryptoManagerBase::Create(context, c.version);
    EXPECT_EQ(std::string(manager->GetCryptoKey(link)), std::string(c.lookup) + " " + link.ToString());
    // For V3 the list is empty and the body does not run. For the backward versions it checks that
    // the manager passed hints without an entry.
    for (const FsEntryHints& hints : context.bwdHints) {
      EXPECT_FALSE(hints.entry.has_value());
    }
  }
}

TEST(AttributeCryptoManager, TheUnknownVersionIsTheKelsums) {
  KeyNamingContext context;
  const LinkId link(FileId(12, 3));
  {
    // The inner block ends this scope before the next one begins, so the first creation resolves
    // Unknown to V3 while the second finds no known version to resolve it to.
    KelsumScope kelsum(KelsumVersion::V3);
    EXPECT_EQ(std::string(AttributeCryptoManagerBase::Create(context, KelsumVersion::Unknown)->GetCryptoKey(link)),
              "fwd " + link.ToString());
  }
  KelsumScope unknown(KelsumVersion::Unknown);
  // The lambda creates the manager and asks it for no key, so the refusal has to come from Create
  // itself.
  EXPECT_EQ(MessageOf<AssertionFailedException>(
                [&] { AttributeCryptoManagerBase::Create(context, KelsumVersion::Unknown); }),
            "Querying the kelsum version before it is known.");
}

TEST(AttributeCryptoManager, LookupFailuresPropagate) {
  FailingContext context;
  // V3 takes the forward lookup; V11 lies between V10 and V12, which both take the backward one.
  for (const KelsumVersion version : {KelsumVersion::V3, KelsumVersion::V11}) {
    const auto manager = AttributeCryptoManagerBase::Create(context, version);
    // A default LinkId is enough here, because FailingContext throws without looking at its
    // argument.
    EXPECT_EQ(MessageOf<CryptoException>([&] { manager->GetCryptoKey(LinkId()); }), "no chain");
  }
}
