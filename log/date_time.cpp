#include "log/date_time.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "log/log.h"

LogFormats LogSettings;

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

// The values come from SYSTEMTIME's unsigned fields: never negative.
std::string Number(int value, int digits) {
  std::string text = std::to_string(value);
  if (static_cast<int>(text.size()) < digits) text.insert(0, digits - text.size(), '0');
  return text;
}

}  // namespace

void LoadLogFormats() {
  LogFormats formats;
  if (port::GetDateTimeConventions(&formats)) {
    LogSettings = formats;
    return;
  }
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
  LogSettings = formats;
}

std::string DateText(const os::SYSTEMTIME &time, const LogFormats &formats) {
  const std::string &pattern = formats.shortDatePattern;
  const char *p = pattern.c_str();
  const char *end = p + std::strlen(p);
  int day = time.wDay, month = time.wMonth, year = time.wYear;
  int weekDay = time.wDayOfWeek % 7;
  int monthIndex = (month >= 1 && month <= 12) ? month - 1 : 0;
  std::string text;
  while (p < end) {
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    if (lower == 'd' || lower == 'm' || lower == 'y') {
      int run = 0;
      while (p < end && std::tolower(static_cast<unsigned char>(*p)) == lower) ++p, ++run;
      if (lower == 'd') {
        if (run <= 2) text += Number(day, run);
        else text += run == 3 ? formats.shortDayNames[weekDay] : formats.dayNames[weekDay];
      } else if (lower == 'm') {
        if (run <= 2) text += Number(month, run);
        else text += run == 3 ? formats.shortMonthNames[monthIndex] : formats.monthNames[monthIndex];
      } else {
        text += run <= 2 ? Number(year % 100, 2) : Number(year, 4);
      }
    } else if (*p == '\'' || *p == '"') {
      char quote = *p++;
      while (p < end && *p != quote) {
        const char *next = NextCharacterIn(formats.codePage, p, end);
        text.append(p, next);
        p = next;
      }
      if (p < end) ++p;
    } else if (*p == '/') {
      text += formats.dateSeparator;
      ++p;
    } else {
      // Whole characters, so that a trail byte never reads as a field letter.
      const char *next = NextCharacterIn(formats.codePage, p, end);
      text.append(p, next);
      p = next;
    }
  }
  return text;
}

std::string TimeText(const os::SYSTEMTIME &time, const LogFormats &formats) {
  int hour = time.wHour;
  if (!formats.clock24) {
    if (hour == 0) hour = 12;
    else if (hour > 12) hour -= 12;
  }
  std::string text = Number(hour, formats.hourLeadingZero ? 2 : 1) + formats.timeSeparator +
                     Number(time.wMinute, 2) + formats.timeSeparator + Number(time.wSecond, 2);
  if (!formats.clock24) {
    const std::string &marker = time.wHour < 12 ? formats.morningMarker : formats.afternoonMarker;
    text = formats.markerBefore ? marker + " " + text : text + " " + marker;
  }
  return text;
}
