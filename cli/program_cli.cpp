#include "cli/program_cli.h"

#include "common/interruption.h"
#include "common/messages.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cmath>
#include <exception>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "cli/help_text.h"
#include "common/text.h"
#include "machine/os.h"

namespace cli {

namespace {

// The whole text must be the number: "1.5" stops at the point, so `end` is not `last` and nothing
// is returned. from_chars takes a minus sign but no plus, hence the step over a leading '+'.
std::optional<long long> parseInteger(const std::string& text) {
  long long value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last || first == last) return std::nullopt;
  return value;
}

// Prints a bound in its short form, 0 as "0" and 0.5 as "0.5", where std::to_string would give
// "0.000000" and "0.500000".
std::string numberText(double value) {
  std::ostringstream text;
  text << std::setprecision(15) << value;
  return text.str();
}

// CLI11 says "<option>: <message>" for a failed check; the project's form is
// "<option> <message>", for an option (--top-k) as for a positional (INPUT).
// An option given without its value is "<option> needs a value", one given
// twice "<option> may be given only once".
std::string readableError(const CLI::ParseError& error) {
  std::string text = error.what();
  // Matches CLI11's wording, such as "--count: 1 required INT missing", and keeps only the part
  // before ": ". This depends on the library's text: if that changes, the message falls through
  // unaltered. The size test keeps size() - 8 from wrapping below zero.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && text.find(" required ") != std::string::npos &&
      text.size() > 8 && text.compare(text.size() - 8, 8, " missing") == 0) {
    return text.substr(0, text.find(": ")) + " needs a value";
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr &&
      text.find(": At Most 1 required but received ") != std::string::npos) {
    return text.substr(0, text.find(": ")) + " may be given only once";
  }
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
    const auto colon = text.find(": ");
    // The colon goes only when the first space comes right after it, so that a single word stands
    // before it: "--count: must be 1 or more" becomes "--count must be 1 or more". A colon further
    // on, as in "must be an existing file: /etc", stays.
    if (colon != std::string::npos && colon > 0 && text.find(' ') == colon + 1) text.erase(colon, 1);
  }
  return text;
}

}  // namespace

const char* projectVersion() { return PROJECT_VERSION; }

void addVersionFlag(CLI::App& app) {
  // The name is read now, not when the version is printed, so the app must have its name before
  // this call.
  app.set_version_flag("--version", app.get_name() + " " + projectVersion());
}

CLI::Validator integerIn(long long min, long long max) {
  // Without an upper bound of its own the int range is the bound: a number
  // beyond it is not "MIN or more" in the message, but out of that range.
  const std::string between = "must be between " + std::to_string(min) + " and " + std::to_string(max);
  const std::string below =
      max == std::numeric_limits<int>::max() ? "must be " + std::to_string(min) + " or more" : between;
  return CLI::Validator(
      [min, max, below, between](std::string& value) -> std::string {
        const auto number = parseInteger(value);
        // Digits too many for a long long also end here, so 99999999999999999999 is reported as no
        // integer rather than as out of range.
        if (!number) return "must be an integer";
        if (*number < min) return below;
        if (*number > max) return between;
        return {};
      },
      "INT", "integerIn");
}

CLI::Validator numberAbove(double min) {
  return CLI::Validator(
      [min](std::string& value) -> std::string {
        const std::optional<double> number = text::finiteNumber(value);
        if (!number) return "must be a number";
        if (!(*number > min)) return "must be more than " + numberText(min);
        return {};
      },
      "NUMBER", "numberAbove");
}

CLI::Validator numberIn(double min, double max) {
  return CLI::Validator(
      [min, max](std::string& value) -> std::string {
        const std::optional<double> number = text::finiteNumber(value);
        if (!number) return "must be a number";
        if (*number < min || *number > max) return "must be between " + numberText(min) + " and " + numberText(max);
        return {};
      },
      "NUMBER", "numberIn");
}

CLI::Validator anyNumber() {
  return CLI::Validator(
      [](std::string& value) -> std::string { return text::finiteNumber(value) ? "" : "must be a number"; }, "NUMBER",
      "anyNumber");
}

CLI::Validator oneOf(std::vector<std::string> names) {
  std::string choices;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last name is joined with " or " and earlier ones with ", ", so three names read "a, b or
    // c" and a single name has no separator.
    if (i > 0) choices += i + 1 == names.size() ? " or " : ", ";
    choices += names[i];
  }
  return CLI::Validator(
      [names, choices](std::string& value) -> std::string {
        for (const std::string& name : names) {
          if (value == name) return {};
        }
        return "must be " + choices;
      },
      "NAME", "oneOf");
}

