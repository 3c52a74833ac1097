// Reads the resources of a PE image the way the Windows loader finds them:
// through the resource directory that the optional header names, not by
// searching the file's bytes.
//
//   pe_resources EXE manifest   the RT_MANIFEST resource with id 1, raw
//   pe_resources EXE version    the RT_VERSION resource: "fixed.FileVersion",
//                               "fixed.ProductVersion" as a.b.c.d, then each
//                               string as "Key=Value" (UTF-8), one a line
//
// The first language of the resource is taken.  Exit code: 0 when found,
// 1 when the image has no such resource, 2 on a malformed image or usage.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/utf8.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Malformed {
  std::string what;
};

std::uint32_t U16(const Bytes &b, std::size_t at) {
  if (at + 2 > b.size()) throw Malformed{"read past the end"};
  return b[at] | (b[at + 1] << 8);
}
std::uint32_t U32(const Bytes &b, std::size_t at) {
  if (at + 4 > b.size()) throw Malformed{"read past the end"};
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

struct Image {
  Bytes bytes;
  struct Section {
    std::uint32_t va, size, raw, rawSize;
  };
  std::vector<Section> sections;
  std::uint32_t resourceRva = 0;

  std::size_t Offset(std::uint32_t rva) const {
    for (const Section &s : sections)
      if (rva >= s.va && rva < s.va + std::max(s.size, s.rawSize) && rva - s.va < s.rawSize)
        return s.raw + (rva - s.va);
    throw Malformed{"an address outside every section"};
  }
};

Image Load(const Bytes &bytes) {
  Image image;
  image.bytes = bytes;
  if (U16(bytes, 0) != 0x5A4D) throw Malformed{"no MZ header"};
  std::size_t pe = U32(bytes, 0x3C);
  if (U32(bytes, pe) != 0x00004550) throw Malformed{"no PE signature"};
  std::size_t coff = pe + 4;
  std::uint32_t sections = U16(bytes, coff + 2);
  std::uint32_t optionalSize = U16(bytes, coff + 16);
  std::size_t optional = coff + 20;
  if (U16(bytes, optional) != 0x10B) throw Malformed{"not PE32"};
  std::uint32_t directories = U32(bytes, optional + 92);
  if (directories > 2) image.resourceRva = U32(bytes, optional + 96 + 2 * 8);
  std::size_t table = optional + optionalSize;
  for (std::uint32_t i = 0; i < sections; ++i) {
    std::size_t at = table + 40 * i;
    image.sections.push_back({U32(bytes, at + 12), U32(bytes, at + 8), U32(bytes, at + 20),
                              U32(bytes, at + 16)});
  }
  return image;
}

// The entry of a resource directory with the given numeric id, or with
// any id when id is negative (the first one); the raw OffsetToData.
bool Entry(const Image &image, std::size_t directory, long id, std::uint32_t *target) {
  const Bytes &b = image.bytes;
  std::uint32_t named = U16(b, directory + 12), ids = U16(b, directory + 14);
  for (std::uint32_t i = 0; i < named + ids; ++i) {
    std::size_t at = directory + 16 + 8 * i;
    std::uint32_t name = U32(b, at);
    if (name & 0x80000000u) continue;  // a named entry
    if (id < 0 || name == static_cast<std::uint32_t>(id)) {
      *target = U32(b, at + 4);
      return true;
    }
  }
  return false;
}

bool Find(const Image &image, long type, long id, Bytes *data) {
  if (image.resourceRva == 0) return false;
  std::size_t root = image.Offset(image.resourceRva);
  std::uint32_t next = 0;
  if (!Entry(image, root, type, &next) || !(next & 0x80000000u)) return false;
  if (!Entry(image, root + (next & 0x7FFFFFFF), id, &next) || !(next & 0x80000000u)) return false;
  if (!Entry(image, root + (next & 0x7FFFFFFF), -1, &next) || (next & 0x80000000u)) return false;
  std::size_t leaf = root + next;
  std::size_t at = image.Offset(U32(image.bytes, leaf));
  std::uint32_t size = U32(image.bytes, leaf + 4);
  if (at + size > image.bytes.size()) throw Malformed{"resource data past the end"};
  data->assign(image.bytes.begin() + static_cast<long>(at),
               image.bytes.begin() + static_cast<long>(at + size));
  return true;
}

std::string Utf8(const Bytes &b, std::size_t at, std::size_t units) {
  std::string out;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t c = U16(b, at + 2 * i);
    if (c == 0) break;
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
      c = 0x10000 + ((c - 0xD800) << 10) + (U16(b, at + 2 * ++i) - 0xDC00);
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::size_t Align4(std::size_t at) { return (at + 3) & ~static_cast<std::size_t>(3); }

// One node of the version tree: wLength, wValueLength, wType, the key,
// the value, the children.  Strings below "StringFileInfo" are printed.
void Node(const Bytes &b, std::size_t at, std::size_t end, int depth, bool strings) {
  std::size_t length = U16(b, at);
  if (length < 6 || at + length > end) throw Malformed{"a version node of a bad length"};
  std::size_t valueLength = U16(b, at + 2), type = U16(b, at + 4);
  std::size_t key = at + 6, afterKey = key;
  while (U16(b, afterKey) != 0) afterKey += 2;
  std::string name = Utf8(b, key, (afterKey - key) / 2);
  std::size_t value = Align4(afterKey + 2);
  std::size_t children = value;
  if (depth == 0) {
    if (valueLength >= 52 && U32(b, value) == 0xFEEF04BDu) {
      std::printf("fixed.FileVersion=%u.%u.%u.%u\n", U32(b, value + 8) >> 16,
                  U32(b, value + 8) & 0xFFFF, U32(b, value + 12) >> 16,
                  U32(b, value + 12) & 0xFFFF);
      std::printf("fixed.ProductVersion=%u.%u.%u.%u\n", U32(b, value + 16) >> 16,
                  U32(b, value + 16) & 0xFFFF, U32(b, value + 20) >> 16,
                  U32(b, value + 20) & 0xFFFF);
    }
    children = Align4(value + valueLength);
  } else if (type == 1) {  // text: the length counts UTF-16 units
    if (strings && depth == 3)
      std::printf("%s=%s\n", name.c_str(), Utf8(b, value, valueLength).c_str());
    children = Align4(value + 2 * valueLength);
  } else {
    children = Align4(value + valueLength);
  }
  bool below = strings || (depth == 1 && name == "StringFileInfo");
  for (std::size_t child = children; child + 6 <= at + length;) {
    std::size_t childLength = U16(b, child);
    if (childLength == 0) break;
    Node(b, child, at + length, depth + 1, below);
    child = Align4(child + childLength);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pe_resources EXE manifest|version\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string what = argv[2];
  try {
    Image image = Load(bytes);
    Bytes data;
    if (what == "manifest") {
      if (!Find(image, 24, 1, &data)) return 1;
      std::fwrite(data.data(), 1, data.size(), stdout);
      return 0;
    }
    if (what == "version") {
      if (!Find(image, 16, 1, &data)) return 1;
      Node(data, 0, data.size(), 0, false);
      return 0;
    }
    std::fprintf(stderr, "unknown request: %s\n", what.c_str());
    return 2;
  } catch (const Malformed &m) {
    std::fprintf(stderr, "%s: malformed image: %s\n", argv[1], m.what.c_str());
    return 2;
  }
}
