// Signing provider binaries, the signature record, its check against the
// trusted keys, and the loading of the trusted keys.
#include "providers/signing.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/x509.h>

#include "base/base64.h"
#include "base/file.h"
#include "providers/signing_keys.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quodra::providers {
namespace {

using ::testing::HasSubstr;
using quodra::testing::ScopedEnv;
using quodra::testing::TempDir;
using testkeys::KeyPair;
using testkeys::NewKeyPair;
using testkeys::WriteKeyFiles;

class SigningTest : public ::testing::Test {
 protected:
  SigningTest() {
    WriteKeyFiles(dir, "keys", pair);
    binary = dir.Write("quodra-provider-x", std::string("\x7f" "ELF provider bytes", 19));
  }

  std::unique_ptr<ProviderSigner> Signer() { return NewProviderSigner(dir / "keys", logger); }

  TempDir dir;
  KeyPair pair = NewKeyPair();
  std::string binary;
  std::ostringstream logText;
  std::shared_ptr<log::Logger> logger = log::NewLogger("signing-test", &logText, 0);
};

TEST_F(SigningTest, SignSaveReadAndVerify) {
  auto sig = Signer()->SignProvider(binary, "x", "1.2.0", "linux_amd64");
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  auto hash = calculateFileHash(binary);
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(hash->size(), 44u);
  EXPECT_EQ(sig->FileHash, *hash);
  EXPECT_EQ(sig->Signature.size(), 88u);
  EXPECT_EQ(sig->SigningKey, pair.pubB64() + "\n");
  EXPECT_EQ(sig->SignerID, "corvelstrand");

  std::string path = dir / "quodra-provider-x.sig";
  ASSERT_FALSE(Signer()->SaveSignatureFile(*sig, path));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->back(), '\n');
  std::vector<std::string> keys;
  const auto doc = nlohmann::ordered_json::parse(*text);
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "version", "platform", "file_hash", "signature",
                                            "signing_key", "signed_at", "signer_id"}));
  EXPECT_THAT(*text, ::testing::ContainsRegex(R"re("signed_at": "[0-9]{4}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9](Z|[+-][0-9][0-9]:[0-9][0-9])")re"));

  auto back = ParseProviderSignature(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Signature, sig->Signature);
  EXPECT_EQ(back->SignedAt, sig->SignedAt);
  auto id = VerifyProviderSignature(*back, {{"release", pair.pubB64()}});
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, "release");
  EXPECT_THAT(logText.str(), HasSubstr("[INFO][signing-test] Signing provider provider=x version=1.2.0 path=" +
                                       binary + "\n"));
  EXPECT_THAT(logText.str(), HasSubstr("[INFO][signing-test] Provider signed successfully provider=x\n"));
}

TEST_F(SigningTest, EveryFieldOfTheMessageIsCovered) {
  auto sig = Signer()->SignProvider(binary, "x", "1.2.0", "linux_amd64");
  ASSERT_TRUE(sig.ok());
  const TrustedKeySet trusted = {{"release", pair.pubB64()}};
  std::vector<std::function<void(ProviderSignature&)>> changes = {
      [](ProviderSignature& s) { s.Provider = "y"; },
      [](ProviderSignature& s) { s.Version = "1.2.1"; },
      [](ProviderSignature& s) { s.Platform = "linux_arm64"; },
      [](ProviderSignature& s) { s.FileHash[0] = s.FileHash[0] == 'A' ? 'B' : 'A'; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    ProviderSignature changed = *sig;
    changes[i](changed);
    auto id = VerifyProviderSignature(changed, trusted);
    ASSERT_FALSE(id.ok()) << i;
    EXPECT_EQ(id.error().message(), "signature does not match any trusted key");
  }
  // The key the record carries is never what makes it verify.
  KeyPair other = NewKeyPair();
  auto untrusted = VerifyProviderSignature(*sig, {{"other", other.pubB64()}});
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(VerifyProviderSignature(*sig, {}).error().message(), "no trusted public keys loaded");
  ProviderSignature shortSig = *sig;
  shortSig.Signature = base::Base64Encode("short");
  EXPECT_EQ(VerifyProviderSignature(shortSig, trusted).error().message(), "invalid signature size");
}

TEST_F(SigningTest, TrustedKeysInDERFormVerifyAndTheDevelopmentKeyNeverDoes) {
  auto sig = Signer()->SignProvider(binary, "x", "1.2.0", "linux_amd64");
  ASSERT_TRUE(sig.ok());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pair.pub.data()),
                                  32),
      EVP_PKEY_free);
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key.get(), &der);
  ASSERT_EQ(n, 44);
  std::string derB64 = base::Base64Encode(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  EXPECT_EQ(derB64.size(), 60u);
  EXPECT_TRUE(VerifyProviderSignature(*sig, {{"der", derB64}}).ok());
  EXPECT_FALSE(VerifyProviderSignature(*sig, {{"dev", kDevelopmentPublicKey}}).ok());
  auto devDer = base::Base64Decode(kDevelopmentPublicKey);
  ASSERT_TRUE(devDer.ok());
  EXPECT_EQ(devDer->size(), 44u);
}

