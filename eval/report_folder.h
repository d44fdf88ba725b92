// The folder a report is written into, and which files in it are this
// program's. The report's names are index.html, comparison.html,
// histogram-*.png, pr-*.png, pr-*.csv and every file in thumbs/. The folder
// keeps a record of the files the program wrote there, ".report-files":
// one name a line, relative to the folder ("thumbs/00001.png"). A name is
// added before its file is written, so the record holds every file a
// report made, even one a run stopped in the middle of. A report replaces
// the files of the record and refuses any other file under a report name;
// an index.html is replaced only when it starts as this program's pages do.
// A folder written before the record was kept, holding this program's
// index.html, counts as the program's: its report files are recorded at
// the first write. Plain value; use from one thread.
#pragma once

#include <set>
#include <string>

namespace eval {

class ReportFolder {
 public:
  // Reads the record of `dir` (none: nothing recorded).
  explicit ReportFolder(std::string dir);

  // "" when every file under a report name in the folder is the program's
  // and none is reached through a symbolic link; else the line naming the
  // first that is not: "an output at a symbolic link is not written
  // through: PATH", "the report folder holds an index.html this program did
  // not write, which it does not replace: PATH", or "the report folder
  // holds a file this program did not write, which it does not replace:
  // PATH". Nothing is written.
  std::string refusal() const;

  // Writes `bytes` as the report file `name` (relative, "thumbs/00001.png";
  // output::writeFile), its name recorded first. Throws
  // std::runtime_error naming the file when either cannot be written.
  void write(const std::string& name, const std::string& bytes);

  // The path of the report file `name`.
  std::string pathOf(const std::string& name) const;

  // The head every index.html of the program starts with: `title` in it.
  static std::string pageHead(const std::string& title);

 private:
  void record(const std::string& name);

  std::string dir_;
  std::set<std::string> recorded_;
  bool adopting_ = false;  // an earlier version's folder: its files recorded at the first write
};

// The record's file name in a report folder.
inline constexpr const char* kReportRecordName = ".report-files";

}  // namespace eval
