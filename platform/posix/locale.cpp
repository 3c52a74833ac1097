// The local clock and the user's date and time conventions, read from the
// C library's locale data (LC_TIME, LC_CTYPE) and put in the log's terms.
#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <climits>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/posix/posix.h"

namespace posix {
namespace {

locale_t Locale() { return static_cast<locale_t>(UserLocale()); }

std::string Info(nl_item item) {
  const char *text = nl_langinfo_l(item, Locale());
  return text ? text : "";
}

// A pattern as a run of pieces: fields ("dd", "MMM") and literal characters
// (one locale character each, possibly several bytes).
struct Piece {
  bool field;
  std::string text;
};

std::size_t CharLength(const char *at) {
  locale_t previous = uselocale(Locale());
  std::mbstate_t state = std::mbstate_t();
  std::size_t available = strnlen(at, MB_LEN_MAX);
  std::size_t n = std::mbrlen(at, available, &state);
  uselocale(previous);
  return n == 0 || n > available ? 1 : n;
}

// strftime conversions of a date format as Windows date-pattern fields.
// Conversions without a twin are left out.
void DatePieces(const std::string &format, std::vector<Piece> *pieces, int depth = 0) {
  for (std::size_t i = 0; i < format.size();) {
    if (format[i] != '%') {
      std::size_t n = CharLength(format.c_str() + i);
      pieces->push_back({false, format.substr(i, n)});
      i += n;
      continue;
    }
    ++i;
    bool unpadded = false;
    for (; i < format.size() && std::strchr("-_0^#", format[i]); ++i)
      unpadded |= format[i] == '-' || format[i] == '_';
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    if (i < format.size() && (format[i] == 'E' || format[i] == 'O')) ++i;
    if (i >= format.size()) break;
    char conversion = format[i++];
    switch (conversion) {
      case 'd': pieces->push_back({true, unpadded ? "d" : "dd"}); break;
      case 'e': pieces->push_back({true, "d"}); break;
      case 'm': pieces->push_back({true, unpadded ? "M" : "MM"}); break;
      case 'y': pieces->push_back({true, "yy"}); break;
      case 'Y': case 'G': pieces->push_back({true, "yyyy"}); break;
      case 'b': case 'h': pieces->push_back({true, "MMM"}); break;
      case 'B': pieces->push_back({true, "MMMM"}); break;
      case 'a': pieces->push_back({true, "ddd"}); break;
      case 'A': pieces->push_back({true, "dddd"}); break;
      case 'D': if (depth == 0) DatePieces("%m/%d/%y", pieces, 1); break;
      case 'F': if (depth == 0) DatePieces("%Y-%m-%d", pieces, 1); break;
      case '%': pieces->push_back({false, "%"}); break;
      case 't': pieces->push_back({false, "\t"}); break;
      default: break;
    }
  }
}

std::string FirstLiteral(const std::vector<Piece> &pieces) {
  for (const Piece &piece : pieces)
    if (!piece.field) return piece.text;
  return std::string();
}

// The date separator: the first literal of the short date pattern.
std::string DateSeparator(const std::vector<Piece> &pieces) {
  std::string first = FirstLiteral(pieces);
  return first.empty() ? "/" : first;
}

// Windows reads any letter of a date pattern as a field and '/' as the date
// separator, so literal letters (and a '/' that is not the separator) go in
// single quotes.  A double quote can sit in that run; a single quote goes
// in double quotes of its own.
std::string ShortDatePattern(const std::vector<Piece> &pieces) {
  const std::string separator = DateSeparator(pieces);
  std::string out, quoted;
  auto flush = [&] {
    if (!quoted.empty()) out += "'" + quoted + "'";
    quoted.clear();
  };
  for (const Piece &piece : pieces) {
    const std::string &t = piece.text;
    bool letter = t.size() == 1 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
    if (!piece.field && (letter || t == "\"" || (t == "/" && separator != "/"))) {
      quoted += t;
      continue;
    }
    flush();
    out += !piece.field && t == "'" ? "\"'\"" : t;
  }
  flush();
  return out;
}

// A time format with %r, %T, %R and %X spelt out.
std::string ExpandTime(const std::string &format, int depth = 0) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    char c = format[++i];
    if (depth == 0 && c == 'r') out += ExpandTime(Info(T_FMT_AMPM), 1);
    else if (c == 'T') out += "%H:%M:%S";
    else if (c == 'R') out += "%H:%M";
    else if (depth == 0 && c == 'X') out += ExpandTime(Info(T_FMT), 1);
    else out += std::string("%") + c;
  }
  return out;
}