CLI::Validator notEmpty() {
  return CLI::Validator(
      [](std::string& value) -> std::string { return value.empty() ? "must not be empty" : std::string(); }, "",
      "notEmpty");
}

CLI::Validator existingDirectory() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        std::error_code error;
        // The error_code overload does not throw on a path that cannot be examined; it gives
        // false, and the user sees the ordinary message.
        return std::filesystem::is_directory(value, error) ? std::string() : "must be an existing directory: " + value;
      },
      "DIR", "existingDirectory");
}

CLI::Validator existingFile() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        std::error_code error;
        return std::filesystem::is_regular_file(value, error) ? std::string() : "must be an existing file: " + value;
      },
      "FILE", "existingFile");
}

void makeWorkDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Tested first so that a file in the way gets its own reason instead of the system's error text.
  // A folder that already exists passes through: create_directories then makes nothing and leaves
  // `error` clear.
  if (fs::exists(dir, error) && !fs::is_directory(dir, error)) {
    throw std::runtime_error(msg::kWorkDirCannotMake + dir + ": " + msg::kWorkDirIsFile);
  }
  fs::create_directories(dir, error);
  if (error) throw std::runtime_error(msg::kWorkDirCannotMake + dir + ": " + error.message());
}

void setExamples(CLI::App& app, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  // The examples travel in the app's footer, one per line with no line feed at the end. A second
  // call replaces them.
  app.footer(text);
}

std::optional<int> parse(CLI::App& app, int argc, const char* const* argv,
                         const std::vector<FormerName>& formerNames) {
  app.formatter_fn([](const CLI::App* shown, std::string, CLI::AppFormatMode) { return helpText(*shown); });
  if (argc == 2 && std::string(argv[1]) == kBashCompletionArgument) {
    std::cout << bashCompletion(app) << std::flush;
    return 0;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    app.exit(e);  // --help or --version, on standard output
    return 0;
  } catch (const CLI::ParseError& e) {
    const std::vector<std::string> unexpected = unexpectedArguments(app, argc, argv);
    std::cerr << (unexpected.empty() ? readableError(e) : unexpectedArgumentsLine(app, unexpected, formerNames))
              << "\n"
              << usageLine(app) << "\n"
              << "Run " << app.get_name() << " --help for every option.\n"
              << std::flush;
    return -1;
  }
  return std::nullopt;
}

int guardedMain(const std::string& program, const std::function<int()>& body) {
  // A reader that stops early (`| head`) makes the next write fail, which is
  // reported below, instead of SIGPIPE ending the process on the spot; a
  // program under interruption::watch() also stops there and cleans up.
  machine::ignoreBrokenPipeByDefault();
  int exitCode = -1;
  std::string failure;  // what an exception that escaped the body said
  try {
    exitCode = body();
  } catch (const std::exception& e) {
    failure = text::foldLines(e.what());
  } catch (...) {
    failure = "unknown error";
  }
  // What was printed on standard output must have arrived: a full disk or a
  // closed pipe there is a failed run, said on standard error.
  std::cout.flush();
  const bool standardOutputLost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || !std::cout;
  // The body stopped at SIGPIPE and cleaned up on its way out: a reader that
  // went away, standard output's or a FIFO output's, is a failed write, not
  // an interruption by the user.
  if (machine::isBrokenPipe(interruption::signalNumber())) {
    if (standardOutputLost) {
      std::cerr << program << ": " << msg::kOutputCannotWrite << msg::kStandardOutput << msg::kReaderGone << std::endl;
    } else if (!failure.empty()) {
      std::cerr << program << ": " << failure << std::endl;
    }
    return -1;
  }
  // The body stopped at the signal and cleaned up on its way out.
  if (interruption::requested()) {
    std::cerr << program << msg::kInterruptedBy << interruption::signalName() << std::endl;
    return interruption::exitCode();
  }
  if (!failure.empty()) std::cerr << program << ": " << failure << std::endl;
  if (standardOutputLost) {
    std::cerr << program << ": " << msg::kOutputCannotWrite << msg::kStandardOutput << std::endl;
    return -1;
  }
  return exitCode;
}

}  // namespace cli
