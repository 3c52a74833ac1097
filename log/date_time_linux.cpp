// The log's date and time conventions the Linux way: the C library's
// locale data (LC_TIME, LC_CTYPE) put in the log's terms.
#include <langinfo.h>
#include <locale.h>

#include <climits>
#include <cstring>
#include <cwchar>
#include <vector>

#include "log/date_time.h"

namespace {


// The user's locale as the environment names it, C where the machine lacks
// it; its own, so that the process's locale stays C.
locale_t Locale() {
  static locale_t user = [] {
    locale_t made = newlocale(LC_CTYPE_MASK | LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (made == static_cast<locale_t>(0))
      made = newlocale(LC_CTYPE_MASK | LC_TIME_MASK, "C", static_cast<locale_t>(0));
    return made;
  }();
  return user;
}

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

void LoadLogFormats() {
  LogFormats formats;
  std::vector<Piece> pieces;
  DatePieces(Info(D_FMT), &pieces);
  formats.shortDatePattern = ShortDatePattern(pieces);
  formats.dateSeparator = DateSeparator(pieces);
  formats.timeSeparator = TimeSeparator();
  char hour = HourConversion(Info(T_FMT));
  formats.clock24 = hour == 'H' || hour == 'k';
  formats.hourLeadingZero = hour == 'H' || hour == 'I';
  formats.markerBefore = MarkerBeforeHour();
  formats.morningMarker = Info(AM_STR);
  formats.afternoonMarker = Info(PM_STR);
  // The C library counts days from Sunday and months from January, as the
  // log does.
  for (int i = 0; i < 7; ++i) {
    formats.dayNames[i] = Info(static_cast<nl_item>(DAY_1 + i));
    formats.shortDayNames[i] = Info(static_cast<nl_item>(ABDAY_1 + i));
  }
  for (int i = 0; i < 12; ++i) {
    formats.monthNames[i] = Info(static_cast<nl_item>(MON_1 + i));
    formats.shortMonthNames[i] = Info(static_cast<nl_item>(ABMON_1 + i));
  }
  LogSettings() = formats;
}

