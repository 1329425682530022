// The envelope on the hot path: sealing and opening data-channel texts of typical sizes (an input event, a
// clipboard text, a file chunk), against the bare OpenSSL AES-256-CTR + HMAC-SHA256 work on the same bytes
// (the reference, measured in the same run; the ratio shows what the envelope adds: framing, Base64,
// counters, the key lock).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>
#include <string>

#include "session_crypto/session_keys.hpp"

using namespace kiv::session_crypto;

namespace {

std::string text_of(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

void BM_Reference_CtrHmac(benchmark::State& state) {
  auto text = text_of(static_cast<std::size_t>(state.range(0)));
  unsigned char key[32] = {1}, mk[32] = {2}, iv[16] = {3};
  std::string out(text.size(), '\0');
  unsigned char tag[32];
  unsigned int tl = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int l = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &l,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    HMAC(EVP_sha256(), mk, 32, reinterpret_cast<const unsigned char*>(out.data()), out.size(), tag, &tl);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Seal(benchmark::State& state) {
  install_session_keys(SessionKeys::for_host("bench-session", "bench-token"));
  auto text = text_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(encrypt_session_message("kiv-file", text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Open(benchmark::State& state) {
  // The host opens what the viewer seals: seal with the mirrored keys, so that the host's receive keys match.
  auto host = SessionKeys::for_host("bench-session", "bench-token");
  auto viewer = std::make_shared<SessionKeys>();
  viewer->send_key = host->receive_key;
  viewer->send_mac_key = host->receive_mac_key;
  install_session_keys(viewer);
  auto text = text_of(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> sealed;
  for (int i = 0; i < 64; ++i) sealed.push_back(*encrypt_session_message("kiv-file", text));
  install_session_keys(host);
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == sealed.size()) {
      state.PauseTiming();
      install_session_keys(SessionKeys::for_host("bench-session", "bench-token"));  // fresh counters
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(decrypt_session_message("kiv-file", sealed[i++]));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Reference_CtrHmac)->Arg(64)->Arg(4096)->Arg(49152);
BENCHMARK(BM_Seal)->Arg(64)->Arg(4096)->Arg(49152);
BENCHMARK(BM_Open)->Arg(64)->Arg(4096)->Arg(49152);

// Prints each envelope measurement as a ratio of the reference of the same size after the usual table.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Ratios : benchmark::ConsoleReporter {
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (auto& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* size : {"64", "4096", "49152"}) {
    double ref = reporter.ns[std::string("BM_Reference_CtrHmac/") + size];
    if (ref <= 0) continue;
    for (const char* what : {"BM_Seal/", "BM_Open/"}) {
      auto it = reporter.ns.find(std::string(what) + size);
      if (it != reporter.ns.end()) std::printf("%s%s: %.2fx the bare cipher and MAC\n", what, size, it->second / ref);
    }
  }
  benchmark::Shutdown();
  return 0;
}
