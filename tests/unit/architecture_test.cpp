// docs/architecture.md walks a run through the code by function and file; a
// walk that names a function where it no longer is, or leaves a file of the
// file or a call of the seam out, leads the next reader astray.  Each row's
// functions must be defined in each of the row's files, every path the page
// names must exist, and every source file of the logic, the seam, its
// backends and the tools (subfolders and headers included) and every call
// that crosses the seam in other than the platform's own names must be on
// the page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace architecture_test {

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

bool IsWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether text defines the function: its name and parameters after a
// return type (or a class's name) at the start of a line, and its body
// next.  A call, a declaration and a mention in a comment are not.
bool Defines(const std::string &text, const std::string &function) {
  for (std::size_t at = text.find(function + "("); at != std::string::npos;
       at = text.find(function + "(", at + 1)) {
    if (at > 0 && IsWordCharacter(text[at - 1])) continue;
    const std::size_t lineStart = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    const std::string before = text.substr(lineStart, at - lineStart);
    static const std::regex returnType(R"(^[A-Za-z_][\w:<>,]*(?:[ \t]+[\w:<>,]+)*[ \t\*&]+(?:[\w]+::)?$)");
    if (!std::regex_match(before, returnType) || before.rfind("return", 0) == 0 ||
        before.rfind("else", 0) == 0)
      continue;
    int depth = 0;
    std::size_t p = at + function.size();
    for (; p < text.size(); ++p) {
      if (text[p] == '(') ++depth;
      if (text[p] == ')' && --depth == 0) break;
    }
    std::size_t next = text.find_first_not_of(" \t\r\n", p + 1);
    if (next != std::string::npos && text.compare(next, 5, "const") == 0)
      next = text.find_first_not_of(" \t\r\n", next + 5);
    if (next != std::string::npos && text[next] == '{') return true;
  }
  return false;
}

TEST(Architecture, TheWalkNamesEachFunctionWhereItIsDefined) {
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
        EXPECT_TRUE(Defines(text, function)) << function << " is not defined in " << file;
    }
  }
  EXPECT_GE(rows, 30) << "the walk's tables were not read";
}

TEST(Architecture, DefinitionIsToldFromACallAndADeclaration) {
  EXPECT_TRUE(Defines("int Walk(int a,\n         int b) {\n", "Walk"));
  EXPECT_TRUE(Defines("std::string Tree::Walk() const {\n", "Walk"));
  EXPECT_TRUE(Defines("os::HANDLE *Walk(int) { return 0; }\n", "Walk"));
  EXPECT_FALSE(Defines("void Walk(int a);\n", "Walk"));
  EXPECT_FALSE(Defines("  Walk(1);\n", "Walk"));
  EXPECT_FALSE(Defines("  if (Walk(1)) {\n", "Walk"));
  EXPECT_FALSE(Defines("  return Walk(1);\n", "Walk"));
  EXPECT_FALSE(Defines("// Walk(x) walks.\n", "Walk"));
  EXPECT_FALSE(Defines("void Walker(int) {}\n", "Walk"));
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

// The rooms whose every source file the page names: the logic, the seam
// and its backends, and the programs beside the updater (the shipped
// tool, the test programs), each walked down through its subfolders.
const char *const kRooms[] = {"app", "log", "process", "files", "common", "platform", "tools"};

bool IsSourceFile(const std::filesystem::path &path) {
  const std::string extension = path.extension().string();
  return extension == ".cpp" || extension == ".h" || extension == ".c";
}

// The source files under root's rooms that the page's backticked words do
// not name, as paths from root; *walked counts the files seen.
std::vector<std::string> Unnamed(const std::string &root, const std::set<std::string> &named,
                                 int *walked) {
  std::vector<std::string> unnamed;
  *walked = 0;
  for (const char *room : kRooms) {
    const std::filesystem::path top = std::filesystem::path(root) / room;
    if (!std::filesystem::is_directory(top)) continue;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(top)) {
      if (!entry.is_regular_file() || !IsSourceFile(entry.path())) continue;
      ++*walked;
      const std::string path = entry.path().lexically_relative(root).generic_string();
      if (!named.count(path)) unnamed.push_back(path);
    }
  }
  std::sort(unnamed.begin(), unnamed.end());
  return unnamed;
}

