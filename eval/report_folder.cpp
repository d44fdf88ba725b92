/*
 * Decides which files in a report folder count as the program's own, and writes new ones.
 * Construction settles the owned names: those in the record or, without a record but with an
 * index.html that opens like one of the program's pages, the report files found there. refusal()
 * compares the folder on disk with that set; write() does not call it, so a caller asks first.
 * Writing goes through record(), which keeps the set in memory and the record on disk in step.
 */
#include "eval/report_folder.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "common/messages.h"
#include "common/output_file.h"

namespace fs = std::filesystem;

namespace eval {

namespace {

bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

bool endsWith(const std::string& text, const std::string& end) {
  // The size test comes first because the subtraction is unsigned: a 3-character name against
  // ".png" would wrap round to a huge position.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A name a report writes at the folder's top (thumbs/ aside).
bool isReportName(const std::string& name) {
  if (name == "index.html" || name == "comparison.html") return true;
  if (startsWith(name, "histogram-")) return endsWith(name, ".png");
  return startsWith(name, "pr-") && (endsWith(name, ".png") || endsWith(name, ".csv"));
}

bool isLink(const fs::path& path) {
  std::error_code error;
  // symlink_status looks at the link itself, not its target, so a dangling link is still found; a
  // missing path counts as no link.
  return fs::is_symlink(fs::symlink_status(path, error));
}

// Every entry under a report name, relative to `dir`: the top-level names,
// thumbs/ itself and what thumbs/ holds (when it is a folder, not a link).
std::vector<std::string> reportEntries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code, a folder that is missing or cannot be opened gives no entries instead of
  // throwing.
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name == "thumbs") {
      names.push_back(name);
      if (isLink(entry.path()) || !fs::is_directory(entry.path(), error)) continue;
      for (const auto& thumb : fs::directory_iterator(entry.path(), error)) {
        names.push_back("thumbs/" + thumb.path().filename().string());
      }
    } else if (isReportName(name)) {
      names.push_back(name);
    }
  }
  return names;
}

// True when the file at `path` starts as one of the program's pages: the
// report's, the sweep's, earlier versions' included.
bool isOwnPage(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  for (const char* title : {msg::kEvalReportTitle, msg::kEvalSweepTitle}) {
    const std::string head = ReportFolder::pageHead(title);
    std::string start(head.size(), '\0');
    // A file shorter than the first title's head leaves the stream failed, and the second title
    // could not be read without clearing that.
    file.clear();
    file.seekg(0);
    file.read(start.data(), static_cast<std::streamsize>(start.size()));
    if (file && start == head) return true;
  }
  return false;
}

}  // namespace

std::string ReportFolder::pageHead(const std::string& title) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title + "</title>";
}

ReportFolder::ReportFolder(std::string dir) : dir_(std::move(dir)) {
  const fs::path recordPath = fs::path(dir_) / kReportRecordName;
  std::error_code error;
  if (fs::exists(fs::symlink_status(recordPath, error))) {
    if (isLink(recordPath)) return;  // refused by refusal(), never read or written
    std::ifstream in(recordPath, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) recorded_.insert(line);
    }
    // An existing record settles ownership alone, even when empty: index.html is not consulted and
    // nothing is adopted.
    return;
  }
  const fs::path index = fs::path(dir_) / "index.html";
  if (!isLink(index) && isOwnPage(index)) {
    adopting_ = true;
    for (const std::string& name : reportEntries(dir_)) recorded_.insert(name);
  }
}

std::string ReportFolder::refusal() const {
  const fs::path root(dir_);
  if (isLink(root / kReportRecordName)) return msg::kOutputIsLink + (root / kReportRecordName).string();
  for (const std::string& name : reportEntries(root)) {
    const fs::path path = root / name;
    if (isLink(path)) return msg::kOutputIsLink + path.string();
    if (name == "thumbs") continue;  // a folder; what it holds is looked at
    if (name == "index.html") {
      // Judged by its opening bytes, not by the record, so a recorded index.html since replaced by
      // a foreign page is still refused.
      if (!isOwnPage(path)) return msg::kEvalNotOwnReport + path.string();
    } else if (recorded_.count(name) == 0) {
      return msg::kEvalNotReportFile + path.string();
    }
  }
  return {};
}

void ReportFolder::record(const std::string& name) {
  const bool known = recorded_.count(name) > 0;
  // While adopting, a known name must go on: if index.html and pr-a.png were adopted, writing
  // index.html first puts both in the record, and pr-a.png then returns here.
  if (known && !adopting_) return;
  const fs::path recordPath = fs::path(dir_) / kReportRecordName;
  if (isLink(recordPath)) throw std::runtime_error(msg::kOutputIsLink + recordPath.string());
  std::ofstream out(recordPath, std::ios::binary | std::ios::app);
  if (adopting_) {
    for (const std::string& adopted : recorded_) out << adopted << '\n';
    adopting_ = false;
  }
  if (!known) {
    out << name << '\n';
    recorded_.insert(name);
  }
  // Flushed before the test so that a failure on buffered bytes shows here, before the report file
  // is written.
  out.flush();
  if (!out) throw std::runtime_error(msg::kEvalCannotWrite + recordPath.string());
}

std::string ReportFolder::pathOf(const std::string& name) const { return (fs::path(dir_) / name).string(); }

void ReportFolder::write(const std::string& name, const std::string& bytes) {
  record(name);
  output::writeFile(pathOf(name), bytes);
}

}  // namespace eval
