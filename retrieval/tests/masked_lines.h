// What two image-retrieval runs on one main directory must share whatever
// their speed settings: the lines from the OpenCL line on with the timing
// and similarity figures masked (the engine and stream lines, which say what
// was chosen, left out), and the failure lines without the libraries' own
// log (OpenCV's, and libpng's for a file cut short, which comes from
// whichever thread decodes it, wherever it lands).
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "testsupport/run_process.h"

namespace testsupport {

inline std::vector<std::string> maskedLines(const std::string& out) {
  static const std::regex timing("^(图片前期处理耗时: |模型推理耗时: |总耗时: |特征提取完成，耗时: )[0-9]+ ");
  static const std::regex similarity("\\(相似度: [^)]*\\)$");
  std::vector<std::string> lines;
  bool started = false;
  for (const std::string& line : splitLines(out)) {
    started = started || line == "opencl可用" || line == "opencl不可用";
    if (!started || line.rfind("Inference engine: ", 0) == 0 || line.rfind("Inference streams loaded: ", 0) == 0) {
      continue;
    }
    lines.push_back(std::regex_replace(std::regex_replace(line, timing, "$1N "), similarity, "(相似度: S)"));
  }
  return lines;
}

// `line` without the libpng texts it starts with. libpng writes its text
// ("libpng error: " or "libpng warning: " and a message in printable ASCII)
// and then its line feed, in two writes, from whichever thread decodes;
// the program writes each of its lines in one. So a line may start with
// libpng's text, followed by a whole line of the program's (its failure
// lines start with Chinese text) and libpng's own line feed may come after
// it, as an empty line.
inline std::string withoutLibpngText(std::string line) {
  for (;;) {
    std::size_t skip = 0;
    for (const char* prefix : {"libpng error: ", "libpng warning: "}) {
      if (line.rfind(prefix, 0) == 0) skip = std::char_traits<char>::length(prefix);
    }
    if (skip == 0) return line;
    while (skip < line.size() && line[skip] >= 0x20 && line[skip] < 0x7f) ++skip;
    line.erase(0, skip);
  }
}

inline std::vector<std::string> errorLines(const std::string& err) {
  std::vector<std::string> lines;
  for (const std::string& line : splitLines(err)) {
    const std::string kept = withoutLibpngText(line);
    if (kept.empty()) continue;
    for (const std::string& own : withoutOpenCvLog(kept)) lines.push_back(own);
  }
  return lines;
}

}  // namespace testsupport
