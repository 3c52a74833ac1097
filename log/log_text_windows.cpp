// The logs' texts the Windows way: in the system's code page when the
// 8-bit calls speak UTF-8 and the system's is another one.
#include <cstdlib>
#include <vector>

#include "log/log.h"
#include "log/log_text.h"
#include "platform/platform.h"

namespace {

os::UINT CodePageNumber(const char *digits) {
  char *end = nullptr;
  unsigned long value = std::strtoul(digits, &end, 10);
  if (end == digits || *end != '\0' || value > 65535) return 0;
  return static_cast<os::UINT>(value);
}

// The code page that the 8-bit calls of an exe without the UTF-8 setting
// use: the registry's record, which also knows a system switched to UTF-8
// as a whole; else the system locale's default.  0 when neither says.
os::UINT SystemAnsiCodePage() {
  os::HKEY key = nullptr;
  if (os::RegOpenKeyExA(OS_HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage",
                        0, os::KEY_QUERY_VALUE, &key) == os::ERROR_SUCCESS) {
    char value[16] = {};
    os::DWORD type = 0, size = sizeof value - 1;
    os::LONG status = os::RegQueryValueExA(key, "ACP", nullptr, &type,
                                           reinterpret_cast<os::BYTE *>(value), &size);
    os::RegCloseKey(key);
    if (status == os::ERROR_SUCCESS && type == os::REG_SZ) {
      os::UINT codePage = CodePageNumber(value);
      if (codePage != 0) return codePage;
    }
  }
  char digits[16] = {};
  if (os::GetLocaleInfoA(os::LOCALE_SYSTEM_DEFAULT, os::LOCALE_IDEFAULTANSICODEPAGE, digits,
                         sizeof digits) > 0) {
    digits[sizeof digits - 1] = '\0';
    return CodePageNumber(digits);
  }
  return 0;
}

// The UTF-8 text in the code page target; false, and nothing relied on,
// when it cannot be converted.
bool Converted(const std::string &text, os::UINT target, std::string *converted) {
  int count = static_cast<int>(text.size());
  int units = os::MultiByteToWideChar(os::CP_UTF8, 0, text.data(), count, nullptr, 0);
  if (units <= 0) return false;
  std::vector<os::WCHAR> wide(static_cast<std::size_t>(units));
  if (os::MultiByteToWideChar(os::CP_UTF8, 0, text.data(), count, wide.data(), units) != units)
    return false;
  // No best fit: a look-alike ("L" for "Ł") would name another file.
  int bytes = os::WideCharToMultiByte(target, os::WC_NO_BEST_FIT_CHARS, wide.data(), units,
                                      nullptr, 0, "?", nullptr);
  if (bytes <= 0) return false;
  converted->assign(static_cast<std::size_t>(bytes), '\0');
  return os::WideCharToMultiByte(target, os::WC_NO_BEST_FIT_CHARS, wide.data(), units,
                                 &(*converted)[0], bytes, "?", nullptr) == bytes;
}

}  // namespace

namespace {

// The code page as the run kept it; -1: none kept.
int &KeptCodePage() {
  static int kept = -1;
  return kept;
}

os::UINT AskedCodePage() {
  if (os::GetACP() != os::CP_UTF8) return os::CP_ACP;
  os::UINT target = SystemAnsiCodePage();
  return target == os::CP_UTF8 ? os::CP_ACP : target;
}

}  // namespace

// The registry is read once a run, not for every piece of every line.
void KeepLogCodePage() { KeptCodePage() = static_cast<int>(AskedCodePage()); }

void ForgetLogCodePage() { KeptCodePage() = -1; }

unsigned LogCodePage() {
  const int kept = KeptCodePage();
  return kept >= 0 ? static_cast<unsigned>(kept) : AskedCodePage();
}

// Any failure of the conversion keeps the bytes as they came; the quoting
// steps through them in the code page they are then in.
std::string InLogCodePage(const std::string &text, unsigned *codePage) {
  const os::UINT target = LogCodePage();
  std::string converted;
  if (target != os::CP_ACP && Converted(text, target, &converted)) {
    *codePage = target;
    return converted;
  }
  *codePage = os::CP_ACP;
  return text;
}
