// owner_answer.h: the answer of the project's "handle.exe" tools, Linux's
// (handle_linux.cpp) and Windows' (handle_windows.cpp), in the form the
// updater reads: five banner lines, then one line per holder, or the line
// that says there is none.  Every line ends in CR LF.
//
// The updater takes the first block the tool writes, one read of at most
// 4096 bytes, and cuts whatever is longer in the middle of a line.  So the
// answer is made to fit that one read, whole lines only: when the holders'
// lines do not all fit, the last line that does says how many were left
// out.  Written with one write, it arrives as one block.
#ifndef UPDATER_TOOLS_OWNER_ANSWER_H
#define UPDATER_TOOLS_OWNER_ANSWER_H

#include <cstddef>
#include <string>
#include <vector>

namespace owner_answer {

// What the updater reads of the tool, in bytes.
const std::size_t kRoom = 4096;
const char kNoHolders[] = "No matching handles found.";
const char kEnd[] = "\r\n";

// The line that stands for `left` lines that did not fit.
inline std::string LeftOut(std::size_t left) {
  return std::to_string(left) + " more not shown: the answer is cut to the " +
         std::to_string(kRoom) + " bytes that the updater reads";
}

// The banner (five lines, each ended), then the lines, or kNoHolders when
// there are none; never more than kRoom bytes while the banner leaves room
// for the LeftOut line.
inline std::string Answer(const std::string &banner, const std::vector<std::string> &lines) {
  std::string out = banner;
  if (lines.empty()) return out + kNoHolders + kEnd;
  std::size_t total = out.size();
  for (const std::string &line : lines) total += line.size() + 2;
  if (total <= kRoom) {
    for (const std::string &line : lines) out += line + kEnd;
    return out;
  }
  // Room for the count of what is left out, at its longest.
  const std::size_t tail = LeftOut(lines.size()).size() + 2;
  std::size_t kept = 0;
  for (; kept < lines.size(); ++kept) {
    if (out.size() + lines[kept].size() + 2 + tail > kRoom) break;
    out += lines[kept] + kEnd;
  }
  return out + LeftOut(lines.size() - kept) + kEnd;
}

}  // namespace owner_answer

#endif
