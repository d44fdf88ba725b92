// The documentation against the programs: every page is reached from the README, each
// program's page lists exactly the options its --help shows, each page is
// built into a manual page that man reads, and the message table holds every
// Chinese console text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/run_process.h"

namespace fs = std::filesystem;

namespace {

// name -> executable, from "name=path|name=path|...".
std::map<std::string, std::string> documentedPrograms() {
  std::map<std::string, std::string> programs;
  std::istringstream in(DOCUMENTED_PROGRAMS);
  std::string entry;
  while (std::getline(in, entry, '|')) {
    const auto equals = entry.find('=');
    programs[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return programs;
}

std::string pagePath(const std::string& program) { return std::string(DOCS_DIR) + "/programs/" + program + ".md"; }

std::set<std::string> longOptionsIn(const std::string& text) {
  static const std::regex option("--[a-z0-9][a-z0-9-]*");
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
    found.insert(it->str());
  }
  return found;
}

// The options --help lists: the names that start a line of its option
// table (indented a little; the descriptions' own lines are indented more).
std::set<std::string> helpOptions(const std::string& help) {
  static const std::regex optionLine(R"(^ {1,6}(?:-[A-Za-z], ?)?(--[a-z0-9][a-z0-9-]*))");
  std::set<std::string> found;
  for (const std::string& line : testsupport::splitLines(help)) {
    std::smatch match;
    if (std::regex_search(line, match, optionLine)) found.insert(match[1]);
  }
  return found;
}

// The options of a page's "## Options" section: in each list item, the
// names in its leading code spans ("- `--runs N`: ..."); in each table row,
// the names in its first cell ("| `--source S` | ...").
std::set<std::string> pageOptions(const std::string& page) {
  static const std::regex leadingSpans(R"(^[-*] ((?:\s*`[^`]*`\s*(?:,|/|or|and)?)+))");
  std::set<std::string> found;
  bool inOptions = false;
  for (const std::string& line : testsupport::splitLines(page)) {
    if (line.rfind("#", 0) == 0) {
      inOptions = line == "## Options";
      continue;
    }
    if (!inOptions) continue;
    std::smatch match;
    if (std::regex_search(line, match, leadingSpans)) {
      const std::set<std::string> names = longOptionsIn(match[1]);
      found.insert(names.begin(), names.end());
    } else if (line.rfind("|", 0) == 0) {
      const std::string firstCell = line.substr(1, line.find('|', 1) - 1);
      const std::set<std::string> names = longOptionsIn(firstCell);
      found.insert(names.begin(), names.end());
    }
  }
  return found;
}

std::string listed(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += " " + name;
  return text;
}

std::set<std::string> without(const std::set<std::string>& all, const std::set<std::string>& taken) {
  std::set<std::string> rest;
  std::set_difference(all.begin(), all.end(), taken.begin(), taken.end(), std::inserter(rest, rest.end()));
  return rest;
}

}  // namespace

TEST(ProgramPages, EveryProgramHasAPageAndEveryPageAProgram) {
  const std::map<std::string, std::string> programs = documentedPrograms();
  for (const auto& [program, executable] : programs) {
    EXPECT_TRUE(fs::is_regular_file(pagePath(program))) << program << " has no page " << pagePath(program);
  }
  for (const auto& entry : fs::directory_iterator(std::string(DOCS_DIR) + "/programs")) {
    if (entry.path().extension() != ".md") continue;
    EXPECT_EQ(programs.count(entry.path().stem().string()), 1u)
        << entry.path() << " is the page of no program this build makes (docs/CMakeLists.txt names them)";
  }
}

TEST(ProgramPages, TheOptionsListHoldsExactlyTheOptionsOfTheHelp) {
  for (const auto& [program, executable] : documentedPrograms()) {
    SCOPED_TRACE(program);
    const testsupport::ProcessResult help = testsupport::runProcess({executable, "--help"});
    ASSERT_EQ(help.exitCode, 0) << help.err;
    const std::set<std::string> inHelp = helpOptions(help.out);
    ASSERT_FALSE(inHelp.empty()) << "no option read from the help:\n" << help.out;
    const std::set<std::string> onPage = pageOptions(testsupport::readWholeFile(pagePath(program)));
    EXPECT_EQ(without(inHelp, onPage), std::set<std::string>())
        << "in --help but not in the Options of " << pagePath(program) << ":" << listed(without(inHelp, onPage));
    EXPECT_EQ(without(onPage, inHelp), std::set<std::string>())
        << "in the Options of " << pagePath(program) << " but not in --help:" << listed(without(onPage, inHelp));
  }
}

// Every option the documentation names exists in its program's --help: in a
// command (a code span or a code line: a program's name, its options after
// it) the options go to that program; on a program's own page a code span
// that starts with an option goes to that program. An option shown being
// refused ("... not expected: --bogus") is no claim that it exists.
TEST(DocsOptions, EveryOptionNamedInTheDocsIsInItsProgramsHelp) {
  std::map<std::string, std::set<std::string>> helps;
  for (const auto& [program, executable] : documentedPrograms()) {
    const testsupport::ProcessResult help = testsupport::runProcess({executable, "--help"});
    ASSERT_EQ(help.exitCode, 0) << program << ": " << help.err;
    helps[program] = helpOptions(help.out);
  }
  std::vector<fs::path> pages = {fs::path(DOCS_DIR) / ".." / "README.md"};
  for (const auto& entry : fs::recursive_directory_iterator(DOCS_DIR)) {
    if (entry.path().extension() == ".md") pages.push_back(entry.path());
  }
  static const std::regex codeSpan("`([^`\n]+)`");
  static const std::regex optionStart("^(--[a-z0-9][a-z0-9-]*)");
  for (const fs::path& page : pages) {
    const std::string text = testsupport::readWholeFile(page.string());
    std::string flat = text;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    const bool programPage = page.parent_path().filename() == "programs";
    const std::string pageProgram = programPage ? page.stem().string() : "";
    std::vector<std::string> commands;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), codeSpan); it != std::sregex_iterator(); ++it) {
      commands.push_back((*it)[1]);
    }
    for (const std::string& line : testsupport::splitLines(text)) {
      if (line.rfind("    ", 0) == 0) commands.push_back(line.substr(4));
    }
    for (const std::string& command : commands) {
      std::istringstream words(command);
      std::vector<std::string> tokens;
      for (std::string word; words >> word;) tokens.push_back(word);
      std::string program = !tokens.empty() && tokens.front().rfind("--", 0) == 0 ? pageProgram : "";
      for (const std::string& token : tokens) {
        const std::string name = fs::path(token).filename().string();
        if (helps.count(name) != 0) {
          program = name;
          continue;
        }
        if (token == "|" || token == "&&" || token == ";" || token == "||") program.clear();
        std::smatch option;
        if (program.empty() || !std::regex_search(token, option, optionStart)) continue;
        if (flat.find("expected: " + option[1].str()) != std::string::npos) continue;
        EXPECT_EQ(helps[program].count(option[1]), 1u)
            << page.lexically_normal() << " names " << option[1] << " of " << program << " in `" << command
            << "`, which its --help does not list";
      }
    }
  }
}

