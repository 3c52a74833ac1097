// The log's date and time conventions the Windows way: each one a locale
// item of the thread's locale, read as text; an item that cannot be read
// keeps its fallback.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "log/date_time.h"
#include "log/log.h"
#include "platform/platform.h"

namespace {

const char *const kDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
const char *const kMonthNames[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};

// One locale item; false when the item cannot be read.
bool ReadItem(os::LCID locale, os::LCTYPE item, std::string &value) {
  char buffer[256] = {};
  int length = os::GetLocaleInfoA(locale, item, buffer, sizeof buffer);
  if (length <= 0) return false;
  buffer[sizeof buffer - 1] = '\0';
  value.assign(buffer, strnlen(buffer, sizeof buffer));
  return true;
}

void ReadText(os::LCID locale, os::LCTYPE item, std::string &value) {
  std::string read;
  if (ReadItem(locale, item, read)) value = read;
}

// A separator is taken only when it is one character long (a double-byte
// one included); an empty one stands, anything longer keeps the fallback.
void ReadSeparator(os::LCID locale, os::LCTYPE item, unsigned codePage, std::string &value) {
  std::string read;
  if (!ReadItem(locale, item, read)) return;
  const char *start = read.c_str();
  if (read.empty() || NextCharacterIn(codePage, start) >= start + read.size()) value = read;
}

// Anything that is not a whole decimal integer reads as 0.
bool ReadFlag(os::LCID locale, os::LCTYPE item) {
  std::string read;
  if (!ReadItem(locale, item, read) || read.empty()) return false;
  const char *start = read.c_str();
  char *end = nullptr;
  long value = std::strtol(start, &end, 10);
  if (end == start || *end != '\0' || std::isspace(static_cast<unsigned char>(*start))) return false;
  return value != 0;
}

}  // namespace

void LoadLogFormats() {
  LogFormats formats;
  for (int i = 0; i < 7; ++i) {
    formats.dayNames[i] = kDayNames[i];
    formats.shortDayNames[i] = std::string(kDayNames[i], 3);
  }
  for (int i = 0; i < 12; ++i) {
    formats.monthNames[i] = kMonthNames[i];
    formats.shortMonthNames[i] = std::string(kMonthNames[i], 3);
  }
  // Under the UTF-8 setting CharNextA takes a byte at a time, while the
  // locale's texts still come in a code page of their own: they are stepped
  // in the code page an exe without the setting would step them in.
  formats.codePage = LogCodePage();
  os::LCID locale = os::GetThreadLocale();
  ReadText(locale, os::LOCALE_SSHORTDATE, formats.shortDatePattern);
  ReadSeparator(locale, os::LOCALE_SDATE, formats.codePage, formats.dateSeparator);
  ReadSeparator(locale, os::LOCALE_STIME, formats.codePage, formats.timeSeparator);
  formats.hourLeadingZero = ReadFlag(locale, os::LOCALE_ITLZERO);
  formats.clock24 = ReadFlag(locale, os::LOCALE_ITIME);
  formats.markerBefore = ReadFlag(locale, os::LOCALE_ITIMEMARKPOSN);
  ReadText(locale, os::LOCALE_S1159, formats.morningMarker);
  ReadText(locale, os::LOCALE_S2359, formats.afternoonMarker);
  // The locale counts days from Monday; SYSTEMTIME from Sunday.
  for (int i = 0; i < 7; ++i) {
    int day = (i + 1) % 7;
    ReadText(locale, os::LOCALE_SDAYNAME1 + i, formats.dayNames[day]);
    ReadText(locale, os::LOCALE_SABBREVDAYNAME1 + i, formats.shortDayNames[day]);
  }
  for (int i = 0; i < 12; ++i) {
    ReadText(locale, os::LOCALE_SMONTHNAME1 + i, formats.monthNames[i]);
    ReadText(locale, os::LOCALE_SABBREVMONTHNAME1 + i, formats.shortMonthNames[i]);
  }
  LogSettings() = formats;
}

