// Sends HTTP GET requests at a fixed rate over one keep-alive connection and
// prints the latency percentiles: wrk measures the most a server can take, this
// measures how fast each answer comes at a given load.
//   paced_http_load HOST PORT PATH RATE SECONDS [HEADER VALUE]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s HOST PORT PATH RATE SECONDS [HEADER VALUE]\n", argv[0]);
    return 2;
  }
  std::string host = argv[1];
  int port = std::stoi(argv[2]);
  std::string path = argv[3];
  double rate = std::stod(argv[4]);
  double seconds = std::stod(argv[5]);
  httplib::Headers headers;
  if (argc >= 8) headers.emplace(argv[6], argv[7]);

  httplib::Client client(host, port);
  client.set_keep_alive(true);
  using clock = std::chrono::steady_clock;
  auto interval = std::chrono::duration<double>(1.0 / rate);
  auto total = static_cast<long>(rate * seconds);
  std::vector<double> latencyUs;
  latencyUs.reserve(total);
  long errors = 0;
  auto start = clock::now();
  for (long i = 0; i < total; ++i) {
    auto due = start + std::chrono::duration_cast<clock::duration>(interval * i);
    std::this_thread::sleep_until(due);
    auto t0 = clock::now();
    auto res = client.Get(path, headers);
    auto t1 = clock::now();
    if (!res || (res->status != 200 && res->status != 404)) ++errors;
    latencyUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  double elapsed = std::chrono::duration<double>(clock::now() - start).count();
  std::sort(latencyUs.begin(), latencyUs.end());
  auto pct = [&](double p) { return latencyUs[std::min(latencyUs.size() - 1, size_t(p * latencyUs.size()))]; };
  std::printf("%s at %.0f req/s: %ld requests in %.1f s, errors %ld, p50 %.0f us, p99 %.0f us, max %.0f us\n",
              path.c_str(), rate, total, elapsed, errors, pct(0.50), pct(0.99), latencyUs.back());
  return errors == 0 ? 0 : 1;
}
