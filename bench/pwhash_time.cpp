// Times libsodium's argon2id password hash (crypto_pwhash_str) at one cost,
// the way velmoriad-server stores passwords. Built and run by
// server_accounts_bench.sh. Usage: pwhash_time OPSLIMIT MEMLIMIT_KIB COUNT
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4 || sodium_init() < 0) return 2;
  const unsigned long long ops = std::strtoull(argv[1], nullptr, 10);
  const size_t mem = std::strtoull(argv[2], nullptr, 10) * 1024;
  const int count = std::atoi(argv[3]);
  const char password[] = "contraseña-de-benchmark";
  char out[crypto_pwhash_STRBYTES];
  double total = 0, best = 1e9;
  for (int i = 0; i < count; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (crypto_pwhash_str_alg(out, password, sizeof password - 1, ops, mem, crypto_pwhash_ALG_ARGON2ID13) != 0) {
      return 1;
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    total += ms;
    if (ms < best) best = ms;
  }
  std::printf("RESULT hashes=%d mean_ms=%.1f best_ms=%.1f\n", count, total / count, best);
  return 0;
}
