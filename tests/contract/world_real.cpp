// The contract's world on real files: a fresh folder under the temporary
// folder, on Linux and under Wine alike.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "world.h"

namespace fs = std::filesystem;

namespace contract {
namespace {
fs::path scratch;
}

std::string Scratch() {
  fs::path base = fs::temp_directory_path();
  for (unsigned n = static_cast<unsigned>(std::rand());; ++n) {
    fs::path candidate = base / ("contract-" + std::to_string(n));
    if (fs::create_directory(candidate)) {
      scratch = candidate;
      break;
    }
  }
  return scratch.string() + static_cast<char>(fs::path::preferred_separator);
}

void Cleanup() {
  if (scratch.empty()) return;
  std::error_code ignored;
  // Write bits back first, or Windows would not remove a read-only file.
  for (const auto &entry : fs::recursive_directory_iterator(scratch, ignored))
    fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, ignored);
  fs::remove_all(scratch, ignored);
  scratch.clear();
}

void PutFile(const std::string &path, const std::string &content) {
  std::ofstream(path, std::ios::binary) << content;
}
void PutFolder(const std::string &path) { fs::create_directory(path); }
void MakeReadOnly(const std::string &path) {
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}
bool Present(const std::string &path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}
std::string Read(const std::string &path) {
  if (!Present(path)) return "<missing>";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

#ifdef _WIN32
bool IsLinux() { return false; }
bool IsWine() { return true; }
// The launcher hands the Unix user's id in (see CMakeLists.txt).
bool WineAsRoot() {
  const char *uid = std::getenv("CONTRACT_UNIX_UID");
  return uid != nullptr && std::string(uid) == "0";
}
#else
bool IsLinux() { return true; }
bool IsWine() { return false; }
bool WineAsRoot() { return false; }
#endif

}  // namespace contract
