#include "eval/html_report.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/messages.h"
#include "common/output_file.h"
#include "eval/eval_output.h"

namespace fs = std::filesystem;

namespace {

// Contact sheets.
constexpr int kThumb = 160;       // thumbnail box, square
constexpr int kFrame = 4;         // frame width around a thumbnail
constexpr int kCaption = 24;      // text band under a thumbnail
constexpr int kPad = 8;           // space around each cell
constexpr int kGap = 24;          // space between the query and its hits
constexpr int kHitsPerRow = 10;
const cv::Scalar kRight(40, 170, 40);   // B, G, R
const cv::Scalar kWrong(40, 40, 220);
const cv::Scalar kQuery(200, 120, 30);
const cv::Scalar kInk(30, 30, 30);
const cv::Scalar kPaper(255, 255, 255);

// Histograms.
constexpr int kPlotWidth = 800;
constexpr int kPlotHeight = 420;
constexpr int kBins = 40;

std::string escapeHtml(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

// OpenCV's built-in font has ASCII only; other bytes are shown as '?'.
std::string drawable(const std::string& text, std::size_t maxLength) {
  std::string shown;
  for (unsigned char c : text) shown.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  if (shown.size() > maxLength) shown = shown.substr(0, maxLength - 2) + "..";
  return shown;
}

std::string fixed(double value, int decimals) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(decimals) << value;
  return text.str();
}

void writePng(const std::string& path, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  bool encoded = false;
  try {
    encoded = cv::imencode(".png", image, bytes);
  } catch (const cv::Exception&) {
    encoded = false;
  }
  if (!encoded) throw std::runtime_error(msg::kEvalCannotWrite + path);
  output::writeFile(path, std::string(bytes.begin(), bytes.end()));
}

// Thumbnails of gallery and query images, read once each.
class Thumbnails {
 public:
  const cv::Mat& of(const std::string& path) {
    auto found = cache_.find(path);
    if (found != cache_.end()) return found->second;
    return cache_.emplace(path, make(path)).first->second;
  }

