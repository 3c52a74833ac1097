// Date and time text of log lines, from the user's locale as it stood when
// the process started.
#pragma once

#include <string>

#include "platform/platform.h"

struct LogFormats {
  std::string shortDatePattern = "m/d/yy";
  std::string dateSeparator = "/";
  std::string timeSeparator = ":";
  bool hourLeadingZero = false;
  bool clock24 = false;
  bool markerBefore = false;
  std::string morningMarker = "am";
  std::string afternoonMarker = "pm";
  std::string dayNames[7];        // Sunday first, as SYSTEMTIME counts
  std::string shortDayNames[7];
  std::string monthNames[12];
  std::string shortMonthNames[12];
  // The code page the texts above are stepped through in (LogCodePage);
  // 0: CharNextA's.
  unsigned codePage = 0;
};

// The settings that every log line uses; read once by LoadLogFormats.
extern LogFormats LogSettings;

// Reads the locale items of the thread's locale into LogSettings, with the
// fallbacks for items that cannot be read.
void LoadLogFormats();
std::string DateText(const os::SYSTEMTIME &time, const LogFormats &formats);
std::string TimeText(const os::SYSTEMTIME &time, const LogFormats &formats);
