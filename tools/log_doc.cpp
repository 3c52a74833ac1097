// log_doc: writes the tables of docs/log.md from log/lines.h.
//   log_doc DOC           rewrite each generated block of DOC in place
//   log_doc --check DOC   exit 1, naming the block, when DOC differs
// A block runs from a line "<!-- generated: NAME -->" to the next line
// "<!-- end generated -->"; everything outside the blocks is prose that
// this tool leaves alone.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "log/lines.h"

namespace {

// Puts a backslash before each '|' so that the text stays in one Markdown table cell: "a|b"
// becomes "a\|b". No other character is changed.
std::string Cell(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string Code(const std::string &text) { return "`" + Cell(text) + "`"; }

// "?" is the fallback for a step value that none of the cases names.
const char *StepHeading(LogStep step) {
  switch (step) {
    case LogStep::kStart: return "Start (every run)";
    case LogStep::kWait: return "Waiting for the host";
    case LogStep::kRestart: return "Restart mode (`RESTART <file>`)";
    case LogStep::kUpdate: return "Update mode (`<target> <new file>`)";
    case LogStep::kProbation: return "Probation (`UPDATER_PROBATION` set by the host)";
    case LogStep::kOwners: return "Owner report (after a failed move aside or a failed deletion)";
    case LogStep::kBusy: return "A second run, while one is at work (`updatelog.busy.txt`)";
  }
  return "?";
}

// Joins the set flags with "; " in the fixed order below, not in the order they appear in the
// mask. For example, kOpens together with kCloses gives "opens the run; closes the run". A null
// outcome reads as empty text inside the bold marks.
std::string Bearing(const LogLine &line) {
  std::string out;
  auto add = [&out](const std::string &part) { out += (out.empty() ? "" : "; ") + part; };
  const std::string outcome = line.outcome ? line.outcome : "";
  if (line.bearing & kOpens) add("opens the run");
  if (line.bearing & kSelectsMode) add("selects the mode");
  if (line.bearing & kDecides) add("decides **" + outcome + "**");
  if (line.bearing & kReason) add("the reason of **" + outcome + "**");
  if (line.bearing & kSwapFailed) add("**" + outcome + "** once the run closes");
  if (line.bearing & kForced) add("*forced*");
  if (line.bearing & kOwnerHeading) add("an owner report follows, which readers skip");
  if (line.bearing & kKeptFolder) add("*kept folder*: `<temp>`");
  if (line.bearing & kCloses) add("closes the run");
  return out;
}

// A new heading and table header start whenever a line's step differs from the line before it. So
// if the lines of one step are not adjacent in kLogLines, that step gets a second heading. A blank
// line goes before every heading except the first.
std::string LinesBlock() {
  std::ostringstream out;
  bool first = true;
  LogStep step = LogStep::kStart;
  for (const LogLine &line : kLogLines) {
    if (first || line.step != step) {
      if (!first) out << "\n";
      out << "### " << StepHeading(line.step) << "\n\n"
          << "| Line | Meaning | Host should | Outcome |\n|---|---|---|---|\n";
      step = line.step;
      first = false;
    }
    out << "| " << Code(line.text) << " | " << Cell(line.meaning) << " | " << Cell(line.host)
        << " | " << Bearing(line) << " |\n";
  }
  return out.str();
}

std::string LaunchErrorsBlock() {
  std::ostringstream out;
  out << "| Code | Text | Usual cause |\n|---|---|---|\n";
  for (const LaunchError &error : kLaunchErrors)
    out << "| " << error.code << " | " << Code(error.text) << " | " << Cell(error.cause) << " |\n";
  // A trailing row covers any code that kLogLaunchErrors does not list.
  out << "| other | `Unknown error: <code>` | |\n";
  return out.str();
}

std::string OutcomesBlock() {
  std::ostringstream out;
  out << "| Outcome | Deciding line | State of the files | Host should |\n|---|---|---|---|\n";
  for (const LogOutcome &outcome : kLogOutcomes)
    out << "| **" << outcome.name << "** | " << Cell(outcome.decidedBy) << " | "
        << Cell(outcome.files) << " | " << Cell(outcome.host) << " |\n";
  return out.str();
}

// Built once, on the first call. The keys are the NAME parts that the begin markers must match
// exactly.
const std::map<std::string, std::string> &Blocks() {
  static const std::map<std::string, std::string> blocks = {
      {"lines", LinesBlock()},
      {"launch errors", LaunchErrorsBlock()},
      {"outcomes", OutcomesBlock()},
  };
  return blocks;
}

const std::string kBegin = "<!-- generated: ";
const std::string kEnd = "<!-- end generated -->";

}  // namespace

int main(int argc, char **argv) {
  // Check mode needs exactly "--check DOC". Any other argument count except a lone DOC gets the
  // usage message.
  bool check = argc == 3 && std::string(argv[1]) == "--check";
  if (!(argc == 2 || check)) {
    std::fprintf(stderr, "usage: log_doc [--check] DOC\n");
    return 64;
  }
  const char *path = argv[argc - 1];
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "log_doc: cannot read %s\n", path);
    return 2;
  }
  std::stringstream whole;
  whole << in.rdbuf();
  std::string text = whole.str(), out;
  std::map<std::string, bool> seen;
  std::size_t pos = 0;
  int stale = 0;
  for (;;) {
    std::size_t begin = text.find(kBegin, pos);
    if (begin == std::string::npos) break;
    // The begin marker's line has to end in " -->\n". The NAME is whatever lies between the
    // marker's prefix and that ending.
    std::size_t close = text.find(" -->\n", begin);
    std::size_t end = text.find(kEnd, begin);
    // An end marker found before the begin line closes also counts as an unclosed block.
    if (close == std::string::npos || end == std::string::npos || end < close) {
      std::fprintf(stderr, "log_doc: %s: a generated block is not closed\n", path);
      return 2;
    }
    std::string name = text.substr(begin + kBegin.size(), close - begin - kBegin.size());
    auto block = Blocks().find(name);
    if (block == Blocks().end()) {
      std::fprintf(stderr, "log_doc: %s: no block is called \"%s\"\n", path, name.c_str());
      return 2;
    }
    // Skips the 5 characters of " -->\n", so the body starts on the line after the begin marker.
    std::size_t body = close + 5;
    // The body runs up to the end marker. The generated text ends in "\n", so an up-to-date body
    // ends with the newline just before the marker.
    if (text.compare(body, end - body, block->second) != 0) {
      if (check)
        std::fprintf(stderr, "log_doc: %s: the block \"%s\" differs from log/lines.h\n", path,
                     name.c_str());
      ++stale;
    }
    // Copies everything from pos through the begin marker line, then the freshly generated body;
    // the old body is dropped. pos then points at the end marker, so the marker is copied with the
    // next stretch.
    out += text.substr(pos, body - pos) + block->second;
    seen[name] = true;
    pos = end;
  }
  out += text.substr(pos);
  // seen[] adds false for any name that never appeared, and each such block counts as stale.
  // Without --check, the message is still printed, but the exit code does not change.
  for (const auto &block : Blocks())
    if (!seen[block.first]) {
      std::fprintf(stderr, "log_doc: %s: the block \"%s\" is missing\n", path,
                   block.first.c_str());
      ++stale;
    }
  // Check mode never writes the file. Exit 1 means at least one block differs or is missing.
  if (check) {
    if (stale) std::fprintf(stderr, "log_doc: regenerate with: log_doc %s\n", path);
    return stale ? 1 : 0;
  }
  // Without --check, the file is rewritten even when no block has changed.
  std::ofstream write(path, std::ios::binary | std::ios::trunc);
  write << out;
  return write ? 0 : 2;
}
