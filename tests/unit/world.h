// The fixture every unit test starts from: a fresh fake world and the run-wide
// values of the logic back at their process-start state.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "app/run.h"
#include "common/paths.h"
#include "log/log.h"
#include "log/date_time.h"
#include "platform/fake/fake.h"
#include "process/parent.h"

namespace unit {

using Lines = std::vector<std::string>;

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
    ParentFileName().clear();
    ForgetOwnPath();
    ForgetLogCodePage();
    LogSettings() = LogFormats();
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

// A host's program and its new version, as the update-mode tests lay them
// out, with the owner tool beside the updater.
const char kHostProgram[] = "C:\\Host\\host.exe";
const char kNewProgram[] = "C:\\Temp\\new.exe";
class UpdateWorld : public LoggedWorld {
 protected:
  void SetUp() override {
    LoggedWorld::SetUp();
    fake::AddDirectory("C:\\Host");
    fake::AddFile(kHostProgram, "old program");
    fake::AddFile(kNewProgram, "new program");
    fake::AddFile("C:\\App\\handle.exe", "tool");
  }
};

// Five banner lines, the fourth of them empty, as the owner tool prints them.
const std::string kBanner = "Tool v1.0\r\nCopyright line\r\nWeb line\r\n\r\nFilter: name\r\n";

// head, then tail.
inline Lines Join(Lines head, const Lines &tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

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

// A test name from a case's description: its letters and digits, each word
// begun with a capital ("move 2 fails" gives "Move2Fails").
inline std::string CaseName(const std::string &what) {
  std::string name;
  bool capital = true;
  for (unsigned char c : what) {
    if (std::isalnum(c)) {
      name += static_cast<char>(capital ? std::toupper(c) : c);
      capital = false;
    } else {
      capital = true;
    }
  }
  return name.empty() ? "Empty" : name;
}

// Names the rows of a table whose cases describe themselves in `what`.
struct ByWhat {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case> &info) const {
    return CaseName(info.param.what);
  }
};

// For rows that carry no description: the row's number, then the letters and
// digits of a text that tells it apart.
inline std::string RowName(std::size_t index, const std::string &text) {
  const std::string name = CaseName(text);
  return "Row" + std::to_string(index) + (name == "Empty" ? "" : "_" + name);
}

// Names the rows of a table that carry no description by their number and
// what PrintTo shows of them, so that a failure names its row in words.
struct ByPrinted {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case> &info) const {
    return RowName(info.index, ::testing::PrintToString(info.param));
  }
};

// Position of the first call of name in the trace, or -1.
inline int FirstCall(const std::string &name) {
  const std::vector<fake::Call> &trace = fake::Trace();
  for (std::size_t i = 0; i < trace.size(); ++i)
    if (trace[i].name == name) return static_cast<int>(i);
  return -1;
}

}  // namespace unit
