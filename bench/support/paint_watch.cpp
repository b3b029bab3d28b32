// bench_paint_watch: starts a program and times it to the first moment it
// shows what is asked for, then leaves it running and prints
// "<milliseconds> <pid>".
//
//   bench_paint_watch --colour RRGGBB --rows N [--timeout S] -- program args…
//     waits until the screen's middle column holds at least N pixels of that
//     exact colour (a page's solid band, such as the console's top bar);
//   bench_paint_watch --health PORT [--timeout S] -- program args…
//     waits until GET /api/health on 127.0.0.1:PORT answers 200.
//
// The clock starts just before the fork, so the program's whole start-up is
// counted. One column of the root window is cheap to read, so sampling every
// few milliseconds hardly slows what it watches.

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int usage() {
  std::fprintf(stderr,
               "usage: bench_paint_watch (--colour RRGGBB --rows N | --health PORT) "
               "[--timeout S] -- program args...\n");
  return 2;
}

bool health_answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char head[32] = {};
      const ssize_t got = ::recv(fd, head, sizeof head - 1, MSG_WAITALL);
      ok = got >= 12 && std::strncmp(head, "HTTP/1.1 200", 12) == 0;
    }
  }
  ::close(fd);
  return ok;
}

// The middle column of the screen as 0xRRGGBB values.
std::vector<guint32> middle_column(GdkWindow* root) {
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* column = gdk_pixbuf_get_from_window(root, width / 2, 0, 1, height);
  std::vector<guint32> colours;
  if (!column) return colours;
  const int stride = gdk_pixbuf_get_rowstride(column);
  const guchar* pixels = gdk_pixbuf_read_pixels(column);
  for (int y = 0; y < gdk_pixbuf_get_height(column); ++y) {
    const guchar* p = pixels + static_cast<ptrdiff_t>(y) * stride;
    colours.push_back((guint32{p[0]} << 16) | (guint32{p[1]} << 8) | p[2]);
  }
  g_object_unref(column);
  return colours;
}

int column_matches(GdkWindow* root, guint32 rgb) {
  const auto colours = middle_column(root);
  return static_cast<int>(std::count(colours.begin(), colours.end(), rgb));
}

// What the column held instead, so a missed colour can be told apart from a
// page that never came.
void print_column(GdkWindow* root) {
  std::map<guint32, int> counts;
  for (const guint32 c : middle_column(root)) ++counts[c];
  std::vector<std::pair<int, guint32>> ranked;
  for (const auto& [colour, n] : counts) ranked.emplace_back(n, colour);
  std::sort(ranked.rbegin(), ranked.rend());
  std::fprintf(stderr, "bench_paint_watch: the middle column holds");
  for (std::size_t i = 0; i < ranked.size() && i < 6; ++i)
    std::fprintf(stderr, " %06x×%d", ranked[i].second, ranked[i].first);
  std::fprintf(stderr, "\n");
}

}  // namespace

int main(int argc, char** argv) {
  long colour = -1;
  int rows = 0;
  int port = 0;
  double timeout = 60;
  int first = 1;
  for (; first < argc; ++first) {
    const std::string arg = argv[first];
    if (arg == "--") {
      ++first;
      break;
    }
    if (first + 1 >= argc) return usage();
    const char* value = argv[++first];
    if (arg == "--colour")
      colour = std::strtol(value, nullptr, 16);
    else if (arg == "--rows")
      rows = std::atoi(value);
    else if (arg == "--health")
      port = std::atoi(value);
    else if (arg == "--timeout")
      timeout = std::atof(value);
    else
      return usage();
  }
  const bool watch_screen = colour >= 0 && rows > 0;
  if (first >= argc || watch_screen == (port > 0)) return usage();
  std::vector<char*> command(argv + first, argv + argc);
  command.push_back(nullptr);
  GdkWindow* root = nullptr;
  if (watch_screen) {
    if (!gtk_init_check(nullptr, nullptr)) {
      std::fprintf(stderr, "bench_paint_watch: no display\n");
      return 2;
    }
    root = gdk_get_default_root_window();
  }

  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    // The caller reads our standard output to its end; the program must not
    // hold it open.
    ::dup2(2, 1);
    ::execvp(command[0], command.data());
    std::perror(command[0]);
    _exit(127);
  }
  const auto deadline = start + std::chrono::duration<double>(timeout);
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      std::fprintf(stderr, "bench_paint_watch: %s ended before it was seen\n", command[0]);
      return 1;
    }
    const bool seen = watch_screen ? column_matches(root, static_cast<guint32>(colour)) >= rows
                                   : health_answers(port);
    if (seen) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      std::printf("%.1f %d\n", ms, static_cast<int>(child));
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(watch_screen ? 4 : 2));
  }
  std::fprintf(stderr, "bench_paint_watch: %s not seen within %.0f s\n", command[0], timeout);
  if (watch_screen) print_column(root);
  return 1;
}
