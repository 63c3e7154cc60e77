// The provider binary verifier over binaries and signature records made in
// the test, and over the real SQLite plug-in.
#include "providers/security_verifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/signing_keys.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace quodra::providers {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using quodra::testing::TempDir;

// The hex escape and "ELF" are separate literals so the escape does not absorb the following hex
// letter. The explicit length keeps all four bytes.
const std::string kELF("\x7f" "ELF", 4);

// An issue without its remediation text, comparable with == so a whole list of expected issues can
// be checked at once.
struct Issue {
  std::string severity, category, description;
  bool operator==(const Issue&) const = default;
};

// Copies the result's issues in order, so the tests also check the order in which checks report.
std::vector<Issue> Issues(const SecurityVerificationResult& r) {
  std::vector<Issue> out;
  for (const auto& i : r.SecurityIssues) out.push_back({i.Severity, i.Category, i.Description});
  return out;
}

// Found by googletest through argument-dependent lookup, so a failed comparison prints readable
// issues instead of raw bytes.
void PrintTo(const Issue& i, std::ostream* os) { *os << i.severity << "/" << i.category << ": " << i.description; }

// Builds metadata for a provider named "x"; the default repository's owner is the one the verifier
// accepts as a trusted publisher.
ProviderMetadata Metadata(std::string repository = "corvelstrand/quodra-providers-database") {
  ProviderMetadata m;
  m.Name = "x";
  m.Repository = std::move(repository);
  return m;
}

class VerifierTest : public ::testing::Test {
 protected:
  // A file of `size` bytes starting with `head` (the rest zeros), mode 0755.
  std::string Binary(const std::string& name, const std::string& head, std::int64_t size = 4096) {
    std::string path = dir / name;
    dir.Write(name, head);
    // truncate pads the file with zero bytes up to `size`, or cuts it short, so the size cases
    // need no large writes.
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    fs::permissions(path, fs::perms(0755));
    return path;
  }

  base::Result<SecurityVerificationResult> Verify(const std::string& path, const ProviderMetadata& m) {
    // Makes a fresh verifier for each call, trusting only the fixture's key set and logging into
    // logText.
    return NewProviderSecurityVerifier(logger, &trusted)->VerifyProviderBinary(base::Context::Background(), path, m);
  }

  // Signs `path` as provider `name` with `pair` and saves "<path>.sig".
  void Sign(const std::string& path, const testkeys::KeyPair& pair, const std::string& name = "x") {
    // The signer reads its key from files under "keys", so the chosen key pair is written there
    // before each signing.
    testkeys::WriteKeyFiles(dir, "keys", pair);
    auto signer = NewProviderSigner(dir / "keys", logger);
    // The record binds the file to a provider name, version and platform; the name lets the
    // verifier detect a record made for another provider.
    auto sig = signer->SignProvider(path, name, "1.0.0", "linux_amd64");
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    // SaveSignatureFile returns a null error on success, hence ASSERT_FALSE.
    ASSERT_FALSE(signer->SaveSignatureFile(*sig, path + ".sig"));
  }

  TempDir dir;
  testkeys::KeyPair key = testkeys::NewKeyPair();
  // Only the fixture's key is trusted; a key pair made later in a test is unknown to the verifier.
  TrustedKeySet trusted = {{"release", key.pubB64()}};
  std::ostringstream logText;
  std::shared_ptr<log::Logger> logger = log::NewLogger("verifier-test", &logText, 0);
};

