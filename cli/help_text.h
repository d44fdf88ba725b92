// The --help page of every program and the line for an option it does not
// know, built from the options a CLI11 app holds. cli::parse installs both;
// programs only name each option's group (cli::group, below) and give their
// examples (program_cli.h). Pure functions of the app; no state of their own.
//
// The page, wrapped at 80 columns:
//   the description, the usage line (required options and positionals
//   named), the examples, then the options group by group in the order of
//   cli::group (options without a group last, under "Options"). An option's
//   line is its names and value form ("--top-k N"), then its description
//   with "(default: V)" when it has a default and "(required)" when it must
//   be given.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace cli {

// The groups of every --help page, in the order they are printed. A program
// puts an option in one with CLI11's own call, `->group(cli::group::kInputs)`;
// an option left without a group is listed last, under "Options".
namespace group {
inline constexpr const char* kInputs = "Inputs";        // what is read: models, folders, files, sources
inline constexpr const char* kOutputs = "Outputs";      // what is written: databases, reports, output forms
inline constexpr const char* kEngine = "Engine";        // which engine runs the network, and how
inline constexpr const char* kIndexing = "Indexing";    // how a gallery goes into the database
inline constexpr const char* kDisplay = "Display";      // what the console and the window show
inline constexpr const char* kMeasuring = "Measuring";  // what a bench times, and for how long
inline constexpr const char* kOrder[] = {kInputs, kOutputs, kEngine, kIndexing, kDisplay, kMeasuring};
}  // namespace group

// The whole --help page of `app`.
std::string helpText(const CLI::App& app);

// "Usage: program --required VALUE [OPTIONS] POSITIONAL", one line.
std::string usageLine(const CLI::App& app);

// The value form shown after an option's name: the program's own
// type_name when it set one ("FILE", "DIR", "LIST"), else N for whole
// numbers, NUMBER for decimals, NAME for a choice, TEXT otherwise; empty for
// a flag.
std::string valueForm(const CLI::Option& option);

// A bash completion script for the program of `app`, made from the options
// its --help lists: `--` completes to the option names, and the value of an
// option whose form is FILE, DIR, PATH or a pattern to file names (every
// other value to nothing). Loaded with `source`, it registers a completion
// function for the program's name.
std::string bashCompletion(const CLI::App& app);

// The hidden argument that makes a program print its bashCompletion and
// exit 0: the build writes each installed program's script with it.
inline constexpr const char* kBashCompletionArgument = "--bash-completion";

// The option a command-line token names: "--name" for "--name" and
// "--name=value", "-x" for a "-x..." token that is not a number; empty for a
// value.
std::string optionName(const std::string& token);

// The options on the command line (argv[1..]) that `app` does not know, in
// order: the name of every option token (optionName) before a bare "--".
// Empty when all are known.
std::vector<std::string> unknownOptions(const CLI::App& app, int argc, const char* const* argv);

// After a failed parse of argv by `app`: every argument it did not take, as
// typed and in order, unknown options and stray values alike ("--bogus",
// "stray"), without a bare "--". When the parse stopped before it saw every
// argument, the unknown options of unknownOptions. Empty when it took all.
std::vector<std::string> unexpectedArguments(const CLI::App& app, int argc, const char* const* argv);

// The option of `app` nearest to `name` when it is near: at most two
// edits (a swap of two neighbours counts as one) and fewer than half the
// letters, or one name starting with the other followed by '-'. Empty when
// none is near.
std::string closestOption(const CLI::App& app, const std::string& name);

// A name an option once had and the name it has now ("--gallery-dir",
// "--gallery"): the old one is refused, and the new one suggested.
struct FormerName {
  std::string before;
  std::string now;
};

// "The following argument was not expected: --modle (did you mean
// --model?)"; for several, "The following arguments were not expected:
// --modle (did you mean --model?) m.onnx". Each option among `unexpected` is
// answered with a suggestion: a former name with the option's present name,
// any other with closestOption. Values are named as they are.
std::string unexpectedArgumentsLine(const CLI::App& app, const std::vector<std::string>& unexpected,
                                    const std::vector<FormerName>& formerNames = {});

// `text` broken at spaces into lines of at most `width` columns (a UTF-8
// character is one column), each after `indent` spaces; a word longer than
// the line stands alone. Line feeds in `text` start a new line.
std::vector<std::string> wrapText(const std::string& text, std::size_t width, std::size_t indent);

}  // namespace cli
