// The shared option checks and the parse result, on a small CLI11 app.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "cli/help_text.h"
#include "cli/list_cli.h"
#include "cli/program_cli.h"
#include "common/text.h"

namespace {

// One command line, without the program's name, and what parsing it should give.
struct ParseCase {
  std::vector<const char*> args;
  int expected;           // exit code, or 1 for "go on"
  std::string errorText;  // expected first line of standard error ("" when none)
};

// Builds a fresh app, parses `args` with it and returns the exit code, putting the first line of
// standard error in `firstErrorLine`. An empty result from cli::parse becomes 1, which cannot be
// mistaken for its other results, 0 and -1. The variables the options write to are local: only the
// outcome and the message are tested here, not the stored values.
int parseWith(const std::vector<const char*>& args, std::string& firstErrorLine) {
  CLI::App app{"test program", "prog"};
  int count = 5;
  int pause = 0;
  std::string path = "x";
  app.add_option("--count", count)->check(cli::integerIn(1, 4096));
  // No upper bound is given, so this option exercises the "or more" form of the message.
  app.add_option("--pause-ms", pause)->check(cli::integerIn(0));
  app.add_option("--path", path)->check(cli::notEmpty());
  std::string folder = "/";
  app.add_option("--folder", folder)->check(cli::existingDirectory());
  std::string file = "/dev/null";
  app.add_option("--file", file)->check(cli::existingFile());
  double seconds = 1;
  app.add_option("--seconds", seconds)->check(cli::numberAbove(0));
  cli::addVersionFlag(app);

  // The program's name takes argv[0], which the parser does not treat as an argument.
  std::vector<const char*> argv = {"prog"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::ostringstream err;
  // Standard error is caught in a local stream. The old buffer must be back before this function
  // returns, or std::cerr would keep pointing at a destroyed one.
  auto* old = std::cerr.rdbuf(err.rdbuf());
  std::ostringstream out;
  // Caught only to keep the --help and --version pages out of the test's output; the text is not
  // checked.
  auto* oldOut = std::cout.rdbuf(out.rdbuf());
  const auto result = cli::parse(app, static_cast<int>(argv.size()), argv.data());
  std::cerr.rdbuf(old);
  std::cout.rdbuf(oldOut);
  const std::string text = err.str();
  // cli::parse prints the usage and a hint after its message, and these are cut off here. With
  // nothing printed, find gives npos and the whole empty text is taken.
  firstErrorLine = text.substr(0, text.find('\n'));
  return result ? *result : 1;
}

// Runs cli::parse over accepted lines, bad values and arguments no option takes. The two
// --pause-ms cases show both messages of an open range: -1 is below the minimum, "must be 0 or
// more", while 2147483648 is one past the int range and gets the message with both bounds.
TEST(ProgramCli, ParseGivesReadableMessages) {
  const ParseCase cases[] = {
      {{}, 1, ""},
      {{"--count", "4096"}, 1, ""},
      {{"--help"}, 0, ""},
      {{"--version"}, 0, ""},
      {{"--count", "abc"}, -1, "--count must be an integer"},
      {{"--count", "1.5"}, -1, "--count must be an integer"},
      {{"--count", "0"}, -1, "--count must be between 1 and 4096"},
      {{"--count", "4097"}, -1, "--count must be between 1 and 4096"},
      {{"--count", "99999999999999999999"}, -1, "--count must be an integer"},
      {{"--pause-ms", "-1"}, -1, "--pause-ms must be 0 or more"},
      {{"--pause-ms", "2147483648"}, -1, "--pause-ms must be between 0 and 2147483647"},
      {{"--path", ""}, -1, "--path must not be empty"},
      {{"--seconds", "0"}, -1, "--seconds must be more than 0"},
      {{"--seconds", "nan"}, -1, "--seconds must be a number"},
      {{"--bogus"}, -1, "The following argument was not expected: --bogus"},
      // Every argument the program does not take is named, in the order
      // typed: unknown options, stray values, and the value after an
      // unknown option (no option took it either).
      {{"--bogus", "stray"}, -1, "The following arguments were not expected: --bogus stray"},
      {{"stray"}, -1, "The following argument was not expected: stray"},
      {{"stray", "--bogus"}, -1, "The following arguments were not expected: stray --bogus"},
      {{"--bogus=1", "stray"}, -1, "The following arguments were not expected: --bogus=1 stray"},
      {{"--cuont", "3"}, -1, "The following arguments were not expected: --cuont (did you mean --count?) 3"},
      {{"--count", "3", "4"}, -1, "The following argument was not expected: 4"},
      {{"-1"}, -1, "The following argument was not expected: -1"},
      {{"--count", "3", "--", "x", "--y"}, -1, "The following arguments were not expected: x --y"},
      // ... before any bad value, as an unknown option is.
      {{"--count", "0", "stray"}, -1, "The following argument was not expected: stray"},
      {{"--seconds", "0", "--bogus"}, -1, "The following argument was not expected: --bogus"},
      // A parse that stops early (an option without its value) has still
      // found the unknown options.
      {{"--bogus", "stray", "--count"}, -1, "The following arguments were not expected: --bogus stray"},
      {{"--count"}, -1, "--count needs a value"},
      {{"--count", "3", "--count", "4"}, -1, "--count may be given only once"},
      {{"--folder", "/"}, 1, ""},
      {{"--folder", "/nonexistent"}, -1, "--folder must be an existing directory: /nonexistent"},
      {{"--folder", "/etc/passwd"}, -1, "--folder must be an existing directory: /etc/passwd"},
      {{"--file", "/etc/passwd"}, 1, ""},
      {{"--file", "/etc"}, -1, "--file must be an existing file: /etc"},
  };
  for (const auto& c : cases) {
    std::string firstLine;
    // The arguments label a failing case; "(none)" stands for the empty command line, which would
    // otherwise print nothing.
    std::string shown = c.args.empty() ? "(none)" : "";
    for (const char* arg : c.args) shown += std::string(arg) + " ";
    EXPECT_EQ(parseWith(c.args, firstLine), c.expected) << shown;
    EXPECT_EQ(firstLine, c.errorText) << shown;
  }
}

// Covers both ways out of a body: an exception gives -1 and one line, a return passes its code
// through. Both results need a process with no interruption requested, since guardedMain would
// then return the signal's code.
TEST(ProgramCli, GuardedMainTurnsAnExceptionIntoMinusOne) {
  std::ostringstream err;
  auto* old = std::cerr.rdbuf(err.rdbuf());
  // The return type is spelled out because a lambda that only throws is deduced as void, which
  // does not fit std::function<int()>.
  const int code = cli::guardedMain("prog", [] () -> int { throw std::runtime_error("bad\nthing\n"); });
  std::cerr.rdbuf(old);
  EXPECT_EQ(code, -1);
  // The inner line feed becomes a space and the last one is dropped; the feed expected at the end
  // is the one guardedMain writes itself.
  EXPECT_EQ(err.str(), "prog: bad thing\n");
  EXPECT_EQ(cli::guardedMain("prog", [] { return 3; }), 3);
}

TEST(HelpText, WrapsAtSpacesWithinTheWidth) {
  using Lines = std::vector<std::string>;
  // The width includes the indent: two spaces and "one two" make exactly 9 columns, while adding "
  // three" would make 15.
  EXPECT_EQ(cli::wrapText("one two three four", 9, 2), (Lines{"  one two", "  three", "  four"}));
  // The word has 12 letters against a width of 5; it is neither cut nor dropped, and its
  // neighbours go to lines of their own.
  EXPECT_EQ(cli::wrapText("a verylongword b", 5, 0), (Lines{"a", "verylongword", "b"})) << "a long word stands alone";
  EXPECT_EQ(cli::wrapText("first\nsecond", 20, 0), (Lines{"first", "second"}));
  // The first line is 5 characters but 13 bytes in UTF-8, so a count by bytes would break it at
  // the space.
  EXPECT_EQ(cli::wrapText("图库 图片 路径", 5, 0), (Lines{"图库 图片", "路径"})) << "one column per character";
  // An empty text gives no line at all, not one empty line.
  EXPECT_EQ(cli::wrapText("", 20, 0), Lines{});
}

// Uses one app for the value forms, the suggestions, the unknown options and the final error line.
// Nothing is parsed: these functions read the option definitions and the arguments handed to them.
TEST(HelpText, ValueFormsAndTheNearestOption) {
  CLI::App app{"test program", "prog"};
  int count = 5;
  double seconds = 1;
  std::string name;
  std::string path;
  bool flag = false;
  std::vector<std::string> models;
  app.add_option("--count", count)->check(cli::integerIn(1, 9));
  app.add_option("--seconds", seconds);
  app.add_option("--engine", name)->check(cli::oneOf({"a", "b"}));
  // The type name set here is expected as the form; notEmpty brings an empty one of its own.
  app.add_option("--photos", path)->type_name("DIR")->check(cli::notEmpty());
  app.add_option("--model", models);
  app.add_flag("--keep-db", flag);
  EXPECT_EQ(cli::valueForm(*app.get_option("--count")), "N");
  EXPECT_EQ(cli::valueForm(*app.get_option("--seconds")), "NUMBER");
  EXPECT_EQ(cli::valueForm(*app.get_option("--engine")), "NAME");
  EXPECT_EQ(cli::valueForm(*app.get_option("--photos")), "DIR");
  EXPECT_EQ(cli::valueForm(*app.get_option("--keep-db")), "");

  // Typed names and the option expected for each. "--conut" is one swap away, "--keep" and
  // "--photos-dir" match by a shared start followed by '-'. "--db" is only the end of "--keep-db",
  // which does not count, so it gets no suggestion.
  const std::pair<const char*, const char*> near[] = {
      {"--conut", "--count"},     {"--count", "--count"},     {"--second", "--seconds"}, {"--keep", "--keep-db"},
      {"--photos-dir", "--photos"}, {"--modl", "--model"},    {"--x", ""},               {"--verbose", ""},
      {"--enginex", "--engine"},  {"--db", ""},
  };
  for (const auto& [typed, expected] : near) EXPECT_EQ(cli::closestOption(app, typed), expected) << typed;

  // Of these, "-1" is a number and "m" a value, "--count" and "--seconds" are known, and "--later"
  // comes after the bare "--". That leaves three names, with "--x=1" reported without its value.
  // The 10 passed below is the length of this array and must follow it.
  const char* argv[] = {"prog", "--count", "-1", "--modle", "m", "-q", "--seconds=2", "--x=1", "--", "--later"};
  EXPECT_EQ(cli::unknownOptions(app, 10, argv), (std::vector<std::string>{"--modle", "-q", "--x"}));

  // A former name is answered with the present one, however far apart the
  // two are; the other unknown names as before.
  const std::vector<cli::FormerName> former = {{"--images", "--photos"}, {"--counts", "--count"}};
  EXPECT_EQ(cli::unexpectedArgumentsLine(app, {"--images"}, former),
            "The following argument was not expected: --images (did you mean --photos?)");
  // Three kinds of answer in one line: a near name, a former name, and a name with no suggestion,
  // which stands without brackets.
  EXPECT_EQ(cli::unexpectedArgumentsLine(app, {"--modle", "--images", "--verbose"}, former),
            "The following arguments were not expected: --modle (did you mean --model?) --images (did you mean "
            "--photos?) --verbose");
  // The former name is found although a value is attached, and the argument is still printed as
  // typed. "d2" and the number "-2" are values, so they get no suggestion.
  EXPECT_EQ(cli::unexpectedArgumentsLine(app, {"--images=d", "d2", "-2"}, former),
            "The following arguments were not expected: --images=d (did you mean --photos?) d2 -2");
}

// Tests the list functions from the bottom up: the split alone, the thread check with its
// conversion, then eachItem around another check.
TEST(ListCli, ListsAreSplitAndCheckedItemByItem) {
  // A repeat keeps its first place, so "b,a,b" gives b, a. Empty items survive the split, which
  // lets a later check refuse them.
  const std::pair<const char*, std::vector<std::string>> splits[] = {
      {"a,b,c", {"a", "b", "c"}}, {"b,a,b", {"b", "a"}}, {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},          {"", {""}},            {"all", {"all"}},
  };
  for (const auto& [text, items] : splits) EXPECT_EQ(cli::splitList(text), items) << text;

  // Thread lists: counts of 1 to 1024 or all, "all" read as the count given.
  struct ThreadCase {
    const char* list;
    std::string error;        // what the check says ("" when it takes the list)
    std::vector<int> counts;  // with all = 8
  };
  // The empty list is refused as a whole, while "1," is refused for its empty item. "All" is not
  // the keyword, because the comparison is case-sensitive, so it is judged as a number. In "8,all"
  // the repeat appears only once all is read as 8.
  const ThreadCase cases[] = {
      {"1,all", "", {1, 8}},
      {"1,2,4,all", "", {1, 2, 4, 8}},
      {"4,4,1", "", {4, 1}},
      {"8,all", "", {8}},
      {"all", "", {8}},
      {"1024", "", {1024}},
      {"0", "item '0' must be between 1 and 1024, or all", {}},
      {"1,,2", "item '' must be an integer, or all", {}},
      {"1,", "item '' must be an integer, or all", {}},
      {"", "must not be empty", {}},
      {"-1", "item '-1' must be between 1 and 1024, or all", {}},
      {"two", "item 'two' must be an integer, or all", {}},
      {"1025", "item '1025' must be between 1 and 1024, or all", {}},
      {"All", "item 'All' must be an integer, or all", {}},
  };
  for (const ThreadCase& c : cases) {
    // The check takes a string it may change, so it gets a copy; the conversion below reads the
    // original text.
    std::string list = c.list;
    EXPECT_EQ(cli::threadList()(list), c.error) << c.list;
    // Refused lists are not converted: threadCounts expects a checked list, and std::stoi would
    // throw on an item such as "two".
    if (c.error.empty()) {
      EXPECT_EQ(cli::threadCounts(c.list, 8), c.counts) << c.list;
    }
  }

  // "opencv" passes, so the message names the second item. The "item 'cuda'" part comes from
  // eachItem and the rest from oneOf.
  std::string engines = "opencv,cuda";
  EXPECT_EQ(cli::eachItem(cli::oneOf({"opencv", "onnxruntime"}))(engines),
            "item 'cuda' must be opencv or onnxruntime");
}

TEST(Text, FoldLinesJoinsLinesAndDropsTheTrailingFeed) {
  // "\r\n" counts as one break and gives one space, not two; the feed at the end leaves no space
  // behind.
  EXPECT_EQ(text::foldLines("a\nb\r\nc\n"), "a b c");
  EXPECT_EQ(text::foldLines("plain"), "plain");
  EXPECT_EQ(text::foldLines(""), "");
}

TEST(Text, JsonStringsEscapeWhatJsonRequires) {
  EXPECT_EQ(text::jsonString("plain"), "\"plain\"");
  // With the C++ escapes undone, the input is a"b\c and the output puts a backslash before the
  // quote and before the backslash.
  EXPECT_EQ(text::jsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Line feed and tab have short escapes; the control character 0x01 has none and takes the
  // four-digit form.
  EXPECT_EQ(text::jsonString("line\nnext\ttab\x01"), "\"line\\nnext\\ttab\\u0001\"");
  EXPECT_EQ(text::jsonString("图库/橙子.jpg"), "\"图库/橙子.jpg\"") << "UTF-8 passes unchanged";
}

}  // namespace
