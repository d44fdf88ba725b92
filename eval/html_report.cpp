/*
 * Turns a finished Evaluation into a folder of static files: index.html, the plots as PNG, the
 * curves as CSV and shrunken pictures under thumbs/. writeReport drives it: the section writers
 * append markup to one string stream, while plots and thumbnails go out through a shared
 * ReportFolder as soon as they are drawn. The page itself is written last, so a plot or thumbnail
 * that fails to encode throws before index.html is touched. The first method is taken as the
 * model; it alone decides the worst queries, the confused labels and the row order of the
 * per-label table.
 */
#include "eval/html_report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/messages.h"
#include "common/text.h"
#include "common/output_file.h"
#include "eval/metrics.h"
#include "eval/report_folder.h"

namespace eval {

namespace fs = std::filesystem;

namespace {

// Also the side of the grey square shown for an image that cannot be read.
constexpr int kThumbSide = 180;  // pictures of the worst queries, at most this many pixels a side
constexpr std::size_t kConfusedPairs = 20;

// Plots.
constexpr int kPlotWidth = 800;
// Has to hold both histogram panels: they end at 40 + 150 + 20 + 150 = 360, and the tick labels
// and axis title below reach down to 402.
constexpr int kPlotHeight = 420;
// Shared by both panels, so a bar in one stands above the bar for the same similarities in the
// other.
constexpr int kBins = 40;
// Right, wrong and marked are the same colours as the .right, .wrong and .query frames in kStyle,
// written there as R, G, B: (40, 170, 40) is #28aa28, (40, 40, 220) is #dc2828 and (200, 120, 30)
// is #1e78c8. Change them together.
const cv::Scalar kRight(40, 170, 40);  // B, G, R
const cv::Scalar kWrong(40, 40, 220);
const cv::Scalar kMarked(200, 120, 30);
const cv::Scalar kInk(30, 30, 30);
const cv::Scalar kGrid(215, 215, 215);
const cv::Scalar kPaper(255, 255, 255);

// The class names must match the kinds passed to figure(). A figure is 196px wide to fit a
// thumbnail of 180 with its border of 4 on either side, 188 in all.
const char* const kStyle =
    "body{font-family:sans-serif;margin:2em}table{border-collapse:collapse;margin:1em 0}"
    "td,th{border:1px solid #bbb;padding:3px 8px;text-align:left}section{margin:1.5em 0}"
    "figure{display:inline-block;vertical-align:top;margin:4px;width:196px}"
    "figure img{border:4px solid #fff;display:block}figcaption{font-size:85%;overflow-wrap:anywhere}"
    ".query img{border-color:#1e78c8}.right img{border-color:#28aa28}.wrong img{border-color:#dc2828}"
    ".distractor img{border-color:#9a9a9a}.plots img{max-width:100%}";

// A path as a URL path: every byte but letters, digits, "-._~/" as %XX.
std::string urlPath(const std::string& path) {
  // A space becomes %20, and '#', '?' and '%' are escaped too, so a file name cannot start a
  // fragment, a query or an escape of its own.
  static const char* hex = "0123456789ABCDEF";
  std::string url;
  // Unsigned, because std::isalnum is undefined for negative values and the shift below must give
  // an index from 0 to 15 for bytes above 0x7f.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      url.push_back(static_cast<char>(c));
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

// OpenCV's built-in font has ASCII only; other bytes are shown as '?'.
std::string drawable(const std::string& text, std::size_t maxLength) {
  std::string shown;
  for (unsigned char c : text) shown.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  // The cut text is exactly maxLength long, dots included: with 40, a text of 41 characters keeps
  // its first 38. maxLength must be at least 2, or the unsigned subtraction wraps around.
  if (shown.size() > maxLength) shown = shown.substr(0, maxLength - 2) + "..";
  return shown;
}

// The report file `name` of `folder`, a PNG of `image`.
void writePng(ReportFolder& folder, const std::string& name, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  bool encoded = false;
  // imencode can report failure by returning false or by throwing; both end in the one
  // runtime_error that names the file.
  try {
    encoded = cv::imencode(".png", image, bytes);
  } catch (const cv::Exception&) {
    encoded = false;
  }
  if (!encoded) throw std::runtime_error(msg::kEvalCannotWrite + folder.pathOf(name));
  folder.write(name, std::string(bytes.begin(), bytes.end()));
}

// `at` is the left end of the text's baseline, not its top corner, so the text extends upwards
// from it.
void putText(cv::Mat& image, const std::string& text, cv::Point at, double scale = 0.45,
             const cv::Scalar& colour = kInk, int thickness = 1) {
  cv::putText(image, text, at, cv::FONT_HERSHEY_SIMPLEX, scale, colour, thickness, cv::LINE_AA);
}

// The pictures of the report: each image file once, shrunk into thumbs/,
// with the link to the file itself (relative to the report when it can be).
class Pictures {
 public:
  Pictures(const fs::path& root, ReportFolder& folder) : root_(root), folder_(folder) {
    std::error_code error;
    fs::create_directories(root_ / "thumbs", error);
    if (error) throw std::runtime_error(msg::kEvalCannotWrite + (root_ / "thumbs").string());
  }

  // `size` is that of the thumbnail, not of the original; it becomes the width and height
  // attributes of the img tag.
  struct Picture {
    std::string source;  // the thumbnail, relative to the report
    std::string link;    // the image file
    cv::Size size;
  };

  // The first call for a path reads, shrinks and writes the image; later calls return the stored
  // entry. The reference stays valid while more pictures are added, since inserting into a
  // std::map does not move its elements. The key is the path as spelled, so two spellings of one
  // file give two thumbnails.
  const Picture& of(const std::string& path) {
    auto found = made_.find(path);
    if (found != made_.end()) return found->second;
    char name[32];
    // Numbers follow the order of first use, 00001 first, and do not repeat because entries are
    // never erased. The buffer just fits the longest 64-bit number: 7 characters of folder, 20
    // digits, 4 of extension and the final zero make 32.
    std::snprintf(name, sizeof name, "thumbs/%05zu.png", made_.size() + 1);
    Picture picture;
    picture.source = name;
    picture.link = linkTo(path);
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    // An unreadable image still gets a picture, so its place in the row, its caption and its link
    // are kept.
    if (image.empty()) image = cv::Mat(kThumbSide, kThumbSide, CV_8UC3, cv::Scalar(235, 235, 235));
    // Capped at 1 so that small images are not enlarged. An image of 720x480 gets 180 / 720 = 0.25
    // and becomes 180x120.
    const double scale = std::min(1.0, static_cast<double>(kThumbSide) / std::max(image.cols, image.rows));
    cv::Mat small;
    // A very long, thin image could round to a side of 0, which resize rejects: 4000x5 is scaled
    // by 0.045, and 5 * 0.045 rounds to 0, so 1 is used.
    cv::resize(image, small,
               cv::Size(std::max(1, cvRound(image.cols * scale)), std::max(1, cvRound(image.rows * scale))), 0, 0,
               cv::INTER_AREA);
    writePng(folder_, name, small);
    picture.size = small.size();
    return made_.emplace(path, picture).first->second;
  }

  // Works on the path's text and does not open the image, so it also serves files that could not
  // be read. For a report in /out/r, /data/a b.jpg becomes ../../data/a%20b.jpg. When no relative
  // path exists, as between two Windows drives, the absolute path is used.
  std::string linkTo(const std::string& path) const {
    std::error_code error;
    const fs::path file = fs::absolute(path, error);
    const fs::path relative = error ? fs::path() : file.lexically_relative(fs::absolute(root_, error));
    return urlPath(relative.empty() || error ? file.generic_string() : relative.generic_string());
  }

 private:
  fs::path root_;
  // Not owned; the ReportFolder must outlive this object.
  ReportFolder& folder_;
  // By image path as passed to of(); its size also numbers the next thumbnail.
  std::map<std::string, Picture> made_;
};

// One picture of a worst query's row: linked to its file, framed by kind
// (query, right, wrong, distractor), with its caption.
void figure(std::ostream& html, Pictures& pictures, const std::string& path, const char* kind,
            const std::string& caption) {
  // Callers pass the caption as plain text; it is escaped here, once for the alt attribute and
  // once for the visible caption. The thumbnail's name needs no escaping, being built from a fixed
  // pattern and a number.
  const Pictures::Picture& picture = pictures.of(path);
  html << "<figure class=\"" << kind << "\"><a href=\"" << text::escapeHtml(picture.link) << "\"><img src=\""
       << picture.source << "\" width=\"" << picture.size.width << "\" height=\"" << picture.size.height
       << "\" alt=\"" << text::escapeHtml(caption) << "\"></a><figcaption>" << text::escapeHtml(caption) << "</figcaption></figure>";
}

// An empty label is what marks a gallery image as a distractor.
std::string labelText(const std::string& label) { return label.empty() ? msg::kEvalReportDistractor : label; }

// `outcome` holds indexes into e.queries and e.gallery, so it must come from a method of this same
// evaluation. `position` is the number shown in the heading, counted from 1.
void worstQuerySection(std::ostream& html, const Evaluation& e, const QueryOutcome& outcome, std::size_t position,
                       Pictures& pictures) {
  const gallery::LabelledImage& query = e.queries[outcome.query];
  html << "<section><h3>" << position << ". " << text::escapeHtml(query.path) << " [" << text::escapeHtml(query.label)
       << "] AP " << text::fixed(outcome.averagePrecision, 3) << ", first right at " << outcome.firstRightRank
       << "</h3>\n<div class=\"hits\">";
  figure(html, pictures, query.path, "query", std::string(msg::kEvalPlotQuery) + ": " + query.label);
  // The empty label is tested first, so a distractor is not compared with the query's label.
  const auto kindOf = [&](const gallery::LabelledImage& image) {
    return image.label.empty() ? "distractor" : image.label == query.label ? "right" : "wrong";
  };
  for (std::size_t h = 0; h < outcome.hits.size(); ++h) {
    const gallery::LabelledImage& image = e.gallery[outcome.hits[h].index];
    figure(html, pictures, image.path, kindOf(image),
           "#" + std::to_string(h + 1) + " " + labelText(image.label) + " " + text::fixed(outcome.hits[h].similarity, 4));
  }
  // When the first right image ranks below the kept hits, it is added after them with its true
  // rank: with 10 hits kept and a first right rank of 37, the row ends with "#37". A rank within
  // the hits is already shown, and rank 0 adds nothing.
  if (outcome.firstRightRank > static_cast<int>(outcome.hits.size()) && outcome.firstRightRank > 0) {
    const gallery::LabelledImage& image = e.gallery[outcome.firstRight.index];
    figure(html, pictures, image.path, "right",
           "#" + std::to_string(outcome.firstRightRank) + " " + labelText(image.label) + " " +
               text::fixed(outcome.firstRight.similarity, 4) + msg::kEvalReportFirstRight);
  }
  html << "</div></section>\n";
}

// The counts of `values` in kBins bins over [lowest, highest].
std::vector<double> binCounts(const std::vector<float>& values, double lowest, double width) {
  std::vector<double> bins(kBins, 0.0);
  for (float v : values) {
    // NaN and infinities have no bin, and converting them to int is undefined.
    if (!std::isfinite(v)) continue;
    // The highest value would land one past the end and is put into the last bin: over 0.2 to 1.0
    // the width is 0.02, so 1.0 gives about 40 and is clamped to 39. `width` must be above 0,
    // which pairHistogram ensures.
    const int bin = std::max(0, std::min(kBins - 1, static_cast<int>((v - lowest) / width)));
    bins[static_cast<std::size_t>(bin)] += 1.0;
  }
  return bins;
}

// One panel of the histogram: the bars of `bins` in `area`, with a count
// axis at its left; a log axis when one bin holds most of the pairs.
void histogramPanel(cv::Mat& plot, const cv::Rect& area, const std::vector<double>& bins, std::size_t pairs,
                    const cv::Scalar& colour, const char* name) {
  cv::rectangle(plot, area, kInk, 1);
  const double top = *std::max_element(bins.begin(), bins.end());
  // More than half of the pairs in one bin would flatten the other bars. With 1000 pairs and a top
  // bin of 600, a bin of 9 would be 2 pixels high on a linear axis; on the log axis it gets 52 of
  // the 146 available.
  const bool logScale = pairs > 0 && top > 0.5 * static_cast<double>(pairs);
  const auto heightOf = [&](double count) {
    if (top <= 0 || count <= 0) return 0;
    // Adding 1 before the logarithm gives a bin with a single pair a visible share instead of
    // log10(1) = 0.
    const double share = logScale ? std::log10(1 + count) / std::log10(1 + top) : count / top;
    return static_cast<int>(share * (area.height - 4));
  };
  // The count axis: powers of ten on a log axis, else 0, half and the top.
  std::vector<double> ticks;
  if (logScale) {
    for (double t = 1; t <= top; t *= 10) ticks.push_back(t);
  } else {
    // Half is rounded down so that the line sits at the whole number printed beside it: a top of 7
    // gives 0, 3 and 7.
    ticks = {0, std::floor(top / 2), top};
  }
  // Tick lines take their height from heightOf, as the bars do, so both agree on either axis. They
  // are drawn first and the bars cover them.
  for (double t : ticks) {
    const int y = area.y + area.height - heightOf(t);
    cv::line(plot, {area.x - 4, y}, {area.x + area.width, y}, kGrid, 1);
    cv::line(plot, {area.x - 4, y}, {area.x, y}, kInk, 1);
    putText(plot, std::to_string(static_cast<long long>(t)), {4, y + 4}, 0.4);
  }
  // Kept as a fraction: 700 / 40 = 17.5 pixels. Each bar's x is computed from b, so the halves do
  // not add up to a drift; bars are 15 wide with a small gap between them.
  const double binPixels = static_cast<double>(area.width) / kBins;
  for (int b = 0; b < kBins; ++b) {
    const int height = heightOf(bins[static_cast<std::size_t>(b)]);
    if (height <= 0) continue;
    const int x = area.x + static_cast<int>(b * binPixels) + 1;
    cv::rectangle(plot, cv::Rect(x, area.y + area.height - height, std::max(1, static_cast<int>(binPixels) - 2), height),
                  colour, cv::FILLED);
  }
  const std::string title = std::string(name) + ", " + (logScale ? msg::kEvalPlotLogAxis : msg::kEvalPlotCountAxis) +
                            ": " + std::to_string(pairs);
  int baseline = 0;
  // Measured with the same font, scale and thickness as the title is drawn with; otherwise its
  // right end would miss the 8-pixel margin.
  const int titleWidth = cv::getTextSize(title, cv::FONT_HERSHEY_SIMPLEX, 0.45, 1, &baseline).width;
  putText(plot, title, {area.x + area.width - titleWidth - 8, area.y + 16}, 0.45, colour);
}

// Counts of right and wrong pairs by similarity, in two panels over the
// same similarity axis, with the EER threshold as a vertical line.
cv::Mat pairHistogram(const MethodResult& method) {
  cv::Mat plot(kPlotHeight, kPlotWidth, CV_8UC3, kPaper);
  const std::vector<float>& right = method.pairs.right;
  const std::vector<float>& wrong = method.pairs.wrong;
  putText(plot, drawable(method.summary.name, 40), {70, 26}, 0.7, kInk, 2);
  const int panelHeight = 150;
  // The left margin of 70 holds the count labels. Both panels need the same x and width, because
  // one similarity axis and one threshold line serve the two.
  const cv::Rect wrongArea(70, 40, kPlotWidth - 100, panelHeight);
  const cv::Rect rightArea(70, 40 + panelHeight + 20, kPlotWidth - 100, panelHeight);

  // The range covers right and wrong pairs together, so that the bins of both panels mean the same
  // similarities.
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
  for (const std::vector<float>* values : {&right, &wrong}) {
    for (float v : *values) {
      if (!std::isfinite(v)) continue;
      lowest = std::min(lowest, static_cast<double>(v));
      highest = std::max(highest, static_cast<double>(v));
    }
  }
  // True when no finite similarity was met, since the two infinities are still in place; the plot
  // is then two empty frames.
  if (!(lowest <= highest)) {
    cv::rectangle(plot, wrongArea, kInk, 1);
    cv::rectangle(plot, rightArea, kInk, 1);
    return plot;
  }
  // If all values are equal, the range is widened so that neither the bin width nor the divisor in
  // xOf is 0. Every value then falls into the first bin.
  if (highest - lowest < 1e-6) highest = lowest + 1e-3;
  const double width = (highest - lowest) / kBins;
  histogramPanel(plot, wrongArea, binCounts(wrong, lowest, width), wrong.size(), kWrong, msg::kEvalPlotWrong);
  histogramPanel(plot, rightArea, binCounts(right, lowest, width), right.size(), kRight, msg::kEvalPlotRight);

  // Maps lowest to the left edge and highest to the right edge, in line with the bins.
  const auto xOf = [&](double similarity) {
    return rightArea.x + static_cast<int>((similarity - lowest) / (highest - lowest) * rightArea.width);
  };
  const int axisY = rightArea.y + rightArea.height;
  for (int tick = 0; tick <= 4; ++tick) {
    const double value = lowest + (highest - lowest) * tick / 4;
    const int x = xOf(value);
    cv::line(plot, {x, axisY}, {x, axisY + 5}, kInk, 1);
    putText(plot, text::fixed(value, 3), {x - 20, axisY + 22});
  }
  putText(plot, "similarity", {rightArea.x + rightArea.width / 2 - 40, axisY + 42});
  // Without an equal error rate there is no line. The text starts at 580 at the latest, leaving
  // 220 pixels for it when the threshold lies far to the right.
  if (method.summary.equalError) {
    const int x = xOf(method.summary.equalError->threshold);
    cv::line(plot, {x, wrongArea.y}, {x, axisY}, kMarked, 2);
    putText(plot, msg::kEvalPlotThreshold + text::fixed(method.summary.equalError->threshold, 4),
            {std::min(x + 6, kPlotWidth - 220), wrongArea.y + 36}, 0.5, kMarked);
  }
  return plot;
}

// The precision-recall curve: recall across, precision up, both 0 to 1.
cv::Mat curvePlot(const MethodResult& method, const std::vector<PrecisionRecallPoint>& curve) {
  cv::Mat plot(kPlotHeight, kPlotWidth, CV_8UC3, kPaper);
  putText(plot, drawable(method.summary.name, 40) + ": precision-recall", {70, 26}, 0.7, kInk, 2);
  const cv::Rect area(70, 40, kPlotWidth - 100, kPlotHeight - 100);
  // Image rows grow downwards, so precision is subtracted from the bottom edge: recall 0.5 and
  // precision 0.25 in this area of 700x320 give x = 70 + 350 = 420 and y = 360 - 80 = 280.
  const auto at = [&](double recall, double precision) {
    return cv::Point(area.x + static_cast<int>(recall * area.width),
                     area.y + area.height - static_cast<int>(precision * area.height));
  };
  for (int tick = 0; tick <= 4; ++tick) {
    const double value = tick / 4.0;
    cv::line(plot, at(value, 0), at(value, 1), kGrid, 1);
    cv::line(plot, at(0, value), at(1, value), kGrid, 1);
    putText(plot, text::fixed(value, 2), at(value, 0) + cv::Point(-14, 20));
    putText(plot, text::fixed(value, 2), at(0, value) + cv::Point(-50, 4));
  }
  cv::rectangle(plot, area, kInk, 1);
  putText(plot, msg::kEvalPlotRecall, {area.x + area.width / 2 - 20, area.y + area.height + 42});
  putText(plot, msg::kEvalPlotPrecision, {area.x + 8, area.y + 16});
  std::vector<cv::Point> points;
  for (const PrecisionRecallPoint& point : curve) points.push_back(at(point.recall, point.precision));
  // One point makes no line and is drawn as a dot; an empty curve leaves just the grid and axes.
  if (points.size() == 1) cv::circle(plot, points.front(), 3, kMarked, cv::FILLED);
  if (points.size() > 1) cv::polylines(plot, points, false, kMarked, 2, cv::LINE_AA);
  return plot;
}

// Keeps nine significant digits, so the points can be reused more exactly than they can be read
// off the plot.
std::string curveCsv(const std::vector<PrecisionRecallPoint>& curve) {
  std::ostringstream csv;
  csv << "rank,recall,precision\n" << std::setprecision(9);
  for (const PrecisionRecallPoint& point : curve) csv << point.rank << "," << point.recall << "," << point.precision << "\n";
  return csv.str();
}

// A dash tells "no value" apart from a measured 0.000.
std::string cellOf(const std::optional<double>& value) { return value ? text::fixed(*value, 3) : "-"; }

void summaryTable(std::ostream& html, const Evaluation& e) {
  html << "<table><tr><th>method</th><th>queries</th><th>R@1</th><th>R@5</th><th>R@" << e.options.topK
       << "</th><th>mAP</th><th>EER threshold</th><th>EER</th><th>right median</th><th>wrong median</th></tr>\n";
  for (const MethodResult& method : e.methods) {
    const MethodSummary& s = method.summary;
    // The threshold has four decimals, as beside the line in the histogram, so the two can be
    // compared.
    html << "<tr><td>" << text::escapeHtml(s.name) << "</td><td>" << s.queries << "</td><td>" << text::fixed(s.recallAt1, 3)
         << "</td><td>" << text::fixed(s.recallAt5, 3) << "</td><td>" << text::fixed(s.recallAtK, 3) << "</td><td>"
         << text::fixed(s.meanAveragePrecision, 3) << "</td><td>"
         << (s.equalError ? text::fixed(s.equalError->threshold, 4) : "-") << "</td><td>"
         << (s.equalError ? text::fixed(s.equalError->rate, 3) : "-") << "</td><td>" << cellOf(s.rightMedian)
         << "</td><td>" << cellOf(s.wrongMedian) << "</td></tr>\n";
  }
  html << "</table>\n";
}

// Covers the model's first hits, not those of the baselines. The note is printed even when no pair
// follows it.
void confusedTable(std::ostream& html, const Evaluation& e) {
  const std::vector<ConfusedPair> pairs = confusedPairs(e, e.methods.front(), kConfusedPairs);
  html << "<p>" << msg::kEvalReportConfusedNote << "</p>\n";
  if (pairs.empty()) {
    html << "<p>" << msg::kEvalReportNoConfusion << "</p>\n";
    return;
  }
  html << "<table><tr><th>label</th><th>label</th><th>queries whose first hit was the other</th>"
          "<th>mean similarity</th></tr>\n";
  for (const ConfusedPair& pair : pairs) {
    html << "<tr><td>" << text::escapeHtml(pair.first) << "</td><td>" << text::escapeHtml(pair.second) << "</td><td>"
         << pair.queries << "</td><td>" << text::fixed(pair.meanSimilarity, 4) << "</td></tr>\n";
  }
  html << "</table>\n";
}

// Labels in the order of the model's AP, worst first (labels without a
// query last), then by name.
void perLabelTable(std::ostream& html, const Evaluation& e) {
  // Indexed by method, then by label. labelFigures lists every label in label order, so position l
  // is the same label for each method. The sort therefore reorders `order` and leaves these rows
  // alone; sorting one method's figures would mix up labels across the columns.
  std::vector<std::vector<LabelFigures>> figures;
  for (const MethodResult& method : e.methods) figures.push_back(labelFigures(e, method));
  std::vector<std::size_t> order(figures.front().size());
  for (std::size_t l = 0; l < order.size(); ++l) order[l] = l;
  const std::vector<LabelFigures>& model = figures.front();
  // Two labels without an AP compare as equal, which keeps the ordering consistent, and the stable
  // sort leaves ties in label order. With a at 0.9, b without a query and c at 0.4, the rows come
  // out as c, a, b.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::optional<double>& apA = model[a].averagePrecision;
    const std::optional<double>& apB = model[b].averagePrecision;
    if (apA.has_value() != apB.has_value()) return apA.has_value();
    return apA && *apA < *apB;
  });
  html << "<table><tr><th>label</th><th>images</th><th>queries</th>";
  for (const MethodResult& method : e.methods) {
    html << "<th>" << text::escapeHtml(method.summary.name) << " AP</th><th>" << text::escapeHtml(method.summary.name)
         << " R@1</th>";
  }
  html << "</tr>\n";
  for (std::size_t l : order) {
    const LabelFigures& first = model[l];
    html << "<tr><td>" << text::escapeHtml(first.label) << "</td><td>" << first.images << "</td><td>" << first.queries
         << "</td>";
    for (const auto& method : figures) {
      html << "<td>" << cellOf(method[l].averagePrecision) << "</td><td>" << cellOf(method[l].recallAt1) << "</td>";
    }
    html << "</tr>\n";
  }
  html << "</table>\n";
}

// Uses `pictures` for links alone, so no thumbnails are made for these lists. Both headings are
// written even for a count of 0, because the links at the top of the page point to their ids.
void leftOutAndSkipped(std::ostream& html, const Evaluation& e, const Pictures& pictures) {
  html << "<h3 id=\"left-out\">" << msg::kEvalReportLeftOut << " (" << e.leftOut.size() << ")</h3>\n";
  if (e.leftOut.empty()) html << "<p>" << msg::kEvalReportNone << "</p>\n";
  if (!e.leftOut.empty()) html << "<ul class=\"left-out\">\n";
  for (const LeftOutQuery& query : e.leftOut) {
    html << "<li><a href=\"" << text::escapeHtml(pictures.linkTo(query.path)) << "\">" << text::escapeHtml(query.path)
         << "</a> [" << text::escapeHtml(query.label) << "]: " << text::escapeHtml(query.reason) << "</li>\n";
  }
  if (!e.leftOut.empty()) html << "</ul>\n";
  html << "<h3 id=\"skipped\">" << msg::kEvalReportSkipped << " (" << e.skipped.size() << ")</h3>\n";
  if (e.skipped.empty()) html << "<p>" << msg::kEvalReportNone << "</p>\n";
  if (!e.skipped.empty()) html << "<ul class=\"skipped\">\n";
  for (const SkippedImage& image : e.skipped) {
    html << "<li><a href=\"" << text::escapeHtml(pictures.linkTo(image.path)) << "\">" << text::escapeHtml(image.path)
         << "</a>: " << text::escapeHtml(image.reason) << "</li>\n";
  }
  if (!e.skipped.empty()) html << "</ul>\n";
}

// A plot linked to itself.
void linkedPlot(std::ostream& html, const std::string& name, const std::string& alt) {
  // The name is relative to index.html, which lies in the same folder. It is encoded for the link,
  // while the file is written under the plain name.
  html << "<a href=\"" << urlPath(name) << "\"><img src=\"" << urlPath(name) << "\" alt=\"" << text::escapeHtml(alt)
       << "\"></a>";
}

// Used both to write the file and to link to it, so the two names cannot drift apart.
std::string histogramName(const std::string& method) { return "histogram-" + method + ".png"; }

}  // namespace

