// docs/architecture.md walks a run through the code by function and file; a
// walk that names a function where it no longer is leads the next reader
// astray.  Each row's functions must stand in each of the row's files, and
// every path the page names must exist.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Source(const std::string &path) {
  std::ifstream in(std::string(UPDATER_SOURCE_DIR) + "/" + path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string &path) {
  return std::filesystem::exists(std::string(UPDATER_SOURCE_DIR) + "/" + path);
}

// The backticked words of a text.
std::vector<std::string> Quoted(const std::string &text) {
  std::vector<std::string> words;
  std::regex backticked("`([^`]+)`");
  for (std::sregex_iterator it(text.begin(), text.end(), backticked), end; it != end; ++it)
    words.push_back((*it)[1]);
  return words;
}

TEST(Architecture, TheWalkNamesEachFunctionWhereItStands) {
  std::string page = Source("docs/architecture.md");
  ASSERT_FALSE(page.empty());
  // "| step | `F`, `G` | `a/b.cpp`, `c/d.cpp` |"
  std::regex row(R"(^\|[^|]*\|([^|]*)\|([^|]*)\|\s*$)");
  int rows = 0;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    std::smatch cells;
    if (!std::regex_match(line, cells, row)) continue;
    std::vector<std::string> functions = Quoted(cells[1]), files = Quoted(cells[2]);
    if (functions.empty() || files.empty() || files[0].find('/') == std::string::npos) continue;
    ++rows;
    for (const std::string &file : files) {
      std::string text = Source(file);
      EXPECT_FALSE(text.empty()) << file << " is missing";
      for (const std::string &function : functions)
        EXPECT_TRUE(std::regex_search(text, std::regex("\\b" + function + "\\(")))
            << function << " does not stand in " << file;
    }
  }
  EXPECT_GE(rows, 15) << "the walk's table was not read";
}

TEST(Architecture, EveryPathThePageNamesExists) {
  std::string page = Source("docs/architecture.md");
  ASSERT_FALSE(page.empty());
  int paths = 0;
  for (const std::string &word : Quoted(page)) {
    if (word.find('/') == std::string::npos || word.find(' ') != std::string::npos) continue;
    ++paths;
    EXPECT_TRUE(Exists(word)) << word;
  }
  EXPECT_GE(paths, 20);
}

}  // namespace