TEST(Architecture, EveryFileOfTheHouseIsOnThePage) {
  const std::vector<std::string> quoted = Quoted(Source("docs/architecture.md"));
  const std::set<std::string> named(quoted.begin(), quoted.end());
  int walked = 0;
  EXPECT_EQ(Unnamed(UPDATER_SOURCE_DIR, named, &walked), std::vector<std::string>{})
      << "not on the page";
  EXPECT_GE(walked, 100) << "the rooms were not read";
}

// A file left off the page is found wherever it lies: a house of one file
// per room, all named, and one more planted.
struct Planted {
  const char *name;
  const char *path;
};

class PlantedOmission : public ::testing::TestWithParam<Planted> {
 protected:
  void SetUp() override {
    root_ = (std::filesystem::temp_directory_path() /
             ("architecture_test." + std::to_string(::getpid()) + "." + GetParam().name))
                .string();
    std::filesystem::remove_all(root_);
    for (const char *file : {"app/main.cpp", "log/log.h", "process/parent.cpp", "files/swap.cpp",
                             "common/text.h", "platform/platform.h", "platform/win32/files.cpp",
                             "tools/testhost.cpp"}) {
      Plant(file);
      named_.insert(file);
    }
    // Not source files: never asked for.
    Plant("tools/CMakeLists.txt");
    Plant("platform/win32/updater.manifest");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void Plant(const std::string &path) {
    const std::filesystem::path file = std::filesystem::path(root_) / path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "// planted\n";
  }

  std::string root_;
  std::set<std::string> named_;
};

TEST_P(PlantedOmission, IsFound) {
  int walked = 0;
  ASSERT_EQ(Unnamed(root_, named_, &walked), std::vector<std::string>{});
  Plant(GetParam().path);
  EXPECT_EQ(Unnamed(root_, named_, &walked), std::vector<std::string>{GetParam().path});
  EXPECT_EQ(walked, 9);
}

INSTANTIATE_TEST_SUITE_P(
    Files, PlantedOmission,
    ::testing::Values(Planted{"cpp_in_a_subfolder", "files/deep/er/walk.cpp"},
                      Planted{"logic_header", "log/log_extra.h"},
                      Planted{"linux_file_of_a_pair", "process/extra_linux.cpp"},
                      Planted{"windows_file_of_a_pair", "process/extra_windows.cpp"},
                      Planted{"backend_file", "platform/posix/extra.cpp"},
                      Planted{"seam_header", "platform/extra_linux.h"},
                      Planted{"tool", "tools/extra_tool.cpp"},
                      Planted{"c_file", "common/extra.c"}),
    [](const ::testing::TestParamInfo<Planted> &info) { return std::string(info.param.name); });

// The calls of the seam that are not Windows's own: what the page must say
// each backend gives.
TEST(Architecture, EverySeamCallOutsideTheWindowsNamesIsOnThePage) {
  const std::vector<std::string> quoted = Quoted(Source("docs/architecture.md"));
  const std::set<std::string> named(quoted.begin(), quoted.end());
  std::string seam = Source("platform/platform.h");
  const std::size_t afterWindows = seam.find("}  // namespace os");
  ASSERT_NE(afterWindows, std::string::npos);
  seam = seam.substr(afterWindows);
  std::regex declaration(R"(^\s*(?:[\w:<>,]+[\s\*&]+)+(\w+)\()");
  int calls = 0;
  std::istringstream lines(seam);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    const std::size_t first = line.find_first_not_of(" ");
    if (first != std::string::npos && line.compare(first, 2, "//") == 0) continue;
    if (!std::regex_search(line, match, declaration)) continue;
    ++calls;
    EXPECT_TRUE(named.count(match[1])) << match[1] << " is not on the page";
  }
  EXPECT_GE(calls, 4) << "the seam's own calls were not read";
}

}  // namespace architecture_test
