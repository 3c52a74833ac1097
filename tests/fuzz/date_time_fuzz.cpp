// The date and time text over any formats and any clock reading, and the
// reading of the formats from any locale items.
//
// Input: fields separated by LF.
//   field 0  byte 0: bit 0 code page 932, bit 1 read the formats from the
//            locale; byte 1: bit 0 leading zero, bit 1 24-hour clock, bit 2
//            marker before (when the formats are given directly)
//   field 1  up to 8 decimal numbers (each taken modulo 65536): year, month,
//            day of week, day, hour, minute, second, milliseconds
//   given directly: pattern, date separator, time separator, morning
//            marker, afternoon marker, 7 day names (Sunday first), 7 short
//            day names, 12 month names, 12 short month names
//   from the locale: one value per item in the order of kItems; a field of
//            the one byte 0x7F makes that item unreadable, a missing field
//            leaves the fake's English item in place
//
// Properties: no crash or undefined behaviour; the date text is at most
// max(5, separator, longest name) bytes per pattern byte, the time text at
// most 3 numbers of 5 digits, two separators, a blank and a marker; a
// pattern without field letters or quotes comes out as itself with each '/'
// made the separator; an in-range time follows the clock rule exactly; the
// items read are the ones the locale gives, the fallbacks otherwise.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "log/date_time.h"
#include "oracle.h"

