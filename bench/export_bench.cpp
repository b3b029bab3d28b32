// The project export: building a package with data over a large daily history
// database and 100 small daily files (time and peak resident size, which must
// stay far below the database's size), and the download of a package over
// loopback through the file stream against a plain read-and-write loop over
// the same file, both read by the same client, in MB/s. Dry runs use 32 MiB;
// `--large_data` uses 1 GiB for both.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/sqlite/connection.hpp"
#include "server/backup/export_package.hpp"
#include "server/backup_api/stream_file.hpp"
#include "server/http/connection.hpp"
#include "server/http/request.hpp"
#include "server/http/response.hpp"
#include "support/bench_data_dir.hpp"
#include "support/resident.hpp"
#include "support/smoke.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace sqlite = quarn_core::sqlite;
using tcp = asio::ip::tcp;

// Size in MiB of both the large history database and the downloaded package. The benchmark bodies
// read it when they run, so main can still change it after registration.
std::uint64_t g_mib = halvane_bench::sized<std::uint64_t>(32, 1);

// A database of about `mib` MiB of 64 KiB rows of mixed bytes.
void make_db(const fs::path& path, std::uint64_t mib) {
  fs::create_directories(path.parent_path());
  auto db = sqlite::Connection::open(path, sqlite::OpenFlags::read_write | sqlite::OpenFlags::create);
  if (!db) throw std::runtime_error(db.error().joined());
  // With no rollback journal and one transaction around every insert, filling a 1 GiB database
  // does not write the rows twice or commit per row. The table exists even when `mib` is 0, which
  // gives a small valid database without rows.
  if (!db->execute_batch("PRAGMA journal_mode=OFF; CREATE TABLE v(b BLOB); BEGIN"))
    throw std::runtime_error("schema");
  std::string row(64 * 1024, '\0');
  std::uint32_t x = 12345;
  // 16 rows of 64 KiB make 1 MiB, so 32 MiB is 512 rows. `x` carries over from row to row, so the
  // rows differ, while the fixed seed gives the same content on each run.
  for (std::uint64_t i = 0; i < mib * 16; ++i) {
    for (char& c : row) {
      x = x * 1103515245U + 12345U;
      // The top byte is taken because the low bits of this kind of generator repeat after very few
      // steps.
      c = static_cast<char>(x >> 24);
    }
    auto stmt = db->prepare_cached("INSERT INTO v(b) VALUES(?1)");
    if (!stmt || !stmt->bind_blob(1, row) || !stmt->run()) throw std::runtime_error("insert");
  }
  if (!db->execute_batch("COMMIT")) throw std::runtime_error("commit");
}

void BM_ExportWithData(benchmark::State& state) {
  halvane_bench::DataDir dir;
  const fs::path history = dir.path() / "data" / "history";
  make_db(history / "hist-2026-01-01.sqlite", g_mib);
  // The name arithmetic keeps the day within 1 to 28 and gives each file its own date: day 2
  // becomes 01-03, day 28 becomes 02-01 and day 101 becomes 04-18. None of them meets 01-01, the
  // large database.
  for (int day = 2; day <= 101; ++day)
    make_db(history / fmt::format("hist-2026-{:02}-{:02}.sqlite", 1 + day / 28, 1 + day % 28), 0);
  // VmHWM is the highest resident size of the process so far and includes building the databases
  // above. Only the rise from this value to the later one can be put down to the export.
  const long before = halvane_bench::status_kib("VmHWM:");
  for (auto _ : state) {
    auto built = halvane::backup::export_package(dir.path(), true);
    if (!built) {
      state.SkipWithError(built.error().joined().c_str());
      break;
    }
    // Removed inside the loop, so the deletion counts towards the measured time.
    fs::remove(*built);
  }
  state.counters["db_mib"] = static_cast<double>(g_mib);
  state.counters["peak_rss_mib"] = static_cast<double>(halvane_bench::status_kib("VmHWM:")) / 1024.0;
  state.counters["peak_rss_before_mib"] = static_cast<double>(before) / 1024.0;
  // The rate counts the large database's nominal size, not the bytes of the finished package.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_mib * 1024 * 1024));
}

