// handle_double: stands in for the "handle.exe" tool.  Copy it into a test
// folder under that name.  Each run appends its command line, one line, to
// "<own executable path>.cmdline" (Windows: GetCommandLineA verbatim; POSIX:
// argv[0..] joined by TAB), then answers as "<exe dir>/handle.script" says.
//
// Script format: the first line (up to LF, a CR before it dropped) is the
// mode; the rest of the file, the body, is used byte for byte.
//
//   lines                 write the body to stdout
//   stderr                write the body to stderr
//   nul                   write the body with each "{NUL}" turned into a NUL byte
//   flood N               write N bytes at once: lines "flood NNNNNN" CR LF,
//                         the last one cut to fit
//   early-then-sleep MS   write the body, flush, then sleep MS ms
//   silent MS             write nothing, sleep MS ms
//
// A missing or unknown script writes "handle_double: no script" to stderr and
// exits 2; every mode above exits 0.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

std::string SelfPath() {
#ifdef _WIN32
  char buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(NULL, buf, sizeof buf);
  return std::string(buf, n);
#else
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
#endif
}

std::string DirOf(const std::string &path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

bool ReadAll(const std::string &path, std::string &out) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

void AppendLine(const std::string &path, const std::string &line) {
  FILE *f = std::fopen(path.c_str(), "ab");
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fclose(f);
}

// Unbuffered, untranslated writes: the bytes reach the pipe exactly and at once.
void Emit(int stream, const std::string &bytes) {
#ifdef _WIN32
  HANDLE h = GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD w = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &w, NULL) ||
        w == 0)
      return;
    done += w;
  }
#else
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = write(stream == 2 ? 2 : 1, bytes.data() + done, bytes.size() - done);
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
#endif
}

void SleepMs(long ms) {
#ifdef _WIN32
  Sleep(static_cast<DWORD>(ms));
#else
  while (ms > 0) {
    long step = ms > 1000 ? 1000 : ms;
    usleep(static_cast<useconds_t>(step) * 1000);
    ms -= step;
  }
#endif
}

long Number(const std::string &mode, size_t at) {
  return at < mode.size() ? std::strtol(mode.c_str() + at, nullptr, 10) : 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string self = SelfPath();
#ifdef _WIN32
  (void)argc;
  (void)argv;
  AppendLine(self + ".cmdline", GetCommandLineA());
#else
  std::string cmd;
  for (int i = 0; i < argc; ++i) {
    if (i) cmd += '\t';
    cmd += argv[i];
  }
  AppendLine(self + ".cmdline", cmd);
#endif

  std::string script;
  if (!ReadAll(DirOf(self) + "handle.script", script)) {
    Emit(2, "handle_double: no script\n");
    return 2;
  }
  size_t eol = script.find('\n');
  std::string mode = script.substr(0, eol);
  if (!mode.empty() && mode.back() == '\r') mode.pop_back();
  std::string body = eol == std::string::npos ? std::string() : script.substr(eol + 1);

  if (mode == "lines") {
    Emit(1, body);
  } else if (mode == "stderr") {
    Emit(2, body);
  } else if (mode == "nul") {
    std::string out;
    for (size_t i = 0; i < body.size();) {
      if (body.compare(i, 5, "{NUL}") == 0) {
        out += '\0';
        i += 5;
      } else {
        out += body[i++];
      }
    }
    Emit(1, out);
  } else if (mode.compare(0, 6, "flood ") == 0) {
    long n = Number(mode, 6);
    std::string out;
    char line[32];
    for (int k = 1; static_cast<long>(out.size()) < n; ++k) {
      std::snprintf(line, sizeof line, "flood %06d\r\n", k);
      out += line;
    }
    out.resize(static_cast<size_t>(n < 0 ? 0 : n));
    Emit(1, out);
  } else if (mode.compare(0, 17, "early-then-sleep ") == 0) {
    Emit(1, body);
    SleepMs(Number(mode, 17));
  } else if (mode.compare(0, 7, "silent ") == 0) {
    SleepMs(Number(mode, 7));
  } else {
    Emit(2, "handle_double: no script\n");
    return 2;
  }
  return 0;
}