TEST_F(VerifierTest, SizeHeaderPublisherAndThreatChecks) {
  struct Case {
    std::string name;
    std::string head;
    std::int64_t size;
    std::string repository;
    std::vector<Issue> issues;
  };
  const std::string untrusted = "provider from untrusted publisher: ";
  std::vector<Case> cases = {
      {"1023 bytes", kELF, 1023, "corvelstrand/p", {{"medium", "size", "binary size 1023 is suspiciously small"}}},
      {"1024 bytes", kELF, 1024, "corvelstrand/p", {}},
      {"exactly the maximum", kELF, 104857600, "corvelstrand/p", {}},
      {"one byte over the maximum", kELF, 104857601, "corvelstrand/p",
       {{"medium", "size", "binary size 104857601 exceeds maximum allowed size 104857600"}}},
      {"Windows executable", "MZ", 4096, "corvelstrand/p", {}},
      {"macOS executable", "\xcf\xfa\xed\xfe", 4096, "corvelstrand/p", {}},
      {"big-endian Mach-O", "\xfe\xed\xfa\xce", 4096, "corvelstrand/p", {}},
      {"shell script", "#!/bin/sh\necho hi\n", 4096, "corvelstrand/p",
       {{"critical", "threat", "binary does not have a valid executable header"}}},
      {"exec( in the first block", kELF + std::string(100, 'a') + "exec(", 4096, "corvelstrand/p",
       {{"critical", "threat", "suspicious pattern detected in binary: exec("}}},
      {"owner differs in case", kELF, 4096, "Corvelstrand/p",
       {{"high", "publisher", untrusted + "Corvelstrand (expected: corvelstrand)"}}},
      {"other owner", kELF, 4096, "acme/quodra-providers",
       {{"high", "publisher", untrusted + "acme (expected: corvelstrand)"}}},
      {"no repository", kELF, 4096, "", {{"high", "publisher", untrusted + " (expected: corvelstrand)"}}},
      {"owner without a slash", kELF, 4096, "corvelstrand", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Binary("quodra-provider-x", c.head, c.size);
    auto r = Verify(path, Metadata(c.repository));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Issues(*r), c.issues);
    // Any issue, even a medium one, clears Valid.
    EXPECT_EQ(r->Valid, c.issues.empty());
    // The file size is stored as a decimal string, and the checksum as 64 hex characters.
    EXPECT_EQ(r->VerificationData["file_size"], std::to_string(c.size));
    EXPECT_EQ(r->VerificationData["sha256_checksum"].size(), 64u);
    // With no signature required, neither the checksum nor the signature counts as verified.
    EXPECT_FALSE(r->ChecksumVerified);  // nothing published to compare with
    EXPECT_FALSE(r->SignatureVerified);
  }
}

