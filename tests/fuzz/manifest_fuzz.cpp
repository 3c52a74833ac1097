// A new folder's manifest over any text (anyone who can write the download
// folder writes one; its signature is checked, yet the parser runs on what
// a publisher's key signed, and on what a test or a run hands it), and the
// record of the highest versions installed.
//
// Input: byte 0 picks the parser (bit 0: the version record, else the
// manifest); the rest is the text.
//
// Held apart from the parser, by rules written here:
//   - a manifest read lists each path once, each path relative (no empty,
//     "." or ".." part, not absolute, no "\" or ":" nor a control byte),
//     never the manifest's own names, each entry's folder listed as a
//     folder, a folder with size 0 and no hash, a mode within 0777;
//   - only a text that begins with the heading and ends in LF is read, and
//     no line of it is longer than the bound;
//   - what ManifestText writes of it reads back as the same text, and a
//     listing that saw exactly its entries differs from it in nothing;
//   - a version record read is written back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "files/manifest.h"
#include "files/version_record.h"
#include "oracle.h"

namespace {

bool PartIsRelative(const std::string &part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (unsigned char c : part)
    if (c < 0x20 || c == 0x7F || c == '\\' || c == ':') return false;
  return true;
}

bool PathIsRelative(const std::string &path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (!PartIsRelative(path.substr(start, slash == std::string::npos ? slash : slash - start)))
      return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

void CheckManifest(const std::string &text) {
  Manifest manifest;
  ManifestProblem problem;
  if (!ParseManifest(text, &manifest, &problem)) {
    fuzz::Check(problem.fault != ManifestFault::None, "a refusal names no fault");
    return;
  }
  fuzz::Check(text.compare(0, 19, "updater manifest 1\n") == 0, "read without its heading");
  fuzz::Check(text.back() == '\n', "read with a last line that is not whole");
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    fuzz::Check(end - at <= kManifestMostLineBytes, "read with a line over the bound");
  std::set<std::string> paths, folders;
  for (const ManifestEntry &e : manifest.entries) {
    fuzz::Check(paths.insert(e.path).second, "a path read twice");
    if (e.kind == EntryKind::Folder) folders.insert(e.path);
  }
  for (const ManifestEntry &e : manifest.entries) {
    fuzz::Check(PathIsRelative(e.path), "a path read that is not relative");
    fuzz::Check(e.path != kManifestName && e.path != kManifestSignatureName,
                "the manifest's own name read as an entry");
    fuzz::Check(e.kind != EntryKind::Other, "an entry of no kind");
    fuzz::Check(e.mode <= 0777, "a mode over 0777");
    const std::size_t slash = e.path.rfind('/');
    if (slash != std::string::npos)
      fuzz::Check(folders.count(e.path.substr(0, slash)) == 1, "an entry whose folder is not listed");
    if (e.kind == EntryKind::Folder) {
      static const std::uint8_t zero[kFileDigestBytes] = {};
      fuzz::Check(e.size == 0 && std::memcmp(e.digest, zero, kFileDigestBytes) == 0,
                  "a folder with a size or a hash");
    }
  }
  const std::string written = ManifestText(manifest);
  Manifest again;
  fuzz::Check(ParseManifest(written, &again, &problem) && ManifestText(again) == written,
              "a manifest written does not read back");
  for (std::uint32_t bits : {kModeBitsLinux, kModeBitsWindows})
    fuzz::Check(CompareManifest(manifest, manifest.entries, bits).reason == ManifestMismatch::None,
                "a listing of exactly the manifest's entries differs from it");
}

void CheckVersionRecord(const std::string &text) {
  std::vector<VersionRecordEntry> entries;
  if (!ParseVersionRecord(text, &entries)) return;
  fuzz::Check(VersionRecordText(entries) == text, "a version record read is not written back as it was");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::SetInput(data, size);
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  if (data[0] & 1) {
    CheckVersionRecord(text);
  } else {
    CheckManifest(text);
  }
  return 0;
}