// A package-sized file of mixed bytes.
fs::path make_package(const fs::path& folder) {
  const fs::path path = folder / "master.quarn.zip";
  std::ofstream out(path, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...), and the file is this chunk written
  // `g_mib` times. It is no real archive; the downloads need only its bytes and length.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) % 251);
  for (std::uint64_t i = 0; i < g_mib; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  return path;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect");
  return fd;
}

// Sends one GET and reads until the server closes; the bytes received.
std::uint64_t download(std::uint16_t port) {
  const int fd = connect_loopback(port);
  // `Connection: close` matters: the read loop below ends only when the server closes the
  // connection.
  const std::string req = "GET /export HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) throw std::runtime_error("send");
  std::array<char, 256 * 1024> buf;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // Zero is an orderly close and a negative value an error. Both end the loop, so a broken
    // transfer shows up as a small total. The total includes the response header, which is why
    // callers test for less than the file size, not for equality.
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return total;
}

// The server's own connection layer on one loop thread, streaming a fresh
// hard link of the package on each request (the stream deletes what it sent).
void BM_DownloadStream(benchmark::State& state) {
  halvane_bench::DataDir dir;
  const fs::path master = make_package(dir.path());
  const std::uint64_t size = fs::file_size(master);
  std::atomic<int> counter{0};
  halvane::http::Service service =
      [&](halvane::http::Request&) -> quarn_core::Async<halvane::http::Response> {
    const fs::path link = dir.path() / fmt::format("export-{}.quarn.zip", counter++);
    // A hard link shares the master's data, so no copy is timed and deleting the link leaves the
    // master in place. The counter gives each request a name of its own.
    fs::create_hard_link(master, link);
    auto file = halvane::backup_api::open_download_file(link);
    co_return halvane::http::Response::stream(
        200, halvane::backup_api::stream_file(std::move(*file), link, size));
  };
  asio::io_context ioc;
  // Port 0 lets the system choose a free port, read back below. The acceptor listens from here on,
  // so a client may connect before the loop thread is running.
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  // Spawned before the thread starts, because `run` returns at once when the context has no work.
  asio::co_spawn(ioc,
                 halvane::http::serve(acceptor,
                                      std::make_shared<const halvane::http::Service>(service)),
                 asio::detached);
  std::thread loop([&] { ioc.run(); });
  for (auto _ : state) {
    const std::uint64_t got = download(port);
    if (got < size) state.SkipWithError("short download");
  }
  // The server would otherwise wait for the next connection and `join` would hang. The join must
  // come before the locals captured by reference go away.
  ioc.stop();
  loop.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The reference: one thread reading the file in 64 KiB pieces and writing
// each to the accepted socket after a fixed header.
void BM_DownloadPlainLoop(benchmark::State& state) {
  halvane_bench::DataDir dir;
  const fs::path master = make_package(dir.path());
  const std::uint64_t size = fs::file_size(master);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 16);
  // `addr` was bound with port 0; this call overwrites it with the port actually assigned.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    std::vector<char> buf(halvane::backup_api::kStreamChunk);
    while (!stop) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) break;
      char req[4096];
      (void)::recv(c, req, sizeof req, 0);
      const std::string head = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: {}\r\n"
          "Connection: close\r\n\r\n",
          size);
      (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      std::ifstream in(master, std::ios::binary);
      while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = in.gcount();
        // The package is a whole number of MiB, so after the last full piece the stream still
        // looks good and one more read returns 0 bytes.
        if (n <= 0) break;
        if (::send(c, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) break;
      }
      ::close(c);
    }
  });
  for (auto _ : state) {
    if (download(port) < size) state.SkipWithError("short download");
  }
  // The flag is set first, then the shutdown wakes the thread blocked in `accept`, which fails and
  // leaves the loop so that `join` can return.
  stop = true;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

BENCHMARK(BM_ExportWithData)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
// Real time is needed because the server works on another thread, which the default CPU time of
// the main thread would not count.
BENCHMARK(BM_DownloadStream)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadPlainLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

// Takes `--large_data` out before the library parses the arguments, and sets the size before any
// benchmark builds its files.
int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large_data") == 0)
      g_mib = 1024;
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
