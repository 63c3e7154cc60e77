// Unpacking a provider bundle of about 200 MB of plug-in binaries with the
// secure extractor (bundle preset), with `tar -xzf` of the same archive as
// the floor; and verifying a signed 100 MB provider binary, with
// `sha256sum` of the same file as the floor. Compare the real times:
//   quodra_bench --benchmark_filter='TarGz|Xzf|Verify|Sha256sum'
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <openssl/evp.h>

#include "log/logger.h"
#include "base/base64.h"
#include "providers/security_verifier.h"
#include "providers/signing.h"
#include "security/archive_extractor.h"

namespace {

namespace fs = std::filesystem;
using namespace quodra;

// 25,000,000 bytes per plug-in file. With kPluginFiles at 8, the bundle carries 200,000,000
// payload bytes, which is the figure the two extraction benchmarks report per iteration.
constexpr std::size_t kPluginFileSize = 25 * 1000 * 1000;
constexpr int kPluginFiles = 8;
// Decimal megabytes: 100,000,000 bytes. This is both the size of the signed binary and the byte
// count per iteration for the verify and sha256sum benchmarks.
constexpr std::size_t kBinarySize = 100 * 1000 * 1000;

// Opening with trunc replaces any earlier content, and binary mode writes the bytes with no
// newline translation.
void WriteFile(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Streaming rdbuf() into the string stream copies the whole file in one step, with the bytes
// unchanged.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The built plug-ins beside this benchmark's build directory, the seed of
// realistic binary content; random bytes when none is found.
std::string PluginBytes() {
  char self[PATH_MAX];
  // readlink writes no terminating NUL, so the returned length n bounds the string built below. A
  // result of zero or less leaves bytes empty, which falls through to the random content.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string bytes;
  if (n > 0) {
    // Two parent_path calls climb from the executable to the directory above its own. For example,
    // /x/build/bench/quodra_bench leads to /x/build/plugins.
    fs::path plugins = fs::path(std::string(self, static_cast<std::size_t>(n))).parent_path().parent_path() / "plugins";
    for (const char* name : {"quodra-provider-sqlite", "quodra-provider-postgres"}) {
      // A plug-in that is absent is skipped, and when both exist their contents are concatenated
      // into one seed.
      if (fs::exists(plugins / name)) bytes += ReadFile(plugins / name);
    }
  }
  if (bytes.empty()) {
    // The fixed seed 1 makes the fallback identical on every run. 4 << 20 is 4,194,304 bytes, each
    // the low 8 bits of one 64-bit draw. The fallback also guarantees a non-empty seed, which the
    // fill loops below need to make progress.
    std::mt19937_64 rng(1);
    bytes.resize(4 << 20);
    for (auto& c : bytes) c = static_cast<char>(rng());
  }
  return bytes;
}

// Built once per process. It holds the archive, the signed binary and the trusted key, all under
// one fresh temporary directory that the destructor removes.
struct Fixture {
  fs::path root;
  std::string archive;
  std::string binary;
  providers::TrustedKeySet trusted;
  std::ostringstream discarded;
  // discarded is declared before logger, so the stream already exists when the logger is built
  // from its address.
  std::shared_ptr<log::Logger> logger = log::NewLogger("bench", &discarded, 0);

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "quodra-archive-bench-XXXXXX").string();
    // mkdtemp fills in the six X's inside pattern's own buffer, which is why the writable data()
    // of the string is passed.
    root = ::mkdtemp(pattern.data());
    const std::string seed = PluginBytes();

    // Eight plug-in-sized binaries, each a run of plug-in copies marked
    // with its own index so no two files are alike.
    fs::create_directories(root / "bundle/bin");
    // Each pass appends at most the bytes still missing and stamps i + 1 every 65,536 bytes,
    // starting 4,096 bytes into that pass. With a 4,194,304-byte seed, five full passes reach
    // 20,971,520 bytes and a sixth appends 4,028,480 to end at exactly 25,000,000.
    for (int i = 0; i < kPluginFiles; ++i) {
      std::string data;
      data.reserve(kPluginFileSize);
      while (data.size() < kPluginFileSize) {
        const std::size_t start = data.size();
        data.append(seed, 0, std::min(seed.size(), kPluginFileSize - start));
        for (std::size_t at = start + 4096; at < data.size(); at += 65536) data[at] = static_cast<char>(i + 1);
      }
      WriteFile(root / "bundle/bin" / ("quodra-provider-p" + std::to_string(i)), data);
    }
    WriteFile(root / "bundle/install.sh", "#!/bin/sh\ncp bin/* \"$HOME/.quodra/providers/bin/\"\n");
    WriteFile(root / "bundle/bundle.json", "{\"version\": \"1.0\"}");
    archive = (root / "bundle.tar.gz").string();
    // Archiving "." under -C stores the paths relative to the bundle directory. Any failure
    // aborts, since every extraction benchmark depends on this file.
    std::string cmd = "tar -czf '" + archive + "' -C '" + (root / "bundle").string() + "' .";
    if (std::system(cmd.c_str()) != 0) std::abort();
    // Only the archive is kept. The extraction benchmarks write into separate out-quodra and
    // out-tar directories.
    fs::remove_all(root / "bundle");

    // A 100 MB executable with a record signed by a key made here.
    binary = (root / "quodra-provider-big").string();
    // Whole seed copies are appended until the size is reached, then cut back. With a
    // 4,194,304-byte seed, 24 copies give 100,663,296 bytes, trimmed to 100,000,000.
    std::string data = seed;
    while (data.size() < kBinarySize) data += seed;
    data.resize(kBinarySize);
    WriteFile(binary, data);
    fs::permissions(binary, fs::perms(0755));
    // A new Ed25519 key is made on each run. Raw keys are 32 bytes, and len is reset before the
    // second call because the first call overwrites it with the length it wrote.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    unsigned char priv[32], pub[32];
    std::size_t len = 32;
    EVP_PKEY_get_raw_private_key(key, priv, &len);
    len = 32;
    EVP_PKEY_get_raw_public_key(key, pub, &len);
    EVP_PKEY_free(key);
    const std::string pubB64 = base::Base64Encode(std::string_view(reinterpret_cast<char*>(pub), 32));
    fs::create_directories(root / "keys");
    // The private file holds base64 of 64 bytes, the private key followed by the public one. The
    // public file holds base64 of the public key alone.
    WriteFile(root / "keys/provider_signing.key",
              base::Base64Encode(std::string(reinterpret_cast<char*>(priv), 32) +
                                      std::string(reinterpret_cast<char*>(pub), 32)));
    WriteFile(root / "keys/provider_signing.pub", pubB64);
    auto signer = providers::NewProviderSigner((root / "keys").string(), logger);
    auto sig = signer->SignProvider(binary, "big", "1.0.0", "linux_amd64");
    // The signature file is written beside the binary with a .sig suffix. Either a failed signing
    // or a failed save aborts the process.
    if (!sig.ok() || signer->SaveSignatureFile(*sig, binary + ".sig")) std::abort();
    // Naming the generated public key as trusted makes the signature above one the verifier can
    // accept.
    trusted = {{"bench", pubB64}};
  }
  ~Fixture() { fs::remove_all(root); }
};