 private:
  static cv::Mat make(const std::string& path) {
    cv::Mat box(kThumb, kThumb, CV_8UC3, cv::Scalar(235, 235, 235));
    const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    if (image.empty()) return box;
    const double scale = std::min(static_cast<double>(kThumb) / image.cols, static_cast<double>(kThumb) / image.rows);
    const cv::Size size(std::max(1, static_cast<int>(image.cols * scale)), std::max(1, static_cast<int>(image.rows * scale)));
    cv::Mat small;
    cv::resize(image, small, size, 0, 0, cv::INTER_AREA);
    small.copyTo(box(cv::Rect((kThumb - size.width) / 2, (kThumb - size.height) / 2, size.width, size.height)));
    return box;
  }
  std::map<std::string, cv::Mat> cache_;
};

constexpr int kCellWidth = kThumb + 2 * kFrame + 2 * kPad;
constexpr int kCellHeight = kThumb + 2 * kFrame + kCaption + 2 * kPad;

void drawCell(cv::Mat& sheet, cv::Point origin, const cv::Mat& thumb, const cv::Scalar& frame,
              const std::string& caption) {
  const cv::Rect framed(origin.x + kPad, origin.y + kPad, kThumb + 2 * kFrame, kThumb + 2 * kFrame);
  cv::rectangle(sheet, framed, frame, cv::FILLED);
  thumb.copyTo(sheet(cv::Rect(framed.x + kFrame, framed.y + kFrame, kThumb, kThumb)));
  cv::putText(sheet, caption, cv::Point(framed.x, framed.y + framed.height + 17), cv::FONT_HERSHEY_SIMPLEX, 0.45,
              kInk, 1, cv::LINE_AA);
}

cv::Mat contactSheet(const Evaluation& e, const QueryOutcome& outcome, Thumbnails& thumbnails) {
  const LabelledImage& query = e.queries[outcome.query];
  const int hits = static_cast<int>(outcome.hits.size());
  const int columns = std::max(1, std::min(hits, kHitsPerRow));
  const int rows = std::max(1, (hits + kHitsPerRow - 1) / kHitsPerRow);
  cv::Mat sheet(rows * kCellHeight, kCellWidth + kGap + columns * kCellWidth, CV_8UC3, kPaper);
  drawCell(sheet, {0, 0}, thumbnails.of(query.path), kQuery,
           std::string(msg::kEvalPlotQuery) + ": " + drawable(query.label, 18));
  for (int h = 0; h < hits; ++h) {
    const RankedHit& hit = outcome.hits[static_cast<std::size_t>(h)];
    const LabelledImage& image = e.gallery[hit.index];
    const bool right = !image.label.empty() && image.label == query.label;
    const cv::Point origin(kCellWidth + kGap + (h % kHitsPerRow) * kCellWidth, (h / kHitsPerRow) * kCellHeight);
    drawCell(sheet, origin, thumbnails.of(image.path), right ? kRight : kWrong,
             "#" + std::to_string(h + 1) + "  " + fixed(hit.similarity, 4));
  }
  return sheet;
}

// Histograms of right and wrong similarities, each as a share of its own
// pairs, side by side in each bin, with the threshold as a vertical line.
cv::Mat pairHistogram(const MethodResult& method) {
  cv::Mat plot(kPlotHeight, kPlotWidth, CV_8UC3, kPaper);
  const std::vector<float>& right = method.pairs.right;
  const std::vector<float>& wrong = method.pairs.wrong;
  const cv::Rect area(60, 50, kPlotWidth - 90, kPlotHeight - 110);
  cv::putText(plot, drawable(method.summary.name, 40), {area.x, 30}, cv::FONT_HERSHEY_SIMPLEX, 0.7, kInk, 2,
              cv::LINE_AA);
  cv::rectangle(plot, area, kInk, 1);
  if (right.empty() && wrong.empty()) return plot;

  float lowest = std::numeric_limits<float>::infinity();
  float highest = -std::numeric_limits<float>::infinity();
  for (const std::vector<float>* values : {&right, &wrong}) {
    for (float v : *values) {
      if (!std::isfinite(v)) continue;
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
    }
  }
  if (!(lowest <= highest)) return plot;
  if (highest - lowest < 1e-6f) highest = lowest + 1e-3f;
  const double width = (static_cast<double>(highest) - lowest) / kBins;
  const auto shares = [&](const std::vector<float>& values) {
    std::vector<double> bins(kBins, 0.0);
    for (float v : values) {
      if (!std::isfinite(v)) continue;
      const int bin = std::min(kBins - 1, static_cast<int>((v - lowest) / width));
      bins[static_cast<std::size_t>(bin)] += 1.0;
    }
    for (double& b : bins) b /= values.empty() ? 1.0 : static_cast<double>(values.size());
    return bins;
  };
  const std::vector<double> rightShares = shares(right);
  const std::vector<double> wrongShares = shares(wrong);
  const double top = std::max(*std::max_element(rightShares.begin(), rightShares.end()),
                              *std::max_element(wrongShares.begin(), wrongShares.end()));
  const double binPixels = static_cast<double>(area.width) / kBins;
  for (int b = 0; b < kBins; ++b) {
    const int x = area.x + static_cast<int>(b * binPixels);
    const int half = std::max(1, static_cast<int>(binPixels / 2) - 1);
    const auto bar = [&](double share, int offset, const cv::Scalar& colour) {
      const int height = top > 0 ? static_cast<int>(share / top * (area.height - 5)) : 0;
      if (height > 0) {
        cv::rectangle(plot, cv::Rect(x + offset, area.y + area.height - height, half, height), colour, cv::FILLED);
      }
    };
    bar(wrongShares[static_cast<std::size_t>(b)], 1, kWrong);
    bar(rightShares[static_cast<std::size_t>(b)], 1 + half, kRight);
  }
  const auto xOf = [&](double similarity) {
    return area.x + static_cast<int>((similarity - lowest) / (static_cast<double>(highest) - lowest) * area.width);
  };
  for (int tick = 0; tick <= 4; ++tick) {
    const double value = lowest + (static_cast<double>(highest) - lowest) * tick / 4;
    const int x = xOf(value);
    cv::line(plot, {x, area.y + area.height}, {x, area.y + area.height + 5}, kInk, 1);
    cv::putText(plot, fixed(value, 3), {x - 20, area.y + area.height + 22}, cv::FONT_HERSHEY_SIMPLEX, 0.45, kInk, 1,
                cv::LINE_AA);
  }
  if (method.summary.equalError) {
    const int x = xOf(method.summary.equalError->threshold);
    cv::line(plot, {x, area.y}, {x, area.y + area.height}, kQuery, 2);
    cv::putText(plot, msg::kEvalPlotThreshold + fixed(method.summary.equalError->threshold, 4),
                {std::min(x + 6, kPlotWidth - 220), area.y + 20}, cv::FONT_HERSHEY_SIMPLEX, 0.5, kQuery, 1,
                cv::LINE_AA);
  }
  const int legendY = kPlotHeight - 20;
  cv::rectangle(plot, cv::Rect(area.x, legendY - 12, 14, 14), kWrong, cv::FILLED);
  cv::putText(plot, msg::kEvalPlotWrong, {area.x + 20, legendY}, cv::FONT_HERSHEY_SIMPLEX, 0.5, kInk, 1, cv::LINE_AA);
  cv::rectangle(plot, cv::Rect(area.x + 160, legendY - 12, 14, 14), kRight, cv::FILLED);
  cv::putText(plot, msg::kEvalPlotRight, {area.x + 180, legendY}, cv::FONT_HERSHEY_SIMPLEX, 0.5, kInk, 1,
              cv::LINE_AA);
  return plot;
}

std::string cellOf(const std::optional<double>& value) { return value ? fixed(*value, 3) : "-"; }

void summaryTable(std::ostream& html, const Evaluation& e) {
  html << "<table><tr><th>method</th><th>queries</th><th>R@1</th><th>R@5</th><th>R@" << e.options.topK
       << "</th><th>mAP</th><th>EER threshold</th><th>EER</th><th>right median</th><th>wrong median</th></tr>\n";
  for (const MethodResult& method : e.methods) {
    const MethodSummary& s = method.summary;
    html << "<tr><td>" << escapeHtml(s.name) << "</td><td>" << s.queries << "</td><td>" << fixed(s.recallAt1, 3)
         << "</td><td>" << fixed(s.recallAt5, 3) << "</td><td>" << fixed(s.recallAtK, 3) << "</td><td>"
         << fixed(s.meanAveragePrecision, 3) << "</td><td>"
         << (s.equalError ? fixed(s.equalError->threshold, 4) : "-") << "</td><td>"
         << (s.equalError ? fixed(s.equalError->rate, 3) : "-") << "</td><td>" << cellOf(s.rightMedian)
         << "</td><td>" << cellOf(s.wrongMedian) << "</td></tr>\n";
  }
  html << "</table>\n";
}

void perLabelTable(std::ostream& html, const Evaluation& e) {
  std::vector<std::vector<LabelFigures>> figures;
  for (const MethodResult& method : e.methods) figures.push_back(labelFigures(e, method));
  html << "<table><tr><th>label</th><th>images</th><th>queries</th>";
  for (const MethodResult& method : e.methods) {
    html << "<th>" << escapeHtml(method.summary.name) << " R@1</th><th>" << escapeHtml(method.summary.name)
         << " AP</th>";
  }
  html << "</tr>\n";
  for (std::size_t l = 0; l < figures.front().size(); ++l) {
    const LabelFigures& first = figures.front()[l];
    html << "<tr><td>" << escapeHtml(first.label) << "</td><td>" << first.images << "</td><td>" << first.queries
         << "</td>";
    for (const auto& method : figures) {
      html << "<td>" << cellOf(method[l].recallAt1) << "</td><td>" << cellOf(method[l].averagePrecision) << "</td>";
    }
    html << "</tr>\n";
  }
  html << "</table>\n";
}

std::string sheetName(std::size_t position) {
  char name[32];
  std::snprintf(name, sizeof name, "worst-%02zu.png", position + 1);
  return name;
}

std::string histogramName(const std::string& method) { return "histogram-" + method + ".png"; }

}  // namespace