TEST_F(SigningTest, PrivateKeyFiles) {
  struct Case {
    std::string name;
    std::string keyText;
    std::string error;  // empty: signs
  };
  KeyPair other = NewKeyPair();
  std::vector<Case> cases = {
      {"trailing line break", pair.privateFileText() + "\n", ""},
      {"line breaks inside", pair.privateFileText().substr(0, 40) + "\r\n" + pair.privateFileText().substr(40), ""},
      {"32-byte key", base::Base64Encode(pair.seed), "failed to load private key: invalid private key size"},
      {"not base64", "!!!!", "failed to load private key: failed to decode private key: illegal base64 data at input byte 0"},
      {"leading blank", " " + pair.privateFileText(),
       "failed to load private key: failed to decode private key: illegal base64 data at input byte 0"},
      {"halves of two keys", base::Base64Encode(pair.seed + other.pub),
       "failed to load private key: invalid private key: public half does not match the seed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("keys/provider_signing.key", c.keyText);
    auto sig = Signer()->SignProvider(binary, "x", "1", "linux_amd64");
    if (c.error.empty()) {
      ASSERT_TRUE(sig.ok()) << sig.error().message();
      EXPECT_TRUE(VerifyProviderSignature(*sig, {{"k", pair.pubB64()}}).ok());
    } else {
      ASSERT_FALSE(sig.ok());
      EXPECT_EQ(sig.error().message(), c.error);
    }
  }
  std::filesystem::remove(dir / "keys/provider_signing.key");
  EXPECT_THAT(Signer()->SignProvider(binary, "x", "1", "linux_amd64").error().message(),
              ::testing::StartsWith("failed to load private key: failed to read private key file: "));
  dir.Write("keys/provider_signing.key", pair.privateFileText());
  std::filesystem::remove(dir / "keys/provider_signing.pub");
  EXPECT_THAT(Signer()->SignProvider(binary, "x", "1", "linux_amd64").error().message(),
              ::testing::StartsWith("failed to get public key: failed to read public key file: "));
  EXPECT_THAT(Signer()->SignProvider(dir / "missing", "x", "1", "linux_amd64").error().message(),
              ::testing::StartsWith("failed to calculate file hash: failed to open file: open "));
}

TEST(TrustedKeysTest, KeyValidityAndTheOrderOfSources) {
  const std::string k32 = base::Base64Encode(std::string(32, 'a'));
  const std::string k32b = base::Base64Encode(std::string(32, 'b'));
  const std::string k31 = base::Base64Encode(std::string(31, 'a'));
  EXPECT_TRUE(isValidEd25519PublicKey(k32));
  EXPECT_FALSE(isValidEd25519PublicKey(k31));
  EXPECT_FALSE(isValidEd25519PublicKey(base::Base64Encode(std::string(33, 'a'))));
  EXPECT_FALSE(isValidEd25519PublicKey(kDevelopmentPublicKey));
  EXPECT_FALSE(isValidEd25519PublicKey(k32.substr(0, 43)));

  TempDir dir;
  std::string file = dir.Write("keys.json", R"({"a": ")" + k32b + R"(", "c": ")" + k32b + R"("})");
  ScopedEnv env("QUODRA_TRUSTED_KEYS", R"({"a": ")" + k32 + R"(", "b": ")" + k32 + R"(", "short": ")" + k31 + R"("})");
  ScopedEnv fileEnv("QUODRA_TRUSTED_KEYS_FILE", file);
  ScopedEnv dev("QUODRA_DEV_MODE", "true");
  EXPECT_EQ(loadTrustedPublicKeys(), (TrustedKeySet{{"a", k32b}, {"b", k32}, {"c", k32b}}));

  // A value that is not an object of texts is ignored as a whole.
  ScopedEnv mixed("QUODRA_TRUSTED_KEYS", R"({"a": ")" + k32 + R"(", "n": 1})");
  ScopedEnv noFile("QUODRA_TRUSTED_KEYS_FILE", std::nullopt);
  EXPECT_EQ(loadTrustedPublicKeys(), (TrustedKeySet{{"dev", kDevelopmentPublicKey}}));
}

}  // namespace
}  // namespace quodra::providers