// A folder that already exists is accepted. The directory check covers the case where no error was
// reported but the path is still not a folder; the system's message is added when there is one.
void makeReportDir(const std::string& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error || !fs::is_directory(dir)) {
    throw std::runtime_error(msg::kEvalCannotMakeDir + dir + (error ? ": " + error.message() : std::string()));
  }
}

// Needs at least one method in `e`, with the model first.
void writeReport(const Evaluation& e, const std::string& dir) {
  const fs::path root(dir);
  ReportFolder folder(dir);
  // Declared after `folder`, which it refers to, and so destroyed before it.
  Pictures pictures(root, folder);
  const MethodResult& model = e.methods.front();
  // Positions in model.outcomes, not query indexes; there can be fewer than asked for, so the
  // heading below prints the actual number.
  const std::vector<std::size_t> worst = worstQueries(model, kReportWorstQueries);

  std::ostringstream html;
  html << ReportFolder::pageHead(msg::kEvalReportTitle) << "\n<style>" << kStyle << "</style></head><body>\n"
       << "<h1>" << msg::kEvalReportTitle << "</h1>\n<p>" << text::escapeHtml(msg::kEvalModel)
       << text::escapeHtml(e.model.file) << " (sha256 " << e.model.sha256 << ")<br>"
       << text::escapeHtml(msg::kEvalGallery) << text::escapeHtml(e.options.galleryDir) << " (" << e.gallery.size()
       << " images, " << e.labelCount() << " labels, " << e.distractorCount() << " distractors; " << e.galleryFound
       << " found, <a href=\"#skipped\">" << e.skipped.size() << " skipped</a>)<br>"
       << text::escapeHtml(msg::kEvalQueries)
       << text::escapeHtml(e.leaveOneOut() ? msg::kEvalLeaveOneOut : e.options.queriesDir) << " (<a href=\"#left-out\">"
       << e.leftOut.size() << " left out</a>)<br>" << text::escapeHtml(msg::kEvalSimilarity)
       << (e.kind == store::SimilarityKind::OneMinusL2 ? msg::kEvalSimilarityL2 : msg::kEvalSimilarityCosine)
       << " (<a href=\"#reading\">" << msg::kEvalReportReading << "</a>)</p>\n";
  html << "<h2>" << msg::kEvalReportSummary << "</h2>\n";
  summaryTable(html, e);
  html << "<h2 id=\"reading\">" << msg::kEvalReportReading << "</h2>\n<ul class=\"reading\">\n";
  for (const char* line : msg::kEvalReportReadingText) html << "<li>" << text::escapeHtml(line) << "</li>\n";
  html << "</ul>\n";

  html << "<h2>" << msg::kEvalReportPairs << "</h2>\n";
  // Each method gets a histogram, a curve plot and a CSV file, named after it; method names must
  // therefore differ or their files would replace each other.
  for (const MethodResult& method : e.methods) {
    const std::string& name = method.summary.name;
    writePng(folder, histogramName(name), pairHistogram(method));
    // Computed once, so the plot and the CSV file show the same points.
    const std::vector<PrecisionRecallPoint> curve = precisionRecallCurve(method.outcomes);
    writePng(folder, "pr-" + name + ".png", curvePlot(method, curve));
    folder.write("pr-" + name + ".csv", curveCsv(curve));
    html << "<div class=\"plots\"><h3>" << text::escapeHtml(name) << "</h3>";
    linkedPlot(html, histogramName(name), name + ": pairs");
    linkedPlot(html, "pr-" + name + ".png", name + ": precision-recall");
    html << "<br><a href=\"" << urlPath("pr-" + name + ".csv") << "\">" << msg::kEvalReportCurve << "</a></div>\n";
  }

  html << "<h2>" << msg::kEvalReportConfused << "</h2>\n";
  confusedTable(html, e);

  html << "<h2>" << msg::kEvalReportWorstPrefix << worst.size() << msg::kEvalReportWorstSuffix << "</h2>\n<p>"
       << msg::kEvalReportSheetNote << "</p>\n";
  // The thumbnails are made here, while the rows are written; an image that appears under several
  // queries is read and shrunk once.
  for (std::size_t i = 0; i < worst.size(); ++i) worstQuerySection(html, e, model.outcomes[worst[i]], i + 1, pictures);

  html << "<h2>" << msg::kEvalReportPerLabel << "</h2>\n";
  perLabelTable(html, e);
  leftOutAndSkipped(html, e, pictures);
  html << "</body></html>\n";
  folder.write("index.html", html.str());
}

}  // namespace eval
