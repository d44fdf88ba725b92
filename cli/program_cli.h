// The edges every program shares: options parsed with CLI11 into a struct the
// program passes around, messages a person can read for a bad value, and a
// main that never ends by an uncaught exception.
//
// The rule at every program's edge: --help prints the usage on standard
// output and gives 0; --version prints "<program> <version>" and gives 0; a
// bad option or value prints one line naming the option and what is wrong,
// then the usage, on standard error, and gives -1.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <iostream>
#include <sstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cli/help_text.h"

namespace cli {

// Sets the example command lines --help prints under "Examples:", one or
// two lines each as a person types them (no absolute build paths).
void setExamples(CLI::App& app, const std::vector<std::string>& lines);

// The project's version, as --version prints it after the program's name.
const char* projectVersion();

// Adds --version to `app` ("<program name> <version>").
void addVersionFlag(CLI::App& app);

// Checks that a value is a whole number in [min, max]. Its messages:
// "must be an integer", "must be between MIN and MAX", and, with no upper
// bound, "must be MIN or more" below MIN ("must be between MIN and
// 2147483647" beyond the int range).
CLI::Validator integerIn(long long min, long long max = std::numeric_limits<int>::max());

// Checks that a value is a number above `min` ("must be a number",
// "must be more than MIN").
CLI::Validator numberAbove(double min);

// Checks that a value is a number in [min, max] ("must be a number",
// "must be between MIN and MAX").
CLI::Validator numberIn(double min, double max);

// Checks that a value is a finite number ("must be a number").
CLI::Validator anyNumber();

// Accepts only one of `names` (case-sensitive). Its message: "must be A or B"
// ("must be A, B or C" for more).
CLI::Validator oneOf(std::vector<std::string> names);

// Refuses an empty value ("must not be empty"); for every path option.
CLI::Validator notEmpty();

// Checks that a value names an existing directory or regular file
// ("must be an existing directory: VALUE", "must be an existing file: VALUE").
CLI::Validator existingDirectory();
CLI::Validator existingFile();

// Makes the folder a bench keeps its own files in (--work-dir), parents
// included, when it is missing. Throws "cannot make the work folder DIR:
// REASON" when it cannot be made, or when DIR is a file.
void makeWorkDir(const std::string& dir);

// Parses the command line. Returns nothing when the program should go on;
// 0 after --help or --version (printed on standard output, the page of
// help_text.h); -1 after a bad option or value, with one line and the usage
// line on standard error. The line names every argument the program does
// not take first, unknown options and stray values alike, whatever else is
// wrong ("The following argument was not expected: --modle (did you mean
// --model?)", "The following arguments were not expected: --bogus stray"),
// else "<option> <what is wrong>". An option the
// program no longer takes under a name it once had is refused like any
// unknown one, with its present name as the suggestion (`formerNames`, in
// help_text.h).
std::optional<int> parse(CLI::App& app, int argc, const char* const* argv,
                         const std::vector<FormerName>& formerNames = {});

// Swallows standard output while it lives (a bench keeps the store's and
// the loop's lines out of its figures), and gives it back however the scope
// is left, an exception included. Not copyable.
class QuietStdout {
 public:
  QuietStdout() : console(std::cout.rdbuf(sink.rdbuf())) {}
  ~QuietStdout() { std::cout.rdbuf(console); }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  std::ostringstream sink;
  std::streambuf* console;
};

// Runs `body` and returns its exit code. An exception that escapes it is
// reported as "<program>: <what>" (line feeds folded) on standard error and
// gives -1. When SIGINT or SIGTERM arrived under interruption::watch(), the
// body is expected to have stopped and cleaned up; then
// "<program>: interrupted by SIGINT" (or SIGTERM) follows on standard error
// and the exit code is 130 (143). SIGPIPE does not end the process: a
// write to a reader that went away fails, a program under
// interruption::watch() stops and cleans up, and the run gives -1 with
// "<program>: cannot write standard output: its reader closed it (SIGPIPE),
// the run stopped" (or the body's own line, for another output). Standard
// output that could not be written (a full disk) gives -1 with
// "<program>: cannot write standard output".
int guardedMain(const std::string& program, const std::function<int()>& body);

}  // namespace cli