void makeReportDir(const std::string& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error || !fs::is_directory(dir)) {
    throw std::runtime_error(msg::kEvalCannotMakeDir + dir + (error ? ": " + error.message() : std::string()));
  }
}

void writeReport(const Evaluation& e, const std::string& dir) {
  const fs::path root(dir);
  Thumbnails thumbnails;
  const MethodResult& model = e.methods.front();
  const std::vector<std::size_t> worst = worstQueries(model, kReportWorstQueries);

  std::ostringstream html;
  html << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" << msg::kEvalReportTitle
       << "</title>\n<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse;margin:1em 0}"
          "td,th{border:1px solid #bbb;padding:3px 8px;text-align:left}img{max-width:100%}</style></head><body>\n"
       << "<h1>" << msg::kEvalReportTitle << "</h1>\n<p>" << escapeHtml(msg::kEvalModel) << escapeHtml(e.model.file)
       << " (sha256 " << e.model.sha256 << ")<br>" << escapeHtml(msg::kEvalGallery) << escapeHtml(e.options.galleryDir)
       << " (" << e.gallery.size() << " images, " << e.labelCount() << " labels, " << e.distractorCount()
       << " distractors)<br>" << escapeHtml(msg::kEvalQueries)
       << escapeHtml(e.leaveOneOut() ? msg::kEvalLeaveOneOut : e.options.queriesDir) << "<br>"
       << escapeHtml(msg::kEvalSimilarity)
       << (e.kind == SimilarityKind::OneMinusL2 ? msg::kEvalSimilarityL2 : msg::kEvalSimilarityCosine) << "</p>\n";
  html << "<h2>" << msg::kEvalReportSummary << "</h2>\n";
  summaryTable(html, e);

  html << "<h2>" << msg::kEvalReportPairs << "</h2>\n";
  for (const MethodResult& method : e.methods) {
    const std::string name = histogramName(method.summary.name);
    writePng((root / name).string(), pairHistogram(method));
    html << "<p><img src=\"" << escapeHtml(name) << "\" alt=\"" << escapeHtml(method.summary.name) << "\"></p>\n";
  }

  html << "<h2>" << msg::kEvalReportPerLabel << "</h2>\n";
  perLabelTable(html, e);

  html << "<h2>" << msg::kEvalReportWorstPrefix << worst.size() << msg::kEvalReportWorstSuffix << "</h2>\n<p>"
       << msg::kEvalReportSheetNote << "</p>\n<table><tr><th>#</th><th>query</th><th>label</th><th>AP</th>"
       << "<th>first right rank</th><th>first hit</th><th>hits</th></tr>\n";
  for (std::size_t i = 0; i < worst.size(); ++i) {
    const QueryOutcome& outcome = model.outcomes[worst[i]];
    const LabelledImage& query = e.queries[outcome.query];
    const std::string name = sheetName(i);
    writePng((root / name).string(), contactSheet(e, outcome, thumbnails));
    html << "<tr><td>" << i + 1 << "</td><td>" << escapeHtml(query.path) << "</td><td>" << escapeHtml(query.label)
         << "</td><td>" << fixed(outcome.averagePrecision, 3) << "</td><td>" << outcome.firstRightRank << "</td><td>";
    if (!outcome.hits.empty()) {
      const LabelledImage& first = e.gallery[outcome.hits.front().index];
      html << escapeHtml(first.path) << " [" << escapeHtml(shownLabel(first.label)) << "]";
    }
    html << "</td><td><img src=\"" << name << "\" alt=\"hits of query " << i + 1 << "\"></td></tr>\n";
  }
  html << "</table>\n</body></html>\n";

  output::writeFile((root / "index.html").string(), html.str());
}
