// A 100 MiB plugin package uploaded through the real router on loopback: the
// body is spooled below the staging folder and renamed into place, so the
// server's resident size must not grow by the body's size. The anchor is `cp`
// of the same file on the same file system; the upload should stay within
// twice its time.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/http/connection.hpp"
#include "server/routes/app_router.hpp"
#include "support/app/make_app_state.hpp"
#include "support/bench_data_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/resident.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::uint64_t kMib = 100;

// A package-sized file of mixed bytes starting like a zip.
fs::path make_package(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path path = folder / "package.zip";
  std::ofstream out(path, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) % 251);
  chunk[0] = 'P';
  chunk[1] = 'K';
  for (std::uint64_t i = 0; i < kMib; ++i)
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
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

// Sends the file as the body in 256 KiB pieces; the reply's status line.
std::string upload(std::uint16_t port, const fs::path& file, std::uint64_t size) {
  const int fd = connect_loopback(port);
  const std::string head = fmt::format(
      "POST /api/plugins/upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nx-file-name: bench.zip\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n",
      port, size);
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) throw std::runtime_error("send");
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(256 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n <= 0) break;
    std::size_t sent = 0;
    while (sent < static_cast<std::size_t>(n)) {
      const ssize_t k =
          ::send(fd, buf.data() + sent, static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
      if (k <= 0) throw std::runtime_error("send body");
      sent += static_cast<std::size_t>(k);
    }
  }
  std::string reply;
  std::array<char, 4096> rbuf;
  for (;;) {
    const ssize_t n = ::recv(fd, rbuf.data(), rbuf.size(), 0);
    if (n <= 0) break;
    reply.append(rbuf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

void BM_UploadThroughRouter(benchmark::State& state) {
  halvane_test::TempDir tmp;
  const fs::path package = make_package(tmp.data_dir() / "incoming");
  const std::uint64_t size = fs::file_size(package);
  auto app = halvane_test::make_app_state(tmp);
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(ioc,
                 halvane::http::serve(acceptor, std::make_shared<const halvane::http::Service>(
                                                    halvane::routes::app_service(app))),
                 asio::detached);
  std::thread loop([&] { ioc.run(); });
  // One upload first, so the staging folder exists and the peak below is the uploads'.
  (void)upload(port, package, size);
  const fs::path uploads = tmp.data_dir() / "plugins" / ".staging" / "uploads";
  fs::remove_all(uploads);
  const long before = halvane_bench::status_kib("VmHWM:");
  for (auto _ : state) {
    const std::string status = upload(port, package, size);
    if (status != "HTTP/1.1 200 OK") {
      state.SkipWithError(status.c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all(uploads);
    state.ResumeTiming();
  }
  const long after = halvane_bench::status_kib("VmHWM:");
  ioc.stop();
  loop.join();
  state.counters["body_mib"] = static_cast<double>(kMib);
  state.counters["peak_growth_mib"] = static_cast<double>(after - before) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The anchor: `cp` of the same file within the same file system.
void BM_CopyWithCp(benchmark::State& state) {
  halvane_bench::DataDir dir;
  const fs::path package = make_package(dir.path() / "incoming");
  const std::uint64_t size = fs::file_size(package);
  const fs::path target = dir.path() / "copy.zip";
  const std::string command = fmt::format("cp '{}' '{}'", package.string(), target.string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("cp failed");
      break;
    }
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

BENCHMARK(BM_UploadThroughRouter)
    ->Name("upload_100mib")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyWithCp)->Name("cp_100mib")->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