// The conversions of an expanded time format, in order, without flags.
std::string Conversions(const std::string &format) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    ++i;
    while (i < format.size() && std::strchr("-_0^#EO", format[i])) ++i;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    if (i < format.size()) out += format[i];
  }
  return out;
}

char HourConversion(const std::string &format) {
  std::string conversions = Conversions(ExpandTime(format));
  std::size_t at = conversions.find_first_of("HkIl");
  return at == std::string::npos ? 'H' : conversions[at];
}

std::string TimeSeparator() {
  std::string format = ExpandTime(Info(T_FMT));
  for (std::size_t i = 0; i < format.size();) {
    if (format[i] == '%') {
      ++i;
      while (i < format.size() && std::strchr("-_0^#EO0123456789", format[i])) ++i;
      ++i;
      continue;
    }
    return format.substr(i, CharLength(format.c_str() + i));
  }
  return ":";
}

bool MarkerBeforeHour() {
  std::string conversions = Conversions(ExpandTime(Info(T_FMT_AMPM)));
  std::size_t marker = conversions.find_first_of("pP");
  std::size_t hour = conversions.find_first_of("HkIl");
  return marker != std::string::npos && (hour == std::string::npos || marker < hour);
}

}  // namespace
}  // namespace posix

namespace os {

void GetLocalTime(SYSTEMTIME *systemTime) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  systemTime->wYear = static_cast<WORD>(local.tm_year + 1900);
  systemTime->wMonth = static_cast<WORD>(local.tm_mon + 1);
  systemTime->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  systemTime->wDay = static_cast<WORD>(local.tm_mday);
  systemTime->wHour = static_cast<WORD>(local.tm_hour);
  systemTime->wMinute = static_cast<WORD>(local.tm_min);
  // A leap second reads as the last second of its minute.
  systemTime->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
  systemTime->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

}  // namespace os

namespace port {

bool GetDateTimeConventions(DateTimeConventions *conventions) {
  using posix::Info;
  std::vector<posix::Piece> pieces;
  posix::DatePieces(Info(D_FMT), &pieces);
  conventions->shortDatePattern = posix::ShortDatePattern(pieces);
  conventions->dateSeparator = posix::DateSeparator(pieces);
  conventions->timeSeparator = posix::TimeSeparator();
  char hour = posix::HourConversion(Info(T_FMT));
  conventions->clock24 = hour == 'H' || hour == 'k';
  conventions->hourLeadingZero = hour == 'H' || hour == 'I';
  conventions->markerBefore = posix::MarkerBeforeHour();
  conventions->morningMarker = Info(AM_STR);
  conventions->afternoonMarker = Info(PM_STR);
  // The C library counts days from Sunday and months from January, as the
  // log does.
  for (int i = 0; i < 7; ++i) {
    conventions->dayNames[i] = Info(static_cast<nl_item>(DAY_1 + i));
    conventions->shortDayNames[i] = Info(static_cast<nl_item>(ABDAY_1 + i));
  }
  for (int i = 0; i < 12; ++i) {
    conventions->monthNames[i] = Info(static_cast<nl_item>(MON_1 + i));
    conventions->shortMonthNames[i] = Info(static_cast<nl_item>(ABMON_1 + i));
  }
  return true;
}

}  // namespace port
