// Writes the manifest of a new version's folder, for its publisher to sign:
//   updater-manifest <folder>
//   minisign -S -s <key> -m <folder>/updater-manifest.txt -t "version=X.Y.Z"
// Lists every entry of the folder as it stands, hashes every file, and
// writes <folder>/updater-manifest.txt (docs/manifest.md).  Exit code 0 when
// written, 1 when the folder cannot be listed so (the reason on stderr), 2
// for a wrong call.
#include <cstdio>
#include <string>
#include <vector>

#include "files/manifest.h"
#include "tools/manifest_walk.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

int Run(int argc, const std::string &folder) {
  if (argc != 2) {
    std::fputs(
        "usage: updater-manifest <folder>\n"
        "  writes <folder>/updater-manifest.txt, to be signed with\n"
        "  minisign -S -s <key> -m <folder>/updater-manifest.txt -t \"version=X.Y.Z\"\n",
        stderr);
    return 2;
  }
  std::vector<SeenEntry> entries;
  std::string error;
  if (!WalkFolder(folder, &entries, &error)) {
    std::fprintf(stderr, "updater-manifest: %s\n", error.c_str());
    return 1;
  }
  Manifest manifest;
  manifest.entries = entries;
  const std::string text = ManifestText(manifest);
  // What is written must read back as the same entries: the check the
  // updater makes, made here first.
  Manifest again;
  ManifestProblem problem;
  if (!ParseManifest(text, &again, &problem) || ManifestText(again) != text) {
    std::fprintf(stderr, "updater-manifest: the manifest would not read back: %s (line %u)\n",
                 ManifestFaultText(problem.fault), static_cast<unsigned>(problem.line));
    return 1;
  }
  if (!WriteManifest(folder, text, &error)) {
    std::fprintf(stderr, "updater-manifest: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s: %u entries\n", kManifestName, static_cast<unsigned>(entries.size()));
  return 0;
}

}  // namespace

#ifdef _WIN32
// The folder's name as Windows gives it, in UTF-8 for the walk.
int wmain(int argc, wchar_t **argv) {
  std::string folder;
  if (argc == 2) {
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argv[1], -1, nullptr, 0,
                                         nullptr, nullptr);
    if (size <= 0) return Run(0, folder);
    folder.assign(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argv[1], -1, &folder[0], size, nullptr,
                        nullptr);
    folder.resize(static_cast<std::size_t>(size) - 1);
  }
  return Run(argc, folder);
}
#else
int main(int argc, char **argv) { return Run(argc, argc == 2 ? argv[1] : ""); }
#endif