// The function-local static builds the fixture on the first benchmark that calls it and tears it
// down at exit. A filter that selects none of these benchmarks never builds it.
Fixture& Data() {
  static Fixture f;
  return f;
}

void BM_ExtractTarGz(benchmark::State& state) {
  Fixture& f = Data();
  const fs::path out = f.root / "out-quodra";
  const auto options = security::ConservativeExtractionOptions();
  for (auto _ : state) {
    // Removal happens outside the timed region. Unlike BM_TarXzf, the directory is not recreated,
    // so the extractor is handed a path that does not exist.
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    // A new extractor is built inside the timed region, so its construction counts toward each
    // iteration.
    auto result = security::NewSecureArchiveExtractor(f.logger)->ExtractTarGz(f.archive, out.string(), &options);
    if (!result.ok()) state.SkipWithError(result.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPluginFiles * kPluginFileSize));
}
BENCHMARK(BM_ExtractTarGz)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

void BM_TarXzf(benchmark::State& state) {
  Fixture& f = Data();
  const fs::path out = f.root / "out-tar";
  // Single quotes keep the paths as single shell words. The timed system() call includes starting
  // both the shell and tar.
  const std::string cmd = "tar -xzf '" + f.archive + "' -C '" + out.string() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    // tar -C needs an existing directory, so it is recreated here while the timer is paused.
    fs::create_directories(out);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tar failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPluginFiles * kPluginFileSize));
}
BENCHMARK(BM_TarXzf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

void BM_VerifyProviderBinary(benchmark::State& state) {
  Fixture& f = Data();
  providers::ProviderMetadata m;
  m.Name = "big";
  m.Repository = "corvelstrand/quodra-providers";
  m.Security.Signed = true;
  auto verifier = providers::NewProviderSecurityVerifier(f.logger, &f.trusted);
  for (auto _ : state) {
    auto result = verifier->VerifyProviderBinary(base::Context::Background(), f.binary, m);
    // The result must both succeed and report a valid signature and a verified checksum. Any other
    // outcome marks the run as failed.
    if (!result.ok() || !result->Valid || !result->ChecksumVerified) state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBinarySize));
}
BENCHMARK(BM_VerifyProviderBinary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

void BM_Sha256sum(benchmark::State& state) {
  Fixture& f = Data();
  // Discarding sha256sum's output leaves process start-up and reading and hashing the file as the
  // measured work.
  const std::string cmd = "sha256sum '" + f.binary + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBinarySize));
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

}  // namespace
