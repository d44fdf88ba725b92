// What two image-retrieval runs on one main directory must share whatever
// their speed settings: the lines from the OpenCL line on with the timing
// and similarity figures masked (the engine and stream lines, which say what
// was chosen, left out), and the failure lines without the libraries' own
// log (OpenCV's, and libpng's for a file cut short, which comes from
// whichever thread decodes it).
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

inline std::vector<std::string> errorLines(const std::string& err) {
  std::vector<std::string> lines;
  for (const std::string& line : withoutOpenCvLog(err)) {
    if (line.rfind("libpng error: ", 0) != 0) lines.push_back(line);
  }
  return lines;
}

}  // namespace testsupport
