// Keys, signed tokens and a loopback key-set server for the token tests.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace quodra::auth::testing {

inline std::string Base64URL(std::string_view data) {
  return base::Base64Encode(data, base::Base64Form::kRawURL);
}

// An RSA key pair made for the test run.
class RSAKey {
 public:
  RSAKey() : pkey_(EVP_RSA_gen(2048), EVP_PKEY_free) {}

  // The key's JWK object with `kid` and, when not empty, `alg`.
  nlohmann::json JWK(const std::string& kid, const std::string& alg = "RS256") const {
    nlohmann::json k = {{"kty", "RSA"}, {"use", "sig"}, {"kid", kid},
                        {"n", Base64URL(Param(OSSL_PKEY_PARAM_RSA_N))},
                        {"e", Base64URL(Param(OSSL_PKEY_PARAM_RSA_E))}};
    if (!alg.empty()) k["alg"] = alg;
    return k;
  }

  // A compact token over `header` and `claims`, signed with the digest of `alg`.
  std::string Sign(const nlohmann::json& header, const nlohmann::json& claims) const {
    std::string alg = header.value("alg", "RS256");
    const EVP_MD* md = alg == "RS384" ? EVP_sha384() : alg == "RS512" ? EVP_sha512() : EVP_sha256();
    std::string input = Base64URL(header.dump()) + "." + Base64URL(claims.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey_.get());
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return input + "." + Base64URL(sig);
  }

 private:
  std::string Param(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey_.get(), name, &bn);
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
  }

  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey_;
};

// Keys are slow to make: one pair per test program.
inline const RSAKey& TestKey() {
  static RSAKey key;
  return key;
}
inline const RSAKey& OtherKey() {
  static RSAKey key;
  return key;
}

// Serves a key-set document on 127.0.0.1 and counts the requests.
class JWKSServer {
 public:
  explicit JWKSServer(nlohmann::json keys) : body_(nlohmann::json{{"keys", keys}}.dump()) {
    server_.Get("/jwks.json", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only acts on a running server: wait until it runs.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~JWKSServer() {
    server_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/jwks.json"; }
  int hits() const { return hits_; }
  void SetStatus(int status) { status_ = status; }

 private:
  httplib::Server server_;
  std::string body_;
  std::atomic<int> hits_{0};
  std::atomic<int> status_{200};
  int port_ = 0;
  std::thread thread_;
};

inline long long NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace quodra::auth::testing
