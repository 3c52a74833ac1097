// Date and time text of log lines, from the user's locale as it stood when
// the process started.
#pragma once

#include <string>

#include "platform/platform.h"

// The fields are the port's conventions (platform.h), which Linux hands over
// whole.  Windows reads them as locale items; an item it cannot read keeps
// the value set here.  Day names are Sunday first, as SYSTEMTIME counts.
struct LogFormats : port::DateTimeConventions {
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
extern LogFormats LogSettings;

// Reads the user's conventions into LogSettings: on Linux whole from the
// port, elsewhere as the locale items of the thread's locale, with the
// fallbacks for items that cannot be read.
void LoadLogFormats();
std::string DateText(const os::SYSTEMTIME &time, const LogFormats &formats);
std::string TimeText(const os::SYSTEMTIME &time, const LogFormats &formats);