namespace {

const os::LCTYPE kItems[] = {
    os::LOCALE_SSHORTDATE, os::LOCALE_SDATE,  os::LOCALE_STIME,          os::LOCALE_ITLZERO,
    os::LOCALE_ITIME,      os::LOCALE_ITIMEMARKPOSN, os::LOCALE_S1159,   os::LOCALE_S2359,
    os::LOCALE_SDAYNAME1,  os::LOCALE_SDAYNAME1 + 1, os::LOCALE_SDAYNAME1 + 2,
    os::LOCALE_SDAYNAME1 + 3, os::LOCALE_SDAYNAME1 + 4, os::LOCALE_SDAYNAME1 + 5,
    os::LOCALE_SDAYNAME1 + 6, os::LOCALE_SABBREVDAYNAME1, os::LOCALE_SABBREVDAYNAME1 + 1,
    os::LOCALE_SABBREVDAYNAME1 + 2, os::LOCALE_SABBREVDAYNAME1 + 3,
    os::LOCALE_SABBREVDAYNAME1 + 4, os::LOCALE_SABBREVDAYNAME1 + 5,
    os::LOCALE_SABBREVDAYNAME1 + 6, os::LOCALE_SMONTHNAME1, os::LOCALE_SMONTHNAME1 + 1,
    os::LOCALE_SMONTHNAME1 + 2, os::LOCALE_SMONTHNAME1 + 3, os::LOCALE_SMONTHNAME1 + 4,
    os::LOCALE_SMONTHNAME1 + 5, os::LOCALE_SMONTHNAME1 + 6, os::LOCALE_SMONTHNAME1 + 7,
    os::LOCALE_SMONTHNAME1 + 8, os::LOCALE_SMONTHNAME1 + 9, os::LOCALE_SMONTHNAME1 + 10,
    os::LOCALE_SMONTHNAME1 + 11, os::LOCALE_SABBREVMONTHNAME1,
    os::LOCALE_SABBREVMONTHNAME1 + 1, os::LOCALE_SABBREVMONTHNAME1 + 2,
    os::LOCALE_SABBREVMONTHNAME1 + 3, os::LOCALE_SABBREVMONTHNAME1 + 4,
    os::LOCALE_SABBREVMONTHNAME1 + 5, os::LOCALE_SABBREVMONTHNAME1 + 6,
    os::LOCALE_SABBREVMONTHNAME1 + 7, os::LOCALE_SABBREVMONTHNAME1 + 8,
    os::LOCALE_SABBREVMONTHNAME1 + 9, os::LOCALE_SABBREVMONTHNAME1 + 10,
    os::LOCALE_SABBREVMONTHNAME1 + 11};
const std::size_t kItemCount = sizeof kItems / sizeof kItems[0];
const std::string kUnreadable = "\x7f";
// Windows keeps every item of these kinds under 80 characters with the NUL;
// a longer one may or may not fit the room the reader offers.
const std::size_t kSurelyFits = 79;

std::vector<std::string> Fields(const std::string &text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

os::SYSTEMTIME Reading(const std::string &field) {
  std::uint16_t values[8] = {};
  std::size_t n = 0;
  bool inNumber = false;
  for (char c : field) {
    if (c >= '0' && c <= '9') {
      if (!inNumber && n < 8) values[n++] = 0;
      inNumber = true;
      if (n > 0) values[n - 1] = static_cast<std::uint16_t>(values[n - 1] * 10 + (c - '0'));
    } else {
      inNumber = false;
    }
  }
  os::SYSTEMTIME t;
  t.wYear = values[0];
  t.wMonth = values[1];
  t.wDayOfWeek = values[2];
  t.wDay = values[3];
  t.wHour = values[4];
  t.wMinute = values[5];
  t.wSecond = values[6];
  t.wMilliseconds = values[7];
  return t;
}

std::string Digits(int value, std::size_t width) {
  std::string text = std::to_string(value);
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

void CheckTexts(const os::SYSTEMTIME &t, const LogFormats &f) {
  const std::string date = DateText(t, f);
  const std::string time = TimeText(t, f);
  fake::ClearTrace();

  std::size_t longestName = 0;
  for (const std::string &name : f.dayNames) longestName = std::max(longestName, name.size());
  for (const std::string &name : f.shortDayNames) longestName = std::max(longestName, name.size());
  for (const std::string &name : f.monthNames) longestName = std::max(longestName, name.size());
  for (const std::string &name : f.shortMonthNames) longestName = std::max(longestName, name.size());
  const std::size_t perByte = std::max<std::size_t>({5, f.dateSeparator.size(), longestName});
  fuzz::Check(date.size() <= f.shortDatePattern.size() * perByte,
              "date text of " + std::to_string(date.size()) + " bytes");
  const std::size_t marker = std::max(f.morningMarker.size(), f.afternoonMarker.size());
  fuzz::Check(time.size() <= 15 + 2 * f.timeSeparator.size() + 1 + marker,
              "time text of " + std::to_string(time.size()) + " bytes");

  // Nothing in the pattern but literal characters and '/'.
  const std::string pattern = fuzz::UpToNul(f.shortDatePattern);
  bool literal = true;
  std::string plain;
  for (const fuzz::Char &c : fuzz::Characters(pattern)) {
    for (char special : std::string("dDmMyY'\""))
      if (fuzz::Is(pattern, c, special)) literal = false;
    plain += fuzz::Is(pattern, c, '/') ? f.dateSeparator : pattern.substr(c.at, c.size);
  }
  if (literal)
    fuzz::Check(date == plain, "date text \"" + fuzz::Escaped(date) + "\" of a literal pattern");

  if (t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60) {
    const int hour = f.clock24 ? t.wHour : (t.wHour + 11) % 12 + 1;
    std::string want = Digits(hour, f.hourLeadingZero ? 2 : 1) + f.timeSeparator +
                       Digits(t.wMinute, 2) + f.timeSeparator + Digits(t.wSecond, 2);
    if (!f.clock24) {
      const std::string &m = t.wHour < 12 ? f.morningMarker : f.afternoonMarker;
      want = f.markerBefore ? m + " " + want : want + " " + m;
    }
    fuzz::Check(time == want, "time text \"" + fuzz::Escaped(time) + "\", not \"" +
                                  fuzz::Escaped(want) + "\"");
  }
}

bool Digital(const std::string &text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// An item that surely fits: the value up to its NUL.  Otherwise false.
bool Given(const std::vector<std::string> &fields, std::size_t item, std::string &value) {
  if (item + 2 >= fields.size()) return false;
  const std::string &field = fields[item + 2];
  if (field == kUnreadable || field.size() > kSurelyFits) return false;
  value = fuzz::UpToNul(field);
  return true;
}
bool Unreadable(const std::vector<std::string> &fields, std::size_t item) {
  return item + 2 < fields.size() && fields[item + 2] == kUnreadable;
}

void CheckFlag(const std::vector<std::string> &fields, std::size_t item, bool flag,
               const char *name) {
  std::string value;
  if (Unreadable(fields, item)) fuzz::Check(!flag, std::string(name) + " set by an unreadable item");
  if (!Given(fields, item, value)) return;
  if (Digital(value))
    fuzz::Check(flag == (value.find_first_not_of('0') != std::string::npos),
                std::string(name) + " wrong for \"" + fuzz::Escaped(value) + "\"");
  if (value.find_first_not_of("+-0123456789") != std::string::npos)
    fuzz::Check(!flag, std::string(name) + " set by the non-integer \"" + fuzz::Escaped(value) + "\"");
}

void CheckText(const std::vector<std::string> &fields, std::size_t item, const std::string &got,
               const char *fallback, const char *name) {
  std::string value;
  if (Given(fields, item, value))
    fuzz::Check(got == value, std::string(name) + " is \"" + fuzz::Escaped(got) + "\"");
  if (fallback && Unreadable(fields, item))
    fuzz::Check(got == fallback, std::string(name) + " of an unreadable item is \"" +
                                     fuzz::Escaped(got) + "\"");
}

void CheckSeparator(const std::vector<std::string> &fields, std::size_t item,
                    const std::string &got, const char *fallback, const char *name,
                    bool singleByte) {
  std::string value;
  if (Unreadable(fields, item))
    fuzz::Check(got == fallback, std::string(name) + " of an unreadable item");
  // A character is a byte only in a single-byte code page.
  if (!singleByte || !Given(fields, item, value)) return;
  const std::string want = value.size() <= 1 ? value : std::string(fallback);
  fuzz::Check(got == want, std::string(name) + " is \"" + fuzz::Escaped(got) + "\" for \"" +
                               fuzz::Escaped(value) + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::SetInput(data, size);
  const std::vector<std::string> fields =
      Fields(std::string(reinterpret_cast<const char *>(data), size));
  const std::string &control = fields[0];
  const unsigned mode = control.empty() ? 0 : static_cast<unsigned char>(control[0]);
  const unsigned flags = control.size() < 2 ? 0 : static_cast<unsigned char>(control[1]);
  const bool doubleByte = mode & 1;
  const bool fromLocale = mode & 2;
  const os::SYSTEMTIME reading = Reading(fields.size() > 1 ? fields[1] : std::string());

  // A fresh world only where the locale is read: the formats given directly
  // need nothing of it but the code page.
  static const bool once = (fake::Reset(), true);
  (void)once;
  if (fromLocale) fake::Reset();
  fake::ClearTrace();
  fake::SetCodePage(doubleByte ? 932 : 1252);

  if (!fromLocale) {
    LogFormats f;
    f.hourLeadingZero = flags & 1;
    f.clock24 = flags & 2;
    f.markerBefore = flags & 4;
    std::vector<std::string *> slots = {&f.shortDatePattern, &f.dateSeparator, &f.timeSeparator,
                                        &f.morningMarker, &f.afternoonMarker};
    for (std::string &s : f.dayNames) slots.push_back(&s);
    for (std::string &s : f.shortDayNames) slots.push_back(&s);
    for (std::string &s : f.monthNames) slots.push_back(&s);
    for (std::string &s : f.shortMonthNames) slots.push_back(&s);
    for (std::size_t i = 0; i < slots.size() && i + 2 < fields.size(); ++i) *slots[i] = fields[i + 2];
    CheckTexts(reading, f);
    return 0;
  }

  for (std::size_t i = 0; i < kItemCount && i + 2 < fields.size(); ++i) {
    if (fields[i + 2] == kUnreadable)
      fake::SetLocaleItemUnreadable(kItems[i]);
    else
      fake::SetLocaleItem(kItems[i], fields[i + 2]);
  }
  LogSettings() = LogFormats();
  LoadLogFormats();
  fake::ClearTrace();
  const LogFormats &f = LogSettings();

  CheckText(fields, 0, f.shortDatePattern, "m/d/yy", "short date pattern");
  CheckSeparator(fields, 1, f.dateSeparator, "/", "date separator", !doubleByte);
  CheckSeparator(fields, 2, f.timeSeparator, ":", "time separator", !doubleByte);
  CheckFlag(fields, 3, f.hourLeadingZero, "leading zero");
  CheckFlag(fields, 4, f.clock24, "24-hour clock");
  CheckFlag(fields, 5, f.markerBefore, "marker before");
  CheckText(fields, 6, f.morningMarker, "am", "morning marker");
  CheckText(fields, 7, f.afternoonMarker, "pm", "afternoon marker");
  // The locale counts days from Monday, SYSTEMTIME from Sunday.
  for (std::size_t i = 0; i < 7; ++i) {
    CheckText(fields, 8 + i, f.dayNames[(i + 1) % 7], nullptr, "day name");
    CheckText(fields, 15 + i, f.shortDayNames[(i + 1) % 7], nullptr, "short day name");
  }
  for (std::size_t i = 0; i < 12; ++i) {
    CheckText(fields, 22 + i, f.monthNames[i], nullptr, "month name");
    CheckText(fields, 34 + i, f.shortMonthNames[i], nullptr, "short month name");
  }
  CheckTexts(reading, f);
  return 0;
}
