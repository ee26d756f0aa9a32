// Holds 100 WebSocket connections open to a running daemon and measures getVersion round trips:
// requests per second, median and 99th-percentile latency. Start the daemon first:
//   build/src/bin/engine/engine &  build/bench/rpc_load_bench [rounds]
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  // Rounds count per connection: 200 rounds over 100 connections make 20,000 requests.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  constexpr int kConnections = 100;
  constexpr int kThreads = 4;
  net::io_context io;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve("127.0.0.1", "5555");

  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> clients;
  // All connections are open, handshakes included, before the clock starts. The vector does not
  // change after this until the threads have been joined, so they can index it without a lock.
  try {
    for (int i = 0; i < kConnections; ++i) {
      auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
      net::connect(ws->next_layer(), endpoints);
      ws->handshake("127.0.0.1:5555", "/");
      clients.push_back(std::move(ws));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot open %d connections to 127.0.0.1:5555: %s\n", kConnections,
                 e.what());
    return 1;
  }

  // One list per thread, created up front, so recording a latency needs no lock.
  std::vector<std::vector<double>> latencies(kThreads);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      beast::flat_buffer buffer;
      for (int r = 0; r < rounds; ++r) {
        // Thread t serves every fourth connection: thread 1 takes 1, 5, 9 and so on up to 97, 25
        // in all. No stream is used by two threads.
        for (int c = t; c < kConnections; c += kThreads) {
          const std::string request =
              R"({"jsonrpc":"2.0","id":)" + std::to_string(r) + R"(,"method":"getVersion"})";
          const auto sent = Clock::now();
          // Write and read both block, so each thread has one request under way: at most four at a
          // time, although 100 connections are open.
          clients[c]->write(net::buffer(request));
          clients[c]->read(buffer);
          // read() appends to the buffer, so the reply is dropped before the next one arrives.
          buffer.consume(buffer.size());
          latencies[t].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::ranges::sort(all);
  // The percentiles are plain indices into the sorted list: of 20,000 latencies, the median is
  // element 10,000 and p99 is element 19,800.
  std::printf(
      "connections %d, requests %zu, %.0f requests/s, median %.0f us, p99 %.0f us, max %.0f us\n",
      kConnections, all.size(), all.size() / seconds, all[all.size() / 2],
      all[all.size() * 99 / 100], all.back());
  for (auto& ws : clients) {
    // Passing an error code keeps a failed close from throwing after the figures are printed.
    beast::error_code ignored;
    ws->close(websocket::close_code::normal, ignored);
  }
  return 0;
}