TEST_F(VerifierTest, UnusableFilesEndTheVerification) {
  std::string plain = Binary("plain", kELF);
  fs::permissions(plain, fs::perms(0644));
  fs::create_directory(dir / "d");
  struct Case {
    std::string path, error;
  };
  for (const Case& c : std::vector<Case>{
           {plain, "file access verification failed: binary is not executable"},
           {dir / "d", "file access verification failed: path is a directory, not a file"},
           {dir / "missing", "file access verification failed: cannot access binary file: stat " + (dir / "missing") +
                                 ": No such file or directory"}}) {
    auto r = Verify(c.path, Metadata());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(VerifierTest, SBOMBesideTheBinary) {
  ProviderMetadata m = Metadata();
  m.Security.SBOM = true;
  std::string bare = Binary("quodra-provider-x", kELF);
  std::string withExt = Binary("tool.bin", kELF);

  auto missing = Verify(bare, m);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(Issues(*missing),
            (std::vector<Issue>{{"medium", "sbom", "SBOM file not found: " + bare + ".sbom.json"}}));
  auto missingExt = Verify(withExt, m);
  ASSERT_TRUE(missingExt.ok());
  // With an extension, it is replaced: "tool.bin" looks for "tool.sbom.json".
  EXPECT_EQ(Issues(*missingExt), (std::vector<Issue>{{"medium", "sbom", "SBOM file not found: " + (dir / "tool.sbom.json")}}));

  dir.Write("quodra-provider-x.sbom.json", "");
  // An existing but empty SBOM is still an issue.
  EXPECT_EQ(Issues(*Verify(bare, m)), (std::vector<Issue>{{"medium", "sbom", "SBOM file is empty"}}));
  dir.Write("quodra-provider-x.sbom.json", R"({"bomFormat":"CycloneDX"})");
  auto found = Verify(bare, m);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->Valid);
  EXPECT_TRUE(found->SBOMVerified);
  // The size is the SBOM's byte count: the 25 characters of the JSON written above.
  EXPECT_EQ(found->VerificationData["sbom_size"], "25");
}

TEST_F(VerifierTest, SignatureRecordsAgainstTheTrustedKeys) {
  ProviderMetadata signedMeta = Metadata();
  signedMeta.Security.Signed = true;
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> prepare;
    ProviderMetadata metadata;
    std::string error;  // empty: verifies
  };
  const std::string failed = "signature verification failed: ";
  // Each case either verifies, fails the signature check with the given text, or, for "-", skips
  // the check.
  std::vector<Case> cases = {
      {"trusted key", [&](const std::string& p) { Sign(p, key); }, signedMeta, ""},
      {"untrusted key", [&](const std::string& p) { Sign(p, testkeys::NewKeyPair()); }, signedMeta,
       failed + "signature does not match any trusted key"},
      {"binary changed after signing",
       [&](const std::string& p) {
         // The file is rewritten and cut back to 4096 bytes, so its size is unchanged and only the
         // content hash differs from the record.
         Sign(p, key);
         dir.Write("quodra-provider-x", kELF + "changed");
         ASSERT_EQ(::truncate(p.c_str(), 4096), 0);
       },
       signedMeta, failed + "file hash in signature record does not match the binary"},
      {"record of another provider", [&](const std::string& p) { Sign(p, key, "y"); }, signedMeta,
       failed + "signature record is for provider y, not x"},
      {"record that does not decode", [&](const std::string&) { dir.Write("quodra-provider-x.sig", "{"); },
       signedMeta, failed + "invalid signature record: not valid JSON"},
      {"missing record", [](const std::string&) {}, signedMeta,
       "signature file not found: " + (dir / "quodra-provider-x.sig")},
      {"unsigned provider", [&](const std::string& p) { Sign(p, testkeys::NewKeyPair()); }, Metadata(), "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the previous case's record keeps cases independent; Binary then rewrites the binary
    // from scratch.
    fs::remove(dir / "quodra-provider-x.sig");
    std::string path = Binary("quodra-provider-x", kELF);
    c.prepare(path);
    auto r = Verify(path, c.metadata);
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (c.error == "-") {  // the check does not run
      EXPECT_TRUE(Issues(*r).empty());
      EXPECT_TRUE(r->Valid);
      EXPECT_FALSE(r->SignatureVerified);
      EXPECT_FALSE(r->ChecksumVerified);
    } else if (c.error.empty()) {
      EXPECT_TRUE(Issues(*r).empty());
      EXPECT_TRUE(r->Valid);
      EXPECT_TRUE(r->SignatureVerified);
      // A verified signature also marks the checksum as verified, since the record carries the
      // file's hash.
      EXPECT_TRUE(r->ChecksumVerified);
    } else {
      // Every signature failure is a single critical issue; the remediation is checked separately
      // because Issue omits it.
      EXPECT_EQ(Issues(*r), (std::vector<Issue>{{"critical", "signature", c.error}}));
      EXPECT_EQ(r->SecurityIssues[0].Remediation, "Only use providers from trusted sources");
      EXPECT_FALSE(r->Valid);
      EXPECT_FALSE(r->SignatureVerified);
      EXPECT_FALSE(r->ChecksumVerified);
    }
  }
}

TEST_F(VerifierTest, TheRealSQLitePluginWithARecordMadeForIt) {
  const std::string plugin = quodra::testing::BuiltProgram("plugins/quodra-provider-sqlite");
  ASSERT_TRUE(fs::exists(plugin)) << plugin;
  std::string path = dir / "quodra-provider-sqlite";
  fs::copy_file(plugin, path);
  ProviderMetadata m = Metadata();
  m.Name = "sqlite";
  m.Security.Signed = true;
  Sign(path, key, "sqlite");
  auto r = Verify(path, m);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The real plug-in must pass the header, size, threat and publisher checks with no issues.
  EXPECT_TRUE(Issues(*r).empty()) << ToJSON(*r).dump();
  EXPECT_TRUE(r->Valid);
  EXPECT_TRUE(r->SignatureVerified);
  EXPECT_TRUE(r->ChecksumVerified);
  EXPECT_EQ(r->VerificationData["threat_scan"], "passed");
  EXPECT_EQ(r->VerificationData["publisher"], "corvelstrand");

  auto json = ToJSON(*r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  // ToJSON writes keys in this fixed order; issues are not listed when there are none.
  EXPECT_EQ(keys, (std::vector<std::string>{"valid", "signature_verified", "sbom_verified", "checksum_verified",
                                            "trusted_publisher", "verification_data"}));
  // The summary line is logged at INFO under the logger's name, with each flag and the issue count
  // as key=value pairs.
  EXPECT_THAT(logText.str(),
              HasSubstr("[INFO][verifier-test] Security verification completed provider=sqlite valid=true "
                        "signature_verified=true sbom_verified=false checksum_verified=true "
                        "trusted_publisher=true issues_count=0\n"));
}

}  // namespace
}  // namespace quodra::providers
