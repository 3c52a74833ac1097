// The fixture every unit test starts from: a fresh fake world and the run-wide
// values of the logic back at their process-start state.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run.h"
#include "log/date_time.h"
#include "platform/fake/fake.h"
#include "process/parent.h"

namespace unit {

const char kUpdateLog[] = "C:\\App\\updatelog.txt";
const char kSharedLog[] = "C:\\App\\log.txt";
// Date and time of the fake's default clock reading in the fake's default
// (English US) locale.
const char kStamp[] = "1/15/2026 2:30:45 PM";

class World : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    ParentIdCache = -1;
    ParentFileName.clear();
    LogSettings = LogFormats();
  }
};

// A world whose log formats are loaded from the fake locale, with the trace
// cleared afterwards; every handle must be closed when the test ends.
class LoggedWorld : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    LoadLogFormats();
    fake::ClearTrace();
  }
  void TearDown() override {
    EXPECT_EQ(fake::OpenHandleCount(), 0) << ::testing::PrintToString(fake::OpenHandles());
  }
};

// The lines of a text, each of which must end with CR LF; a missing final
// CR LF shows as a last element "<no CR LF>".
inline std::vector<std::string> CrLfLines(const std::string &text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type end = text.find("\r\n", start);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  if (start < text.size()) lines.push_back("<no CR LF>" + text.substr(start));
  return lines;
}

// The messages of a log written under the default clock reading: each line
// with its stamp and tag taken off.  A line without them is kept whole,
// behind "<no stamp>", so that a comparison shows it.  No file: no messages.
inline std::vector<std::string> Messages(const std::string &path = kUpdateLog,
                                         const std::string &tag = " : ") {
  std::vector<std::string> messages;
  if (!fake::Exists(path)) return {};
  const std::string prefix = std::string(kStamp) + tag;
  for (const std::string &line : CrLfLines(fake::Content(path))) {
    if (line.compare(0, prefix.size(), prefix) == 0)
      messages.push_back(line.substr(prefix.size()));
    else
      messages.push_back("<no stamp>" + line);
  }
  return messages;
}

// Text with every byte outside printable ASCII shown as \xNN, for test
// names and messages.
inline std::string Visible(const std::string &text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string shown;
  for (unsigned char c : text) {
    if (c >= 32 && c < 127) {
      shown += static_cast<char>(c);
    } else {
      shown += "\\x";
      shown += digits[c >> 4];
      shown += digits[c & 15];
    }
  }
  return shown;
}

// Position of the first call of name in the trace, or -1.
inline int FirstCall(const std::string &name) {
  const std::vector<fake::Call> &trace = fake::Trace();
  for (std::size_t i = 0; i < trace.size(); ++i)
    if (trace[i].name == name) return static_cast<int>(i);
  return -1;
}

}  // namespace unit
