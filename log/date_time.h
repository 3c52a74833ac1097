// Date and time text of log lines, from the user's locale as it stood when
// the process started.
#pragma once

#include <string>

#include "platform/platform.h"

// The user's date and time conventions in the terms of the date and time
// text below: the short date pattern in its pattern language, each
// separator one character, the clock's three settings, the markers, and the
// day and month names, Sunday and January first, as SYSTEMTIME counts.
// Windows reads them as locale items, an item it cannot read keeping the
// value set here; Linux has them whole from the C library's locale.
struct LogFormats {
  std::string shortDatePattern, dateSeparator, timeSeparator;
  bool hourLeadingZero = false, clock24 = false, markerBefore = false;
  std::string morningMarker, afternoonMarker;
  std::string dayNames[7], shortDayNames[7], monthNames[12], shortMonthNames[12];
  LogFormats() {
    shortDatePattern = "m/d/yy";
    dateSeparator = "/";
    timeSeparator = ":";
    morningMarker = "am";
    afternoonMarker = "pm";
  }
  // The code page the texts above are stepped through in (LogCodePage);
  // 0: CharNextA's.
  unsigned codePage = 0;
};

// The settings that every log line uses; read once by LoadLogFormats.
// Made at its first use, as nothing of the updater runs before main().
LogFormats &LogSettings();

// Reads the user's conventions into LogSettings (date_time_windows.cpp:
// the thread's locale items, with the fallbacks for those that cannot be
// read; date_time_linux.cpp: nl_langinfo's, put in the log's terms).
void LoadLogFormats();
std::string DateText(const os::SYSTEMTIME &time, const LogFormats &formats);
std::string TimeText(const os::SYSTEMTIME &time, const LogFormats &formats);
