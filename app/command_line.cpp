#include "app/command_line.h"

#include "common/paths.h"
#include "common/text.h"
#include "platform/platform.h"

namespace {

// Reads one word from p into word and returns where it stopped.  There is no
// escape character: a double quote only opens or closes a quoted stretch.
const char *ReadWord(const char *p, std::string &word) {
  word.clear();
  for (;;) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 1 && c <= 32) {
      ++p;
    } else if (p[0] == '"' && p[1] == '"') {
      p += 2;
    } else {
      break;
    }
  }
  while (*p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      while (*p && *p != '"') {
        const char *next = NextCharacter(p);
        word.append(p, next);
        p = next;
      }
      if (*p == '"') ++p;
    } else if (c <= 32) {
      break;
    } else {
      const char *next = NextCharacter(p);
      word.append(p, next);
      p = next;
    }
  }
  return p;
}

}  // namespace

std::string CommandWord(const char *commandLine, int index) {
  std::string word;
  const char *p = commandLine ? commandLine : "";
  for (int n = 0; n <= index; ++n) {
    p = ReadWord(p, word);
    if (word.empty()) return std::string();
  }
  return word;
}

void CommandWords(const char *commandLine, std::string *words, int count) {
  std::string word;
  const char *p = ReadWord(commandLine ? commandLine : "", word);  // the program's name
  for (int n = 0; n < count; ++n) {
    if (!word.empty()) p = ReadWord(p, word);
    words[n] = word;
  }
}

std::string CommandArgument(int index) {
  if (index == 0) return ModuleFileName();
  return RunArgument(index);
}
