// Date and time text of log lines, and the locale settings behind them.
#include "log/date_time.h"

#include "world.h"

namespace date_time_test {

using os::SYSTEMTIME;

// Saturday 7 March 2026, 09:05:03.250
const SYSTEMTIME kMorning = fake::LocalTime(2026, 3, 7, 9, 5, 3, 250);

// Formats as the fake's English (US) locale gives them.
LogFormats English() {
  // Resetting the fake first means the formats are read from the fake's default locale and code
  // page, whatever an earlier test left behind.
  fake::Reset();
  // LoadLogFormats must run before LogSettings, which hands back what the load stored.
  LoadLogFormats();
  // English returns a LogFormats by value, so the tests below can change fields of their own value
  // without touching the loaded settings.
  return LogSettings();
}

// separator becomes dateSeparator; each '/' in the pattern is replaced by it, so "d/M/yyyy" with
// "-" gives "7-3-2026".
struct DateCase {
  const char *pattern;
  SYSTEMTIME time;
  const char *separator;
  const char *text;
};

// Prints only the pattern and separator; the expected text stays out of the printed name.
void PrintTo(const DateCase &c, std::ostream *os) {
  *os << "pattern [" << unit::Visible(c.pattern) << "] separator [" << c.separator << "]";
}

class DatePatterns : public unit::World, public ::testing::WithParamInterface<DateCase> {};

// Only the pattern and separator are overridden, so day and month names still come from the
// English load.
TEST_P(DatePatterns, GiveTheText) {
  LogFormats f = English();
  f.shortDatePattern = GetParam().pattern;
  f.dateSeparator = GetParam().separator;
  EXPECT_EQ(DateText(GetParam().time, f), GetParam().text);
}

// A single-digit day and month show the padding rules: "dd" gives "01", while "d" and "M" give
// "1".
const SYSTEMTIME kNewYear2005 = fake::LocalTime(2005, 1, 1, 0, 0, 0);    // a Saturday
const SYSTEMTIME kDecember1999 = fake::LocalTime(1999, 12, 31, 23, 59, 59);  // a Friday

// Each letter's run length picks the field: 1 or 2 gives digits, 3 gives the short name, and 4 or
// more the full name. For years, "y" and "yy" both give two digits ("05" for 2005), and 3 or more
// give four.
INSTANTIATE_TEST_SUITE_P(
    Fields, DatePatterns,
    ::testing::Values(
        DateCase{"d", kMorning, "/", "7"}, DateCase{"dd", kMorning, "/", "07"},
        DateCase{"ddd", kMorning, "/", "Sat"}, DateCase{"dddd", kMorning, "/", "Saturday"},
        DateCase{"d", kDecember1999, "/", "31"}, DateCase{"dd", kDecember1999, "/", "31"},
        DateCase{"M", kMorning, "/", "3"}, DateCase{"MM", kMorning, "/", "03"},
        DateCase{"MMM", kMorning, "/", "Mar"}, DateCase{"MMMM", kMorning, "/", "March"},
        DateCase{"MMMMM", kMorning, "/", "March"}, DateCase{"MMMMMMMM", kMorning, "/", "March"},
        DateCase{"M", kDecember1999, "/", "12"}, DateCase{"MM", kDecember1999, "/", "12"},
        DateCase{"y", kMorning, "/", "26"}, DateCase{"yy", kMorning, "/", "26"},
        DateCase{"yyy", kMorning, "/", "2026"}, DateCase{"yyyy", kMorning, "/", "2026"},
        DateCase{"yyyyy", kMorning, "/", "2026"},
        DateCase{"y", kNewYear2005, "/", "05"}, DateCase{"yy", kDecember1999, "/", "99"},
        DateCase{"dd/MM/yy", kNewYear2005, "/", "01/01/05"},
        DateCase{"dddd, MMMM d, yyyy", kDecember1999, "/", "Friday, December 31, 1999"},
        DateCase{"ddd dd MMM yyyy", kNewYear2005, "/", "Sat 01 Jan 2005"}),
    unit::ByPrinted());

// Letter case is ignored, so "mMm" counts as three M's and gives "Mar". Inside quotes nothing is a
// field and '/' is not replaced: "'y/m'" keeps its slash even with the separator "-".
INSTANTIATE_TEST_SUITE_P(
    CaseAndLiterals, DatePatterns,
    ::testing::Values(
        // Letters are read without regard to case: m is the month.
        DateCase{"m/d/yy", kMorning, "/", "3/7/26"}, DateCase{"D/m/Y", kMorning, "/", "7/3/26"},
        DateCase{"DDDD", kMorning, "/", "Saturday"}, DateCase{"mMm", kMorning, "/", "Mar"},
        DateCase{"YYYY-MM-DD", kMorning, "/", "2026-03-07"},
        // A run of equal letters is one field, whatever the case mix.
        DateCase{"dD", kMorning, "/", "07"},
        // Quoted text stands as it is, in either kind of quote.
        DateCase{"d 'de' MMMM", kMorning, "/", "7 de March"},
        DateCase{"d \"dd\" M", kMorning, "/", "7 dd 3"},
        DateCase{"'y/m' yyyy", kMorning, "-", "y/m 2026"},
        DateCase{"\"it's\" d", kMorning, "/", "it's 7"},
        // Other characters stand for themselves.
        DateCase{"d.M.yyyy", kMorning, "/", "7.3.2026"},
        DateCase{"yyyy\xC7 M", kMorning, "/", "2026\xC7 3"},
        DateCase{"", kMorning, "/", ""}),
    unit::ByPrinted());

// An empty separator drops each '/' entirely: 7, 3 and 2026 run together as "732026".
INSTANTIATE_TEST_SUITE_P(
    Separators, DatePatterns,
    ::testing::Values(DateCase{"d/M/yyyy", kMorning, "-", "7-3-2026"},
                      DateCase{"d/M/yyyy", kMorning, ".", "7.3.2026"},
                      DateCase{"d/M/yyyy", kMorning, "", "732026"},
                      DateCase{"M/d/yyyy", kMorning, "/", "3/7/2026"}),
    unit::ByPrinted());

// Day names are checked against the English load in order from Sunday.
TEST_F(DatePatterns, EveryDayOfTheWeekHasItsName) {
  LogFormats f = English();
  f.shortDatePattern = "dddd ddd";
  // expected[day] pairs the full name with the "ddd" short name, separated by the pattern's
  // literal blank.
  const char *expected[] = {"Sunday Sun",   "Monday Mon", "Tuesday Tue",  "Wednesday Wed",
                            "Thursday Thu", "Friday Fri", "Saturday Sat"};
  for (int day = 0; day < 7; ++day)  // 1 February 2026 is a Sunday
    EXPECT_EQ(DateText(fake::LocalTime(2026, 2, 1 + day, 12, 0, 0), f), expected[day]);
}

// Each month is taken on its 1st at noon, so only the month name can vary.
TEST_F(DatePatterns, EveryMonthHasItsName) {
  LogFormats f = English();
  f.shortDatePattern = "MMMM MMM";
  // "May May" shows that the short name can equal the full one.
  const char *expected[] = {"January Jan", "February Feb", "March Mar",     "April Apr",
                            "May May",     "June Jun",     "July Jul",      "August Aug",
                            "September Sep", "October Oct", "November Nov", "December Dec"};
  for (int month = 1; month <= 12; ++month)
    EXPECT_EQ(DateText(fake::LocalTime(2026, month, 1, 12, 0, 0), f), expected[month - 1]);
}

// In a double-byte code page a trail byte that looks like a field letter
// belongs to its character.
TEST_F(DatePatterns, DoubleByteCharactersAreNotFields) {
  // The formats are loaded before code page 932 is set, so only DateText's stepping through the
  // pattern runs under the double-byte code page.
  LogFormats f = English();
  fake::SetCodePage(932);
  // Each lead byte takes the next byte with it, so the 'N' after 0x94 and the final 'd' after 0x83
  // stay literal. Only "yyyy", "M" and the first "d" become 2026, 3 and 7.
  f.shortDatePattern = "yyyy\x94N" "M\x8C\x8E" "d\x83" "d";
  EXPECT_EQ(DateText(kMorning, f), "2026\x94N3\x8C\x8E" "7\x83" "d");
}

// leadingZero pads only the hour, and markerBefore puts the AM/PM text and a blank in front of the
// time.
struct TimeCase {
  bool clock24, leadingZero, markerBefore;
  const char *separator;
  int hour;
  const char *text;
};

void PrintTo(const TimeCase &c, std::ostream *os) {
  *os << (c.clock24 ? "24h" : "12h") << (c.leadingZero ? " lz" : "")
      << (c.markerBefore ? " before" : "") << " sep[" << c.separator << "] hour " << c.hour;
}

class TimeTexts : public unit::World, public ::testing::WithParamInterface<TimeCase> {};

// The 999 milliseconds check that the seconds are cut, not rounded: 03 stays 03.
TEST_P(TimeTexts, GiveTheText) {
  LogFormats f = English();
  f.clock24 = GetParam().clock24;
  f.hourLeadingZero = GetParam().leadingZero;
  f.markerBefore = GetParam().markerBefore;
  f.timeSeparator = GetParam().separator;
  // Minutes and seconds are fixed at 5 and 3, so only the hour's text varies across the cases.
  EXPECT_EQ(TimeText(fake::LocalTime(2026, 3, 7, GetParam().hour, 5, 3, 999), f),
            GetParam().text);
}

// On the 12-hour clock, hour 0 shows as 12 AM, 12 as 12 PM and 13 as 1 PM. A leading zero pads 9
// to "09" but leaves "12" as it is. On the 24-hour clock no marker is written.
INSTANTIATE_TEST_SUITE_P(
    Hours, TimeTexts,
    ::testing::Values(
        TimeCase{false, false, false, ":", 0, "12:05:03 AM"},
        TimeCase{false, false, false, ":", 1, "1:05:03 AM"},
        TimeCase{false, false, false, ":", 9, "9:05:03 AM"},
        TimeCase{false, false, false, ":", 11, "11:05:03 AM"},
        TimeCase{false, false, false, ":", 12, "12:05:03 PM"},
        TimeCase{false, false, false, ":", 13, "1:05:03 PM"},
        TimeCase{false, false, false, ":", 23, "11:05:03 PM"},
        TimeCase{false, true, false, ":", 0, "12:05:03 AM"},
        TimeCase{false, true, false, ":", 9, "09:05:03 AM"},
        TimeCase{false, true, false, ":", 13, "01:05:03 PM"},
        TimeCase{true, false, false, ":", 0, "0:05:03"},
        TimeCase{true, false, false, ":", 9, "9:05:03"},
        TimeCase{true, false, false, ":", 12, "12:05:03"},
        TimeCase{true, false, false, ":", 13, "13:05:03"},
        TimeCase{true, false, false, ":", 23, "23:05:03"},
        TimeCase{true, true, false, ":", 0, "00:05:03"},
        TimeCase{true, true, false, ":", 9, "09:05:03"},
        // On the 24-hour clock the marker position does not matter.
        TimeCase{true, false, true, ":", 9, "9:05:03"},
        TimeCase{false, false, true, ":", 0, "AM 12:05:03"},
        TimeCase{false, false, true, ":", 11, "AM 11:05:03"},
        TimeCase{false, false, true, ":", 12, "PM 12:05:03"},
        TimeCase{false, true, true, ":", 23, "PM 11:05:03"},
        TimeCase{false, false, false, ".", 9, "9.05.03 AM"},
        TimeCase{false, false, false, "", 9, "90503 AM"},
        TimeCase{true, true, false, "", 0, "000503"}),
    unit::ByPrinted());

// English leaves hourLeadingZero off, yet minutes 0 and seconds 9 still show as "00" and "09".
TEST_F(TimeTexts, MinutesAndSecondsAlwaysTwoDigits) {
  LogFormats f = English();
  EXPECT_EQ(TimeText(fake::LocalTime(2026, 3, 7, 10, 0, 0), f), "10:00:00 AM");
  EXPECT_EQ(TimeText(fake::LocalTime(2026, 3, 7, 10, 59, 9), f), "10:59:09 AM");
}

// ---- reading the locale ------------------------------------------------------

class LocaleLoading : public unit::World {
 protected:
  // The texts that formats give for kMorning and for an afternoon hour.
  static std::string Texts(const LogFormats &f) {
    // The afternoon time at 15:05 makes the second marker and the 12-hour conversion show up next
    // to the morning one.
    return DateText(kMorning, f) + " | " + TimeText(kMorning, f) + " | " +
           TimeText(fake::LocalTime(2026, 3, 7, 15, 5, 3), f);
  }
};

TEST_F(LocaleLoading, EnglishLocale) {
  LoadLogFormats();
  // The English load gives M/d/yyyy, the '/' and ':' separators, a 12-hour clock with no leading
  // zero, and the marker after the time.
  EXPECT_EQ(Texts(LogSettings()), "3/7/2026 | 9:05:03 AM | 3:05:03 PM");
}

TEST_F(LocaleLoading, EveryItemUnreadableGivesTheFallbacks) {
  for (os::LCTYPE item : {os::LOCALE_SSHORTDATE, os::LOCALE_SDATE, os::LOCALE_STIME,
                          os::LOCALE_ITIME, os::LOCALE_ITLZERO, os::LOCALE_ITIMEMARKPOSN,
                          os::LOCALE_S1159, os::LOCALE_S2359})
    fake::SetLocaleItemUnreadable(item);
  LoadLogFormats();
  // The fallbacks are the pattern M/d/yy, the separators '/' and ':', the 12-hour clock, and
  // lowercase "am" and "pm".
  EXPECT_EQ(Texts(LogSettings()), "3/7/26 | 9:05:03 am | 3:05:03 pm");
}

// One character is what counts, not one byte: a double-byte separator of
// code page 932 is taken, two such characters are not.
TEST_F(LocaleLoading, DoubleByteSeparatorIsOneCharacter) {
  fake::SetCodePage(932);
  fake::SetLocaleItem(os::LOCALE_SSHORTDATE, "d/M/yyyy");
  // 0x81 0x5E is one double-byte character under 932, so it is accepted and put in place of each
  // '/'.
  fake::SetLocaleItem(os::LOCALE_SDATE, "\x81\x5e");
  // Two characters are rejected, so the time falls back to ':'.
  fake::SetLocaleItem(os::LOCALE_STIME, "\x81\x46\x81\x46");
  LoadLogFormats();
  EXPECT_EQ(Texts(LogSettings()), "7\x81\x5e" "3\x81\x5e" "2026 | 9:05:03 AM | 3:05:03 PM");
}

// The locale's texts come in the locale's own code page whatever the
// process's is, and under the UTF-8 setting CharNextA takes one byte at a
// time.  The texts are stepped in the system's code page, as the exe without
// that setting steps them, so both builds write the same bytes: in a
// double-byte system the user's own "yyyy【M/d" with the separator "【"
// (81 79: its trail byte is a 'y') and the time separator "時"; on a 1252
// system, where the same Japanese items are two characters each, the
// fallbacks and the pattern read byte by byte.
struct BuildCase {
  const char *what;
  // Set both as the fake's code page and as the registry's ACP value in TextsOf.
  os::UINT systemCodePage;
  const char *texts;
};

// On 1252 the pattern reads byte by byte. "yyyy" gives 2026, 0x81 stays literal, the trail 'y'
// gives "26", M gives 3, and then '/' and d follow. Both two-byte separators are refused, so '/'
// and ':' are used, and ITIME 1 gives the 24-hour 15:05:03.
const BuildCase kBuildCases[] = {
    {"Japanese formats on a 932 system", 932,
     "2026\x81\x79" "3\x81\x79" "7 | 9\x8E\x9E" "05\x8E\x9E" "03 | 15\x8E\x9E" "05\x8E\x9E" "03"},
    {"Japanese formats on a 1252 system", 1252,
     "2026\x81" "263/7 | 9:05:03 | 15:05:03"},
};

class BothBuilds : public LocaleLoading, public ::testing::WithParamInterface<BuildCase> {
 protected:
  std::string TextsOf(bool utf8) {
    // Each call starts from a reset fake, so the plain build and the UTF-8 build read identical
    // locale items.
    fake::Reset();
    fake::SetCodePage(GetParam().systemCodePage);
    fake::SetRegistryAcp(std::to_string(GetParam().systemCodePage));
    // Only the UTF-8 build changes the active code page, while the system code page stays the same
    // for both.
    if (utf8) fake::SetActiveCodePage(os::CP_UTF8);
    fake::SetThreadLocale(0x411);
    fake::SetLocaleItem(os::LOCALE_SSHORTDATE, "yyyy\x81\x79M/d");
    fake::SetLocaleItem(os::LOCALE_SDATE, "\x81\x79");
    fake::SetLocaleItem(os::LOCALE_STIME, "\x8E\x9E");
    fake::SetLocaleItem(os::LOCALE_ITIME, "1");
    LoadLogFormats();
    return Texts(LogSettings());
  }
};

TEST_P(BothBuilds, WriteTheSameBytes) {
  std::string plain = TextsOf(false);
  EXPECT_EQ(unit::Visible(plain), unit::Visible(GetParam().texts));
  // This is checked right after the plain run, before the second TextsOf resets the trace.
  EXPECT_EQ(fake::CountOf("CharNextExA"), 0) << "the plain build steps with CharNextA";
  std::string utf8 = TextsOf(true);
  EXPECT_EQ(unit::Visible(utf8), unit::Visible(plain));
  // Every CharNextExA call of the UTF-8 build must name the system code page, not CP_UTF8.
  for (const fake::Call &c : fake::CallsTo("CharNextExA"))
    EXPECT_EQ(c.args[0], std::to_string(GetParam().systemCodePage)) << c.Text();
}

INSTANTIATE_TEST_SUITE_P(LocaleLoading, BothBuilds, ::testing::ValuesIn(kBuildCases),
                         unit::ByWhat());

TEST_F(LocaleLoading, FailingLocaleCallsGiveTheFallbacks) {
  // When GetLocaleInfoA itself fails, the result is the same fallbacks as when every item is
  // unreadable.
  fake::FailCall("GetLocaleInfoA");
  LoadLogFormats();
  EXPECT_EQ(DateText(kMorning, LogSettings()) + " " + TimeText(kMorning, LogSettings()),
            "3/7/26 9:05:03 am");
}

struct ItemCase {
  os::LCTYPE item;
  // texts is the Texts output expected once this one item is set or made unreadable.
  const char *value;  // nullptr: unreadable
  const char *texts;
};

void PrintTo(const ItemCase &c, std::ostream *os) {
  *os << "item 0x" << std::hex << c.item << " = [" << (c.value ? c.value : "<unreadable>") << "]";
}

class LocaleItems : public LocaleLoading, public ::testing::WithParamInterface<ItemCase> {};

TEST_P(LocaleItems, ShapeTheTexts) {
  // A fixed d/M/yyyy pattern gives "7/3/2026", so any change in the date part can come only from
  // the separator item.
  fake::SetLocaleItem(os::LOCALE_SSHORTDATE, "d/M/yyyy");
  if (GetParam().value)
    fake::SetLocaleItem(GetParam().item, GetParam().value);
  else
    fake::SetLocaleItemUnreadable(GetParam().item);
  LoadLogFormats();
  EXPECT_EQ(Texts(LogSettings()), GetParam().texts);
}

// Only a single character, or an empty text, replaces a separator. "--", " h " and an unreadable
// item all leave '/' or ':'.
INSTANTIATE_TEST_SUITE_P(
    Separators, LocaleItems,
    ::testing::Values(
        ItemCase{os::LOCALE_SDATE, "-", "7-3-2026 | 9:05:03 AM | 3:05:03 PM"},
        ItemCase{os::LOCALE_SDATE, "", "732026 | 9:05:03 AM | 3:05:03 PM"},
        ItemCase{os::LOCALE_SDATE, "--", "7/3/2026 | 9:05:03 AM | 3:05:03 PM"},
        ItemCase{os::LOCALE_SDATE, nullptr, "7/3/2026 | 9:05:03 AM | 3:05:03 PM"},
        ItemCase{os::LOCALE_STIME, ".", "7/3/2026 | 9.05.03 AM | 3.05.03 PM"},
        ItemCase{os::LOCALE_STIME, "", "7/3/2026 | 90503 AM | 30503 PM"},
        ItemCase{os::LOCALE_STIME, " h ", "7/3/2026 | 9:05:03 AM | 3:05:03 PM"},
        ItemCase{os::LOCALE_STIME, nullptr, "7/3/2026 | 9:05:03 AM | 3:05:03 PM"}),
    unit::ByPrinted());

// Any integer other than 0 selects the 24-hour clock, 2 and -1 included. ITLZERO "one" reads as 0,
// so no padding.
INSTANTIATE_TEST_SUITE_P(
    Numbers, LocaleItems,
    ::testing::Values(
        ItemCase{os::LOCALE_ITIME, "1", "7/3/2026 | 9:05:03 | 15:05:03"},
        ItemCase{os::LOCALE_ITIME, "2", "7/3/2026 | 9:05:03 | 15:05:03"},
        ItemCase{os::LOCALE_ITIME, "-1", "7/3/2026 | 9:05:03 | 15:05:03"},
        ItemCase{os::LOCALE_ITIME, "0", "7/3/2026 | 9:05:03 AM | 3:05:03 PM"},
        // What does not read as an integer counts as 0.
        ItemCase{os::LOCALE_ITIME, "x", "7/3/2026 | 9:05:03 AM | 3:05:03 PM"},
        ItemCase{os::LOCALE_ITIME, "1x", "7/3/2026 | 9:05:03 AM | 3:05:03 PM"},
        ItemCase{os::LOCALE_ITIME, "", "7/3/2026 | 9:05:03 AM | 3:05:03 PM"},
        ItemCase{os::LOCALE_ITIME, nullptr, "7/3/2026 | 9:05:03 AM | 3:05:03 PM"},
        ItemCase{os::LOCALE_ITLZERO, "1", "7/3/2026 | 09:05:03 AM | 03:05:03 PM"},
        ItemCase{os::LOCALE_ITLZERO, "one", "7/3/2026 | 9:05:03 AM | 3:05:03 PM"},
        ItemCase{os::LOCALE_ITIMEMARKPOSN, "1", "7/3/2026 | AM 9:05:03 | PM 3:05:03"},
        ItemCase{os::LOCALE_ITIMEMARKPOSN, nullptr, "7/3/2026 | 9:05:03 AM | 3:05:03 PM"}),
    unit::ByPrinted());

// An unreadable marker falls back to its own lowercase default, while the other marker keeps the
// locale's text.
INSTANTIATE_TEST_SUITE_P(
    Markers, LocaleItems,
    ::testing::Values(
        ItemCase{os::LOCALE_S1159, "vorm.", "7/3/2026 | 9:05:03 vorm. | 3:05:03 PM"},
        ItemCase{os::LOCALE_S2359, "nachm.", "7/3/2026 | 9:05:03 AM | 3:05:03 nachm."},
        ItemCase{os::LOCALE_S1159, nullptr, "7/3/2026 | 9:05:03 am | 3:05:03 PM"},
        ItemCase{os::LOCALE_S2359, nullptr, "7/3/2026 | 9:05:03 AM | 3:05:03 pm"},
        // An empty marker still has its blank.
        ItemCase{os::LOCALE_S1159, "", "7/3/2026 | 9:05:03  | 3:05:03 PM"}),
    unit::ByPrinted());

TEST_F(LocaleLoading, NamesComeFromTheLocale) {
  const char *days[7] = {"lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi", "dimanche"};
  // The day items start from Monday (SDAYNAME1 is "lundi"), while the date's weekday counts from
  // Sunday.
  for (os::LCTYPE i = 0; i < 7; ++i) {
    fake::SetLocaleItem(os::LOCALE_SDAYNAME1 + i, days[i]);
    // The short name is the first three bytes plus a dot, such as "lun.".
    fake::SetLocaleItem(os::LOCALE_SABBREVDAYNAME1 + i, std::string(days[i], 3) + ".");
  }
  for (os::LCTYPE i = 0; i < 12; ++i) {
    fake::SetLocaleItem(os::LOCALE_SMONTHNAME1 + i, "mois" + std::to_string(i + 1));
    fake::SetLocaleItem(os::LOCALE_SABBREVMONTHNAME1 + i, "m" + std::to_string(i + 1));
  }
  fake::SetLocaleItem(os::LOCALE_SSHORTDATE, "dddd ddd d MMMM MMM");
  LoadLogFormats();
  // 1 February 2026 is a Sunday, so it takes the seventh day item, "dimanche".
  EXPECT_EQ(DateText(fake::LocalTime(2026, 2, 1, 0, 0, 0), LogSettings()),
            "dimanche dim. 1 mois2 m2");
  // 7 December 2026 is a Monday, which takes the first day item and month item 12.
  EXPECT_EQ(DateText(fake::LocalTime(2026, 12, 7, 0, 0, 0), LogSettings()),
            "lundi lun. 7 mois12 m12");
  EXPECT_EQ(DateText(kMorning, LogSettings()), "samedi sam. 7 mois3 m3");
}

TEST_F(LocaleLoading, ItemsComeFromTheThreadLocale) {
  fake::SetThreadLocale(0x411);
  LoadLogFormats();
  std::vector<fake::Call> calls = fake::CallsTo("GetLocaleInfoA");
  // Without this check, an empty trace would let the loop below pass with nothing tested.
  ASSERT_FALSE(calls.empty());
  // Every locale query must name the thread locale that was set, not a user or system default.
  for (const fake::Call &c : calls) EXPECT_EQ(c.args[0], "0x411") << c.Text();
}

}  // namespace date_time_test
