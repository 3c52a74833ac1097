/*
 * Turns a SYSTEMTIME into the log's date and time text, using conventions held in the single
 * LogSettings object that LoadLogFormats fills. DateText walks the short date pattern: runs of d,
 * m and y become numbers or names, quoted runs are copied as literal text, and '/' becomes the
 * date separator. TimeText builds hour, minutes and seconds, with an optional 12-hour clock and
 * marker.
 */
#include "log/date_time.h"

#include <cctype>
#include <cstring>

#include "common/text.h"

LogFormats &LogSettings() {
  static LogFormats settings;
  return settings;
}

namespace {

// The values come from SYSTEMTIME's unsigned fields: never negative.
std::string Number(int value, int digits) {
  std::string text = std::to_string(value);
  // Pads up to digits but never truncates: Number(7, 2) gives "07", and Number(123, 2) stays
  // "123".
  if (static_cast<int>(text.size()) < digits) text.insert(0, digits - text.size(), '0');
  return text;
}

}  // namespace

std::string DateText(const os::SYSTEMTIME &time, const LogFormats &formats) {
  const std::string &pattern = formats.shortDatePattern;
  const char *p = pattern.c_str();
  const char *end = p + std::strlen(p);
  int day = time.wDay, month = time.wMonth, year = time.wYear;
  // Both indexes are kept inside the name arrays; a month outside 1 to 12 falls back to January's
  // names.
  int weekDay = time.wDayOfWeek % 7;
  int monthIndex = (month >= 1 && month <= 12) ? month - 1 : 0;
  std::string text;
  while (p < end) {
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    if (lower == 'd' || lower == 'm' || lower == 'y') {
      int run = 0;
      while (p < end && std::tolower(static_cast<unsigned char>(*p)) == lower) ++p, ++run;
      if (lower == 'd') {
        // A run of one or two letters gives the number (day 5: "d" gives "5", "dd" gives "05"); a
        // run of three gives the short name, four or more the full name.
        if (run <= 2) text += Number(day, run);
        else text += run == 3 ? formats.shortDayNames[weekDay] : formats.dayNames[weekDay];
      } else if (lower == 'm') {
        if (run <= 2) text += Number(month, run);
        else text += run == 3 ? formats.shortMonthNames[monthIndex] : formats.monthNames[monthIndex];
      } else {
        // Year 2024: "yy" gives "24", and any longer run gives "2024".
        text += run <= 2 ? Number(year % 100, 2) : Number(year, 4);
      }
    } else if (*p == '\'' || *p == '"') {
      char quote = *p++;
      while (p < end && *p != quote) {
        const char *next = NextCharacterIn(formats.codePage, p, end);
        text.append(p, next);
        p = next;
      }
      // Skips the closing quote; an unclosed quote runs to the end of the pattern.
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
    // On the 12-hour clock, hour 0 shows as 12 and hour 13 as 1.
    if (hour == 0) hour = 12;
    else if (hour > 12) hour -= 12;
  }
  std::string text = Number(hour, formats.hourLeadingZero ? 2 : 1) + formats.timeSeparator +
                     Number(time.wMinute, 2) + formats.timeSeparator + Number(time.wSecond, 2);
  if (!formats.clock24) {
    // Uses the unadjusted wHour, since hour has already been mapped onto 1 to 12.
    const std::string &marker = time.wHour < 12 ? formats.morningMarker : formats.afternoonMarker;
    text = formats.markerBefore ? marker + " " + text : text + " " + marker;
  }
  return text;
}