// A newcomer finds every page from the README: each docs page is reached by
// following links to Markdown files, starting at the README.
TEST(Readme, EveryDocsPageIsReachedFromIt) {
  static const std::regex link(R"re(\]\(([^)#]+\.md)(?:#[^)]*)?\))re");
  const fs::path readme = fs::weakly_canonical(fs::path(DOCS_DIR) / ".." / "README.md");
  std::set<fs::path> reached{readme};
  std::vector<fs::path> toRead{readme};
  while (!toRead.empty()) {
    const fs::path page = toRead.back();
    toRead.pop_back();
    const std::string text = testsupport::readWholeFile(page.string());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
      const fs::path target = fs::weakly_canonical(page.parent_path() / (*it)[1].str());
      if (fs::is_regular_file(target) && reached.insert(target).second) toRead.push_back(target);
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(DOCS_DIR)) {
    if (entry.path().extension() != ".md") continue;
    EXPECT_EQ(reached.count(fs::weakly_canonical(entry.path())), 1u)
        << entry.path() << " is reached by no link from README.md";
  }
}

// man reads each built page, and what it shows holds the page's options.
TEST(ManualPages, ManReadsEachProgramsPage) {
  for (const auto& [program, executable] : documentedPrograms()) {
    SCOPED_TRACE(program);
    const std::string manPage = std::string(MAN_DIR) + "/" + program + ".1";
    ASSERT_TRUE(fs::is_regular_file(manPage)) << manPage << " was not built";
    const testsupport::ProcessResult shown =
        testsupport::runProcess({"/usr/bin/env", "MANWIDTH=80", "LC_ALL=C.UTF-8", "man", "-l", manPage});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.out.find(program), std::string::npos) << shown.out;
    for (const std::string& option : pageOptions(testsupport::readWholeFile(pagePath(program)))) {
      EXPECT_NE(shown.out.find(option), std::string::npos) << option << " is not in man's text:\n" << shown.out;
    }
  }
}

// Every string literal in the code of common/messages.h with a Chinese character is in
// docs/messages.md, each piece as written (spaces and line feeds at its
// ends aside).
TEST(MessageTable, HoldsEveryChineseConsoleText) {
  const std::string messages = testsupport::readWholeFile(MESSAGES_HEADER);
  const std::string table = testsupport::readWholeFile(std::string(DOCS_DIR) + "/messages.md");
  ASSERT_FALSE(messages.empty());
  static const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
  // A CJK ideograph in UTF-8: a lead byte 0xE4 to 0xE9.
  auto hasChinese = [](const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte >= 0xE4 && byte <= 0xE9;
    });
  };
  // Comment lines quote whole messages as examples; only the code counts.
  std::string code;
  for (const std::string& line : testsupport::splitLines(messages)) {
    if (line.find_first_not_of(' ') == std::string::npos || line.compare(line.find_first_not_of(' '), 2, "//") != 0) {
      code += line + "\n";
    }
  }
  int checked = 0;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), literal); it != std::sregex_iterator(); ++it) {
    std::string text = (*it)[1];
    if (!hasChinese(text)) continue;
    if (text.rfind("\\n", 0) == 0) text = text.substr(2);
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    EXPECT_NE(table.find(text), std::string::npos) << "docs/messages.md does not hold \"" << text << "\"";
    ++checked;
  }
  EXPECT_GT(checked, 0);
}
