/*
 * Splits comma-separated option values into distinct items, lifts a check for one item to a whole
 * list, and turns an accepted thread list into numbers. The check and the conversion share
 * splitList, so both see the same items. threadCounts relies on threadList having accepted the
 * text: std::stoi throws on an item that is not a number.
 */
#include "cli/list_cli.h"

#include <algorithm>
#include <sstream>

#include "cli/program_cli.h"

namespace cli {

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  std::istringstream in(text);
  auto add = [&items](const std::string& next) {
    if (std::find(items.begin(), items.end(), next) == items.end()) items.push_back(next);
  };
  while (std::getline(in, item, ',')) add(item);
  // getline yields no item after a final comma or for an empty text, so the empty one is added
  // here: "a," gives "a" and "".
  if (text.empty() || text.back() == ',') add("");
  return items;
}

CLI::Validator eachItem(CLI::Validator check) {
  return CLI::Validator(
      [check](std::string& value) -> std::string {
        if (value.empty()) return "must not be empty";
        // `item` is a copy, so a check that rewrites its argument leaves the option's value as
        // typed.
        for (std::string item : splitList(value)) {
          const std::string error = check(item);
          if (!error.empty()) return "item '" + item + "' " + error;
        }
        return {};
      },
      "LIST", "eachItem");
}

CLI::Validator threadList() {
  const CLI::Validator count = integerIn(1, 1024);
  return eachItem(CLI::Validator(
      [count](std::string& item) -> std::string {
        if (item == "all") return {};
        const std::string error = count(item);
        return error.empty() ? error : error + ", or all";
      },
      "", "threadCount"));
}

std::vector<int> threadCounts(const std::string& list, int all) {
  std::vector<int> counts;
  for (const std::string& item : splitList(list)) {
    const int count = item == "all" ? all : std::stoi(item);
    // Items that differ as text can be the same number: with all = 8, "8,all" gives 8 once.
    if (std::find(counts.begin(), counts.end(), count) == counts.end()) counts.push_back(count);
  }
  return counts;
}

}  // namespace cli
