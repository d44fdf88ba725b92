/*
 * Builds the text a command-line program shows its user from the options registered on a CLI::App:
 * the --help page, a line about arguments that were not expected, and a bash completion script.
 * Nothing is stored between calls; each function reads the app and returns fresh strings. The page
 * is assembled from a usage line and one entry per option, all passed through the same word
 * wrapper, and the value names printed there also decide which options complete to file names. On
 * the error side, tokens are reduced to bare option names, checked against the app and matched
 * with the nearest known spelling.
 */
#include "cli/help_text.h"

#include <algorithm>
#include <cctype>


namespace cli {

namespace {

constexpr std::size_t kPageWidth = 80;
// Where an option's description starts: two spaces, the names, at least two
// spaces.
constexpr std::size_t kDescriptionColumn = 26;
// Used both to compare with get_group() and as the printed heading, so changing the text also
// changes which options are placed last.
const char* const kUngrouped = "Options";

// Counts characters rather than bytes so that padding lines up: UTF-8 continuation bytes
// (10xxxxxx) are skipped, and the two bytes of "é" count as one column.
std::size_t columns(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool isFlag(const CLI::Option& option) { return option.get_items_expected_max() == 0; }

// An option may have a positional name and dashed names at once; such an option is listed with the
// dashed ones, not under Arguments.
bool isPurePositional(const CLI::Option& option) { return option.get_positional() && !option.nonpositional(); }

std::string namesOf(const CLI::Option& option) {
  std::string names = option.get_name(false, true);
  std::string spaced;
  for (char c : names) {
    spaced.push_back(c);
    // The library joins the names with bare commas, so "-h,--help" becomes "-h, --help".
    if (c == ',') spaced.push_back(' ');
  }
  return spaced;
}

std::string optionLabel(const CLI::Option& option) {
  if (isPurePositional(option)) return option.get_name(true);
  std::string label = namesOf(option);
  const std::string value = valueForm(option);
  if (!value.empty()) label += " " + value;
  // Marks an option that accepts more than one value.
  if (option.get_items_expected_max() > 1) label += " ...";
  return label;
}

std::string optionDescription(const CLI::Option& option) {
  std::string description = option.get_description();
  const std::string shownDefault = option.get_default_str();
  // A description that already speaks of a default is left alone, so the page does not state it
  // twice.
  if (!isFlag(option) && !shownDefault.empty() && description.find("default") == std::string::npos) {
    description += " (default: " + shownDefault + ")";
  }
  if (option.get_required()) description += " (required)";
  return description;
}

// Puts the label and the description side by side when they fit, otherwise the label gets a line
// of its own and the description starts below it.
void appendOption(std::string& page, const CLI::Option& option) {
  const std::string label = "  " + optionLabel(option);
  const std::vector<std::string> lines =
      wrapText(optionDescription(option), kPageWidth - kDescriptionColumn, kDescriptionColumn);
  std::size_t first = 0;
  // The label may take up to 24 columns, which leaves the two-space gap. "  --threads N" is 13
  // columns and gets 13 spaces of padding. An empty description yields no lines, so lines[0] must
  // not be read then.
  if (columns(label) + 2 <= kDescriptionColumn && !lines.empty()) {
    // wrapText has indented every line already; the first one gives up its margin because the
    // label fills that space.
    page += label + std::string(kDescriptionColumn - columns(label), ' ') + lines[0].substr(kDescriptionColumn) + "\n";
    first = 1;
  } else {
    page += label + "\n";
  }
  for (std::size_t i = first; i < lines.size(); ++i) page += lines[i] + "\n";
}

// The groups of the page in print order: cli::group's order first, then any
// other group as first met, the ungrouped options last.
std::vector<std::string> groupOrder(const std::vector<const CLI::Option*>& options) {
  std::vector<std::string> order(std::begin(group::kOrder), std::end(group::kOrder));
  for (const CLI::Option* option : options) {
    const std::string& name = option->get_group();
    // The search in what has been collected so far keeps a group from being printed twice when
    // several options share it.
    if (name != kUngrouped && std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  }
  order.push_back(kUngrouped);
  return order;
}

// Type names that say only how a value is parsed, not what it means; valueForm looks past them for
// something more telling.
bool isGeneric(const std::string& type) {
  return type.empty() || type == "TEXT" || type == "INT" || type == "UINT" || type == "FLOAT" || type == "ENUM" ||
         type == "BOOLEAN";
}

std::string plainForm(const std::string& type) {
  if (type == "INT" || type == "UINT") return "N";
  if (type == "FLOAT") return "NUMBER";
  return type.empty() ? "TEXT" : type;
}

// Cuts at each colon: "TEXT:FILE" gives "TEXT" and "FILE". An empty string gives one empty part,
// so callers may use front() without a check.
std::vector<std::string> splitType(const std::string& fullType) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = fullType.find(':', start);
    // When no colon is left, npos - start is still larger than the rest of the string, and substr
    // stops at its end.
    parts.push_back(fullType.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return parts;
}

// d[i][j] holds the cost of turning the first i characters of a into the first j of b, so the
// answer is in the last cell.
std::size_t editDistance(const std::string& a, const std::string& b) {
  // Optimal string alignment: insert, delete, replace, swap neighbours.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two swapped neighbours cost 1 instead of 2: "qeury" is one step from "query". The bounds
      // on i and j keep the indexes two back from wrapping below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string withoutDashes(const std::string& name) {
  const std::size_t start = name.find_first_not_of('-');
  return start == std::string::npos ? std::string() : name.substr(start);
}

// True when the shorter name is a leading whole part of the longer one: "decode" matches
// "decode-threads", but "dec" does not, as no dash follows it. Under three characters nothing
// matches. The size test comes before the index it protects.
bool startsWithPart(const std::string& longer, const std::string& shorter) {
  return shorter.size() >= 3 && longer.size() > shorter.size() && longer.compare(0, shorter.size(), shorter) == 0 &&
         longer[shorter.size()] == '-';
}

bool looksLikeNumber(const std::string& token) {
  // Expects a token whose first character is the minus sign, so -5 and -.5 count as values and not
  // as short options.
  return token.size() > 1 && (std::isdigit(static_cast<unsigned char>(token[1])) || token[1] == '.');
}

}  // namespace

// Wraps each newline-separated paragraph by itself. Runs of spaces shrink to one, and `width`
// excludes the indent. Blank lines inside the text are kept without a margin, while empty text or
// a final newline adds no line.
std::vector<std::string> wrapText(const std::string& text, std::size_t width, std::size_t indent) {
  std::vector<std::string> lines;
  const std::string margin(indent, ' ');
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string paragraph = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string line;
    std::size_t used = 0;
    std::size_t pos = 0;
    bool any = false;
    while (pos < paragraph.size()) {
      const std::size_t wordStart = paragraph.find_first_not_of(' ', pos);
      if (wordStart == std::string::npos) break;
      const std::size_t wordEnd = std::min(paragraph.find(' ', wordStart), paragraph.size());
      const std::string word = paragraph.substr(wordStart, wordEnd - wordStart);
      pos = wordEnd;
      // The test on `used` lets a word wider than the whole line stand alone and overflow, rather
      // than push out an empty line first.
      if (used > 0 && used + 1 + columns(word) > width) {
        lines.push_back(margin + line);
        line.clear();
        used = 0;
      }
      if (used > 0) {
        line += ' ';
        ++used;
      }
      line += word;
      used += columns(word);
      any = true;
    }
    if (any || end != std::string::npos) lines.push_back(any ? margin + line : std::string());
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// A specific first part wins; otherwise the parts are searched from the last back, so "TEXT:FILE"
// gives FILE. With only generic parts the plain form is used, so "INT" gives N. Flags take no
// value and give an empty string.
std::string valueForm(const CLI::Option& option) {
  if (isFlag(option)) return {};
  const std::vector<std::string> parts = splitType(option.get_type_name());
  if (!isGeneric(parts.front())) return parts.front();
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    if (!part->empty() && !isGeneric(*part)) return *part == "INT" ? "N" : *part;
  }
  return plainForm(parts.front());
}

std::string usageLine(const CLI::App& app) {
  std::string usage = "Usage: " + app.get_name();
  const auto options = app.get_options();
  for (const CLI::Option* option : options) {
    // Only required options are spelled out here; the optional ones are covered by [OPTIONS].
    if (option->get_group().empty() || isPurePositional(*option) || !option->get_required()) continue;
    usage += " " + option->get_name();
    const std::string value = valueForm(*option);
    if (!value.empty()) usage += " " + value;
  }
  usage += " [OPTIONS]";
  for (const CLI::Option* option : options) {
    if (!isPurePositional(*option)) continue;
    const std::string name = option->get_name(true);
    usage += option->get_required() ? " " + name : " [" + name + "]";
  }
  return usage;
}

std::string helpText(const CLI::App& app) {
  std::string page;
  for (const std::string& line : wrapText(app.get_description(), kPageWidth, 0)) page += line + "\n";
  page += "\n";
  // "Usage: " is the first line's margin; later lines are indented as far.
  const std::vector<std::string> usage = wrapText(usageLine(app), kPageWidth - 7, 7);
  for (std::size_t i = 0; i < usage.size(); ++i) page += (i == 0 ? usage[i].substr(7) : usage[i]) + "\n";
  const std::string examples = app.get_footer();
  if (!examples.empty()) {
    page += "\nExamples:\n";
    for (const std::string& line : wrapText(examples, kPageWidth - 2, 2)) page += line + "\n";
  }

  // An empty group name is how an option is hidden from help.
  const std::vector<const CLI::Option*> options =
      app.get_options([](const CLI::Option* option) { return !option->get_group().empty(); });
  std::vector<const CLI::Option*> positionals;
  std::copy_if(options.begin(), options.end(), std::back_inserter(positionals),
               [](const CLI::Option* option) { return isPurePositional(*option); });
  if (!positionals.empty()) {
    page += "\nArguments:\n";
    for (const CLI::Option* option : positionals) appendOption(page, *option);
  }
  for (const std::string& name : groupOrder(options)) {
    std::vector<const CLI::Option*> members;
    std::copy_if(options.begin(), options.end(), std::back_inserter(members), [&](const CLI::Option* option) {
      return option->get_group() == name && !isPurePositional(*option);
    });
    // Groups in the fixed order that this program has no options for get no heading.
    if (members.empty()) continue;
    page += "\n" + name + ":\n";
    for (const CLI::Option* option : members) appendOption(page, *option);
  }
  return page;
}

// Reduces a token to the name the app can look up: "--batch=4" gives "--batch" and "-abc" gives
// "-a". Plain words, "-", "--" and negative numbers give an empty string.
std::string optionName(const std::string& token) {
  if (token.size() > 2 && token.compare(0, 2, "--") == 0) return token.substr(0, token.find('='));
  if (token.size() > 1 && token[0] == '-' && token[1] != '-' && !looksLikeNumber(token)) return token.substr(0, 2);
  return {};
}

std::vector<std::string> unknownOptions(const CLI::App& app, int argc, const char* const* argv) {
  std::vector<std::string> unknown;
  for (int i = 1; i < argc; ++i) {
    const std::string token = argv[i];
    // After a bare "--" everything is an argument, even with a leading dash.
    if (token == "--") break;
    const std::string name = optionName(token);
    if (!name.empty() && app.get_option_no_throw(name) == nullptr) unknown.push_back(name);
  }
  return unknown;
}

// Call it after the parse, since it starts from what the parse left over.
std::vector<std::string> unexpectedArguments(const CLI::App& app, int argc, const char* const* argv) {
  std::vector<std::string> leftOver;
  for (const std::string& token : app.remaining()) {
    if (token != "--") leftOver.push_back(token);
  }
  // The parse stops at some faults (an option without its value) before it
  // has seen every argument; then the unknown options alone are known.
  for (const std::string& name : unknownOptions(app, argc, argv)) {
    // Compared by option name, because the leftover token may still carry its value, as in
    // "--foo=3".
    const bool seen = std::any_of(leftOver.begin(), leftOver.end(),
                                  [&name](const std::string& token) { return optionName(token) == name; });
    if (!seen) return unknownOptions(app, argc, argv);
  }
  return leftOver;
}

std::string closestOption(const CLI::App& app, const std::string& name) {
  const std::string wanted = withoutDashes(name);
  std::string best;
  std::size_t bestDistance = 0;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group().empty()) continue;
    for (const std::string& known : option->get_lnames()) {
      std::size_t distance = editDistance(wanted, known);
      // Allows at most two edits, and fewer than half the known name's length: a three-letter name
      // tolerates one edit, a five-letter name two.
      const bool near = (distance <= 2 && distance * 2 < known.size()) || startsWithPart(wanted, known) ||
                        startsWithPart(known, wanted);
      if (!near) continue;
      // "decode" is eight edits from "decode-threads"; capping at 2 lets the partial name compete,
      // while a spelling one edit away still wins.
      if (startsWithPart(wanted, known) || startsWithPart(known, wanted)) distance = std::min<std::size_t>(distance, 2);
      // On equal distances the option met first in the app is kept. bestDistance has no meaning
      // until `best` is filled.
      if (best.empty() || distance < bestDistance) {
        best = "--" + known;
        bestDistance = distance;
      }
    }
  }
  return best;
}

std::string unexpectedArgumentsLine(const CLI::App& app, const std::vector<std::string>& unexpected,
                                    const std::vector<FormerName>& formerNames) {
  std::string line = unexpected.size() == 1 ? "The following argument was not expected:"
                                            : "The following arguments were not expected:";
  for (const std::string& token : unexpected) {
    line += " " + token;
    const std::string name = optionName(token);
    if (name.empty()) continue;
    // A renamed option is looked up before any guess by spelling. `before` has to include its
    // dashes, as `name` does.
    const auto former = std::find_if(formerNames.begin(), formerNames.end(),
                                     [&name](const FormerName& renamed) { return renamed.before == name; });
    const std::string closest = former != formerNames.end() ? former->now : closestOption(app, name);
    if (!closest.empty()) line += " (did you mean " + closest + "?)";
  }
  return line;
}

std::string bashCompletion(const CLI::App& app) {
  std::string names;
  std::string fileOptions;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group().empty() || isPurePositional(*option)) continue;
    const std::string form = valueForm(*option);
    // These value names are matched exactly, so an option whose value form reads otherwise is not
    // offered file names after it.
    const bool takesPath = form == "FILE" || form == "DIR" || form == "PATH" || form == "PATTERN" ||
                           form == "SOURCE" || form == "PREFIX";
    for (const std::string& name : option->get_lnames()) {
      names += (names.empty() ? "--" : " --") + name;
      if (takesPath) fileOptions += (fileOptions.empty() ? "--" : "|--") + name;
    }
  }
  // A shell function name may not hold "-".
  std::string function = "_" + app.get_name() + "_complete";
  std::replace(function.begin(), function.end(), '-', '_');
  std::string script = "# bash completion for " + app.get_name() + ", made from the options of its --help\n";
  script += function + "() {\n";
  script += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  // The case on the previous word is written only when it has a pattern to hold, and it returns
  // early so the value of a path option completes to files before the dash test below is reached.
  if (!fileOptions.empty()) {
    script += "  case \"$prev\" in\n";
    script += "    " + fileOptions + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    script += "  esac\n";
  }
  script += "  if [[ \"$cur\" == -* ]]; then\n";
  script += "    COMPREPLY=($(compgen -W \"" + names + "\" -- \"$cur\"))\n";
  script += "  else\n";
  script += "    COMPREPLY=($(compgen -f -- \"$cur\"))\n";
  script += "  fi\n";
  script += "}\n";
  script += "complete -o filenames -F " + function + " " + app.get_name() + "\n";
  return script;
}

}  // namespace cli
