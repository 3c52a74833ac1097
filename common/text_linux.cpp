// Path text the Linux way: only '/' separates, case counts, and the 8-bit
// text is the user's locale's (UTF-8), whatever code page the caller names:
// Linux has no other one.
#include <locale.h>

#include <climits>
#include <cstring>
#include <cwchar>

#include "common/text.h"

namespace {

// The user's LC_CTYPE, made at the first step (nothing runs before main());
// C where the machine lacks the locale named.
locale_t UserCharacters() {
  static locale_t user = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (made == static_cast<locale_t>(0))
      made = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    return made;
  }();
  return user;
}

}  // namespace

bool IsPathSeparator(char c) { return c == '/'; }
char PreferredSeparator() { return '/'; }
bool NamesIgnoreCase() { return false; }

const char *CharacterStep(unsigned, const char *p) {
  if (*p == '\0') return p;
  locale_t previous = uselocale(UserCharacters());
  std::mbstate_t state = std::mbstate_t();
  std::size_t available = strnlen(p, MB_LEN_MAX);
  std::size_t step = std::mbrlen(p, available, &state);
  uselocale(previous);
  // A byte that starts no valid character, or a sequence cut by the NUL, is
  // a character of its own.
  if (step == 0 || step > available) step = 1;
  return p + step;
}
