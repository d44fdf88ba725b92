// The real retrieval-eval program on small labelled galleries of one-colour
// pictures, through the generated mean_colour network: a picture of colour
// (r, g, b) becomes the vector (r, g, b) / 255, so every distance, rank and
// average precision below is worked out by hand from the colours.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "eval/tests/eval_runs.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_dir.h"

namespace fs = std::filesystem;
using evaltest::fromJson;
using evaltest::runEval;
using testsupport::ProcessResult;

namespace {

const std::string kMeanColour = std::string(MODELS_DIR) + "/mean_colour.onnx";
const std::string kPooled = std::string(MODELS_DIR) + "/pooled_8x8.onnx";
const std::string kHalfColour = std::string(MODELS_DIR) + "/half_colour.onnx";

void writeColour(const std::string& path, int r, int g, int b) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(cv::imwrite(path, cv::Mat(16, 16, CV_8UC3, cv::Scalar(b, g, r)))) << path;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The file's SHA-256 as coreutils' sha256sum gives it.
std::string sha256Hex(const std::string& path) {
  return testsupport::runProcess({"/usr/bin/sha256sum", path}).out.substr(0, 64);
}

// The hand-made gallery. Distances in units of 1/255:
//   query a/1 (200,0,0): d.png 20, a/2 100, ...        first right 2, AP 1/2
//   query a/2 (100,0,0): d.png 80, a/1 100, ...        first right 2, AP 1/2
//   query b/1 (0,200,0): c/1 204, a/2 224, b/2 244     first right 3, AP 1/3
//   query b/2 (0,60,200): c/1 171, a/2 232, b/1 244    first right 3, AP 1/3
//   query e/1 (240,255,0) and e/2 (250,255,0): each other at 10, then b/1
//                                                      first right 1, AP 1
//   c/1 is alone in its label: left out. d.png is a distractor.
// So R@1 = 2/6, R@2 = 4/6, R@5 = 1, mAP = (1/2 + 1/2 + 1/3 + 1/3 + 1 + 1) / 6 = 11/18.
class EvalProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    writeColour(gallery("a/1.png"), 200, 0, 0);
    writeColour(gallery("a/2.png"), 100, 0, 0);
    writeColour(gallery("b/1.png"), 0, 200, 0);
    writeColour(gallery("b/deeper/2.png"), 0, 60, 200);  // label b all the same
    writeColour(gallery("c/1.png"), 0, 0, 40);
    writeColour(gallery("e/1.png"), 240, 255, 0);
    writeColour(gallery("e/2.png"), 250, 255, 0);
    writeColour(gallery("d.png"), 180, 0, 0);
  }

  std::string gallery(const std::string& name = "") const {
    return name.empty() ? dir.file("gallery") : dir.file("gallery/" + name);
  }

  testsupport::TempDir dir;
};

TEST_F(EvalProgram, LeaveOneOutGivesTheHandWorkedFigures) {
  const std::string json = dir.file("out.json");
  const ProcessResult result =
      runEval({"--model", kMeanColour, "--gallery", gallery(), "--top-k", "2", "--json", json, "--baselines", "none"});
  ASSERT_EQ(result.exitCode, 0) << result.err;

  EXPECT_TRUE(contains(result.out, "method        queries     R@1     R@5     R@2     mAP  EER threshold\n"))
      << result.out;
  EXPECT_TRUE(contains(result.out, "\nmodel               6   0.333   1.000   0.667   0.611")) << result.out;
  EXPECT_TRUE(contains(result.out, "left out: " + gallery("c/1.png") + " [c]: no other gallery image has its label\n"))
      << result.out;
  EXPECT_TRUE(contains(result.out, "gallery:    " + gallery() + " (8 images: 7 labelled in 4 labels, 1 distractors)"))
      << result.out;
  // The worst query: b/1 or b/2 (AP 1/3, first right at 3); the first hit of b/1 is c/1.
  EXPECT_TRUE(contains(result.out, "  1. " + gallery("b/1.png") + " [b]  AP 0.333  first right at 3  first: " +
                                       gallery("c/1.png") + " [c]\n"))
      << result.out;
  // Quiet extraction: no per-image lines of the indexing loop.
  EXPECT_FALSE(contains(result.out, "已处理")) << result.out;
  EXPECT_FALSE(contains(result.out, "总耗时")) << result.out;

  EXPECT_EQ(fromJson(json,
                     "m = d['methods'][0]\n"
                     "print(m['name'], m['queries'], m['recall_at_1'], m['recall_at_5'], m['recall_at_k'], m['map'])\n"
                     "print(d['settings']['mode'], d['settings']['similarity'], d['settings']['vector_length'])\n"
                     "print(d['left_out'])\n"),
            "model 6 0.333333333 1 0.666666667 0.611111111\n"
            "leave-one-out 1-l2 3\n"
            "[{'path': '" + gallery("c/1.png") + "', 'label': 'c', 'reason': 'no other gallery image has its label'}]\n");
  EXPECT_EQ(fromJson(json,
                     "for q in sorted(d['per_query'], key=lambda q: q['path']):\n"
                     "    assert all(h['path'] != q['path'] for h in q['hits']), q\n"
                     "    print(q['path'].split('gallery/')[1], q['first_right_rank'], round(q['ap'], 6),\n"
                     "          [(h['path'].split('gallery/')[1], h['label']) for h in q['hits']])\n"),
            "a/1.png 2 0.5 [('d.png', None), ('a/2.png', 'a')]\n"
            "a/2.png 2 0.5 [('d.png', None), ('a/1.png', 'a')]\n"
            "b/1.png 3 0.333333 [('c/1.png', 'c'), ('a/2.png', 'a')]\n"
            "b/deeper/2.png 3 0.333333 [('c/1.png', 'c'), ('a/2.png', 'a')]\n"
            "e/1.png 1 1 [('e/2.png', 'e'), ('b/1.png', 'b')]\n"
            "e/2.png 1 1 [('e/1.png', 'e'), ('b/1.png', 'b')]\n");
  EXPECT_EQ(fromJson(json,
                     "for l in d['per_label']: print(l['label'], l['images'], l['queries'], l['recall_at_1'], l['ap'])\n"
                     "print(d['model']['bytes'] > 0, len(d['model']['sha256']))\n"),
            "a 2 2 0 0.5\nb 2 2 0 0.333333333\nc 1 0 None None\ne 2 2 1 1\nTrue 64\n");
}

// Both engines, with their threads and the gallery read ahead or not, give
// the hand-worked figures; ONNX Runtime's line is in the settings.
TEST_F(EvalProgram, EveryEngineAndThreadSettingGivesTheHandWorkedFigures) {
  struct Case {
    std::vector<std::string> args;
    std::string engineLine;  // empty: none printed
    std::string settings;    // engine and threads in the JSON settings
  };
  const Case cases[] = {
      {{"--engine", "opencv", "--prefetch", "0"}, "", "opencv 0"},
      {{"--engine", "onnxruntime", "--threads", "2", "--prefetch", "3", "--decode-threads", "2"},
       "Inference engine: onnxruntime 1.30.0, ", "onnxruntime 2"},
      {{"--engine", "onnxruntime", "--streams", "3", "--threads", "1"},
       "Inference engine: onnxruntime 1.30.0, 3 streams x 1 thread, ", "onnxruntime 1"},
      {{"--engine", "opencv", "--streams", "2", "--threads", "1", "--prefetch", "0"},
       "Inference engine: opencv 4.6.0, 2 streams x 1 thread, ", "opencv 1"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += " " + arg;
    SCOPED_TRACE(shown);
    const std::string json = dir.file("out.json");
    std::vector<std::string> args = {"--model", kMeanColour, "--gallery", gallery(), "--top-k", "2",
                                     "--json", json, "--baselines", "none"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = runEval(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "\nmodel               6   0.333   1.000   0.667   0.611")) << result.out;
    if (c.engineLine.empty()) {
      EXPECT_FALSE(contains(result.out, "Inference engine: ")) << result.out;
    } else {
      EXPECT_TRUE(contains(result.out, "\nbaselines:  none\n")) << result.out;
      EXPECT_TRUE(contains(result.out, c.engineLine)) << result.out;
    }
    if (contains(shown, "--threads 2")) {
      EXPECT_TRUE(contains(result.out, "\nthreads:    2\n")) << result.out;
    }
    EXPECT_EQ(fromJson(json,
                       "m = d['methods'][0]\n"
                       "print(m['recall_at_1'], m['recall_at_5'], m['recall_at_k'], m['map'])\n"
                       "print(d['settings']['engine'], d['settings']['threads'])\n"),
              "0.333333333 1 0.666666667 0.611111111\n" + c.settings + "\n");
  }
}

// Several networks on the same queries: each method's point figure lies in
// its bootstrap interval, a network compared with itself differs by exactly
// 0, and a second run gives the same intervals (the seed is fixed).
TEST_F(EvalProgram, SeveralNetworksAreComparedOnTheSameQueriesWithIntervals) {
  std::vector<std::string> outputs;
  for (int run = 0; run < 2; ++run) {
    const std::string json = dir.file("compare-" + std::to_string(run) + ".json");
    const ProcessResult result = runEval({"--model", kMeanColour, "--model", kMeanColour, "--model",
                                          kHalfColour + "@640x640", "--gallery", gallery(), "--json", json, "--quiet",
                                          "--report", dir.file("report")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "== model 3: " + kHalfColour + "@640x640 ==")) << result.out;
    EXPECT_TRUE(contains(result.out, "2000 resamples, seed 20270104")) << result.out;
    EXPECT_TRUE(fs::exists(dir.file("report/comparison.html")));
    EXPECT_EQ(fromJson(json,
                       "for m in d['methods']:\n"
                       "    for f, i in (('recall_at_1', 'recall_at_1_interval'), ('map', 'map_interval')):\n"
                       "        assert m[i][0] <= m[f] <= m[i][1], (m['name'], f)\n"
                       "print(len(d['methods']), d['methods'][0]['recall_at_1'], round(d['methods'][0]['map'], 9))\n"
                       "p = d['pairs'][0]\n"
                       "print(p['queries'], p['recall_at_1_difference'], p['recall_at_1_interval'],"
                       " p['map_difference'], p['map_interval'], p['recall_at_1_excludes_zero'], p['map_excludes_zero'])\n"
                       "print(len(d['pairs']), d['bootstrap'])"),
              "5 0.333333333 0.611111111\n"
              "6 0.0 [0.0, 0.0] 0.0 [0.0, 0.0] False False\n"
              "10 {'method': 'percentile', 'level': 0.95, 'resamples': 2000, 'seed': 20270104}\n");
    outputs.push_back(fromJson(json, "print(d['methods'], d['pairs'])"));
  }
  EXPECT_EQ(outputs[0], outputs[1]);
}

TEST_F(EvalProgram, BaselinesStandBesideTheModel) {
  const std::string json = dir.file("out.json");
  const ProcessResult result = runEval({"--model", kMeanColour, "--gallery", gallery(), "--json", json, "--quiet"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // Quiet: the settings stay, the progress (standard error is no terminal here) goes.
  EXPECT_TRUE(contains(result.out, "=== retrieval-eval ===")) << result.out;
  EXPECT_FALSE(contains(result.out, " images/s, ")) << result.out;
  EXPECT_FALSE(contains(result.err, " images/s, ")) << result.err;
  EXPECT_TRUE(contains(result.out, "\nhsv-hist            6 ")) << result.out;
  EXPECT_TRUE(contains(result.out, "\ntiny-image          6 ")) << result.out;
  EXPECT_EQ(fromJson(json, "print([m['name'] for m in d['methods']], d['settings']['baselines'])\n"
                           "print(sorted(set(q['method'] for q in d['per_query'])))\n"),
            "['model', 'hsv-hist', 'tiny-image'] ['hsv-hist', 'tiny-image']\n"
            "['hsv-hist', 'model', 'tiny-image']\n");
}

TEST_F(EvalProgram, SeparateQueriesSearchTheWholeGallery) {
  // q/a/x (205,0,0): a/1 at 5, d.png at 25, a/2 at 105: right ranks 1 and 3,
  // AP (1 + 2/3) / 2. q/z has no gallery image; q/top.png is no query.
  writeColour(dir.file("queries/a/x.png"), 205, 0, 0);
  writeColour(dir.file("queries/z/y.png"), 0, 0, 0);
  writeColour(dir.file("queries/top.png"), 9, 9, 9);
  const std::string json = dir.file("out.json");
  const ProcessResult result = runEval({"--model", kMeanColour, "--gallery", gallery(), "--queries",
                                        dir.file("queries"), "--json", json, "--baselines", "none"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "\nmodel               1   1.000   1.000   1.000   0.833")) << result.out;
  EXPECT_TRUE(contains(result.out, "left out: " + dir.file("queries/z/y.png") + " [z]: no gallery image has its label\n"))
      << result.out;
  EXPECT_EQ(fromJson(json, "q = d['per_query'][0]\n"
                           "print(d['settings']['mode'], q['first_right_rank'], round(q['ap'], 6), len(q['hits']))\n"
                           "print(q['hits'][0]['path'] == d['settings']['gallery'] + '/a/1.png', len(d['left_out']))\n"),
            "queries 1 0.833333 8\nTrue 1\n");
}

TEST_F(EvalProgram, QueriesThatAreGalleryImagesDoNotFindThemselves) {
  // The gallery as its own query set, however it is spelled: the same
  // figures as leave one out (no query finds its own file at similarity 1).
  fs::create_directory_symlink(gallery(), dir.file("linked"));
  const std::string spellings[] = {gallery(), "./gallery", "gallery//", dir.file("gallery/../gallery/."),
                                   dir.file("linked")};
  for (const std::string& queries : spellings) {
    const ProcessResult result = testsupport::runProcess(
        {RETRIEVAL_EVAL_EXE, "--model", kMeanColour, "--gallery", gallery(), "--queries", queries, "--top-k", "2",
         "--baselines", "none"},
        {}, dir.path().string());
    ASSERT_EQ(result.exitCode, 0) << queries << result.err;
    EXPECT_TRUE(contains(result.out, "\nmodel               6   0.333   1.000   0.667   0.611")) << queries << result.out;
    EXPECT_TRUE(contains(result.out, " [c]: no other gallery image has its label\n")) << queries << result.out;
  }
}

// Equal similarities rank by path (byte order), whatever order the file
// system lists the images in. Distances in units of 1/255:
//   query a/1 (200,0,0): a/2 (right) and b/1 (wrong) both at 100: a/2 first by path, rank 1, AP 1
//   query m/1 (0,200,0): m/2 (right) and c/1 (wrong) both at 100: c/1 first by path, rank 2, AP 1/2
//   query a/2 (100,0,0): b/1 at 0, then a/1 at 100 (no tie there)  rank 2, AP 1/2
//   query m/2 (0,100,0): c/1 at 0, then m/1 at 100                 rank 2, AP 1/2
//   b/1 and c/1 are alone in their labels: left out.
// So R@1 = 1/4, mAP = 5/8, and two queries had a tie at a right answer.
TEST(EvalTies, EqualSimilaritiesRankByPathWhateverTheListingOrder) {
  testsupport::TempDir dir;
  struct Picture {
    const char* name;
    int r, g, b;
  } const pictures[] = {{"a/1.png", 200, 0, 0}, {"a/2.png", 100, 0, 0}, {"b/1.png", 100, 0, 0},
                        {"m/1.png", 0, 200, 0}, {"m/2.png", 0, 100, 0}, {"c/1.png", 0, 100, 0}};
  std::vector<std::string> figures;
  for (const bool reversed : {false, true}) {
    const std::string gallery = dir.file(reversed ? "reversed" : "forward");
    // Written in opposite orders, so that the directories list them differently.
    for (std::size_t i = 0; i < std::size(pictures); ++i) {
      const Picture& p = pictures[reversed ? std::size(pictures) - 1 - i : i];
      writeColour(gallery + "/" + p.name, p.r, p.g, p.b);
    }
    const std::string json = gallery + ".json";
    const ProcessResult result = runEval({"--model", kMeanColour, "--gallery", gallery, "--top-k", "5", "--json", json,
                                          "--baselines", "none", "--prefetch", "0"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    figures.push_back(fromJson(json,
                               "m = d['methods'][0]\n"
                               "print(m['queries'], m['recall_at_1'], m['map'], m['queries_with_tie_at_right_answer'])\n"
                               "for q in sorted(d['per_query'], key=lambda q: q['path']):\n"
                               "    print(q['path'].split('/')[-2:], q['first_right_rank'],\n"
                               "          [h['path'].split('/')[-2] + '/' + h['path'].split('/')[-1] for h in q['hits']][:2])\n"));
  }
  EXPECT_EQ(figures[0],
            "4 0.25 0.625 2\n"
            "['a', '1.png'] 1 ['a/2.png', 'b/1.png']\n"
            "['a', '2.png'] 2 ['b/1.png', 'a/1.png']\n"
            "['m', '1.png'] 2 ['c/1.png', 'm/2.png']\n"
            "['m', '2.png'] 2 ['c/1.png', 'm/1.png']\n");
  EXPECT_EQ(figures[1], figures[0]);
}

TEST_F(EvalProgram, UnreadableGalleryImagesAreSkippedAndCounted) {
  { std::ofstream(gallery("a/broken.jpg")) << "not a picture"; }
  const std::string json = dir.file("out.json");
  const ProcessResult result =
      runEval({"--model", kMeanColour, "--gallery", gallery(), "--json", json, "--baselines", "none"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(contains(result.err, gallery("a/broken.jpg"))) << result.err;
  EXPECT_TRUE(contains(result.out, "skipped images: 1\n")) << result.out;
  EXPECT_TRUE(contains(result.out, "\nmodel               6   0.333")) << result.out;
  EXPECT_EQ(fromJson(json, "print(d['skipped'])\n"),
            "[{'path': '" + gallery("a/broken.jpg") + "', 'reason': 'Could not load image: " + gallery("a/broken.jpg") +
                "'}]\n");
}

// The report read back with Python's HTML parser. With --top-k 1 on the
// hand-made gallery (distances above): every link and picture names a file
// that exists; the pictures are framed by kind and captioned with rank,
// label (or "distractor") and similarity; a query whose first right image
// lies below its one hit shows it last with its rank; b/1 and b/2 both had
// c/1 first (similarities about 1 - 204/255 and 1 - 171/255); the
// per-label table goes by the model's AP, worst first (b 1/3, a 1/2, e 1,
// then c without a query); c/1 is left out and a/broken.jpg skipped. The
// precision-recall points are those the JSON's ranks give: right images at
// ranks 2, 2, 3, 3, 1, 1 of six queries, so at rank k recall is
// found / 6 and precision found / (6 k): (1/3, 1/3), (2/3, 1/3), (1, 1/3).
TEST_F(EvalProgram, ReportLinksEveryPictureAndShowsWhatWasFound) {
  { std::ofstream(gallery("a/broken.jpg")) << "not a picture"; }
  const std::string report = dir.file("report");
  const std::string json = dir.file("out.json");
  const ProcessResult result = runEval({"--model", kMeanColour, "--gallery", gallery(), "--top-k", "1", "--report",
                                        report, "--json", json, "--quiet"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The header links to what the figures mean, on the page itself.
  const std::string index = testsupport::readWholeFile(report + "/index.html");
  EXPECT_TRUE(contains(index, "<a href=\"#reading\">How to read these figures</a>")) << index;
  EXPECT_TRUE(contains(index, "<h2 id=\"reading\">")) << index;
  for (const char* term : {"<li>R@K: ", "<li>AP: ", "<li>EER threshold: ", "negative values are ordinary"}) {
    EXPECT_TRUE(contains(index, term)) << term;
  }

  const std::string parse = R"(
import html.parser, os, sys, urllib.parse
root = sys.argv[1]
class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.refs, self.figures, self.lists, self.rows = [], [], {}, []
        self.kind, self.caption, self.list, self.cells = None, None, None, None
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == 'a' and not a['href'].startswith('#'):
            self.refs.append(a['href'])
            if self.list is not None: self.lists[self.list].append(a['href'])
        if tag == 'img': self.refs.append(a['src'])
        if tag == 'figure': self.kind = a['class']
        if tag == 'figcaption': self.caption = ''
        if tag == 'ul': self.list = a['class']; self.lists[self.list] = []
        if tag == 'tr': self.cells = []
        if tag in ('td', 'th') and self.cells is not None: self.cells.append('')
    def handle_endtag(self, tag):
        if tag == 'figcaption': self.figures.append(self.kind + '|' + self.caption); self.caption = None
        if tag == 'ul': self.list = None
        if tag == 'tr': self.rows.append('|'.join(self.cells)); self.cells = None
    def handle_data(self, data):
        if self.caption is not None: self.caption += data
        if self.cells: self.cells[-1] += data
text = open(os.path.join(root, 'index.html')).read()
page = Page()
page.feed(text)
where = lambda ref: os.path.normpath(os.path.join(root, urllib.parse.unquote(ref)))
print('missing:', [r for r in page.refs if not os.path.isfile(where(r))])
print('script:', '<script' in text, 'network:', 'http:' in text or 'https:' in text)
for name, refs in sorted(page.lists.items()): print(name + ':', [where(r) for r in refs])
for f in page.figures: print('figure', f)
for r in page.rows: print('row', r)
)";
  const ProcessResult parsed = testsupport::runProcess({GENERATOR_PYTHON, "-c", parse, report});
  ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
  const std::string& page = parsed.out;
  EXPECT_TRUE(contains(page, "missing: []\n")) << page;
  EXPECT_TRUE(contains(page, "script: False network: False\n")) << page;
  EXPECT_TRUE(contains(page, "left-out: ['" + gallery("c/1.png") + "']\n")) << page;
  EXPECT_TRUE(contains(page, "skipped: ['" + gallery("a/broken.jpg") + "']\n")) << page;
  // Query b/1: its first hit c/1, its first right image b/2 at rank 3.
  EXPECT_TRUE(std::regex_search(
      page, std::regex("figure query\\|query: b\nfigure wrong\\|#1 c 0\\.20\\d\\d\nfigure right\\|#3 b 0\\.0\\d+ \\(first right\\)\n")))
      << page;
  // Query a/1: the distractor d.png first (about 1 - 20/255), then a/2 at rank 2.
  EXPECT_TRUE(std::regex_search(
      page, std::regex("figure query\\|query: a\nfigure distractor\\|#1 distractor 0\\.92\\d\\d\nfigure right\\|#2 a ")))
      << page;
  // Queries of label e find each other first: no extra picture.
  EXPECT_TRUE(contains(page, "figure query|query: e\nfigure right|#1 e 0.9611\nfigure query|")) << page;
  EXPECT_TRUE(std::regex_search(page, std::regex("row b\\|c\\|2\\|0\\.26\\d\\d\n"))) << page;
  const std::size_t b = page.find("row b|2|2|"), a = page.find("row a|2|2|"), e = page.find("row e|2|2|"),
                    c = page.find("row c|1|0|");
  ASSERT_NE(c, std::string::npos) << page;
  EXPECT_TRUE(b < a && a < e && e < c) << page;

  const std::string fromRanks = fromJson(json,
                                         "qs = [q for q in d['per_query'] if q['method'] == 'model']\n"
                                         "ranks = [r for q in qs for r in q['right_ranks']]\n"
                                         "for k in range(1, max(ranks) + 1):\n"
                                         "    found = sum(1 for r in ranks if r <= k)\n"
                                         "    print(k, round(found / len(ranks), 9), round(found / (k * len(qs)), 9))\n");
  EXPECT_EQ(fromRanks, "1 0.333333333 0.333333333\n2 0.666666667 0.333333333\n3 1.0 0.333333333\n");
  const ProcessResult curve = testsupport::runProcess(
      {GENERATOR_PYTHON, "-c",
       "import csv, sys\nfor r in csv.DictReader(open(sys.argv[1])):\n"
       "    print(r['rank'], round(float(r['recall']), 9), round(float(r['precision']), 9))\n",
       report + "/pr-model.csv"});
  EXPECT_EQ(curve.out, fromRanks);
  for (const char* plot : {"histogram-model.png", "pr-model.png", "pr-hsv-hist.png", "histogram-tiny-image.png"}) {
    EXPECT_EQ(cv::imread(report + "/" + plot).size(), cv::Size(800, 420)) << plot;
  }
}

// Every path and label the report shows comes from file names, which may
// hold any of & < > " ': each is escaped wherever it is written (text,
// captions, alt texts, links), so the page read back has only the report's
// own tags and attributes and gives each name back as it was.
TEST(EvalReport, PathsAndLabelsAreEscapedEverywhere) {
  testsupport::TempDir dir;
  const std::string root = dir.file("g&<em>\"x\"'y'");
  const std::string labelA = "R&D <b>\"one\"'1'";
  const std::string labelB = "&lt;plain&gt;";
  const std::string loneLabel = "<u>alone<";  // a label of one image: left out
  writeColour(root + "/" + labelA + "/1 <i>&\"'.png", 200, 0, 0);
  writeColour(root + "/" + labelA + "/2.png", 100, 0, 0);
  writeColour(root + "/" + labelB + "/a.png", 0, 200, 0);
  writeColour(root + "/" + labelB + "/b&amp;.png", 0, 60, 200);
  writeColour(root + "/" + loneLabel + "/c.png", 0, 0, 40);
  writeColour(root + "/d <s>&\".png", 180, 0, 0);
  const std::string broken = root + "/" + labelB + "/bad <q>&\".jpg";
  { std::ofstream(broken) << "not a picture"; }
  const std::string model = dir.file("it's.onnx");  // a quote alone
  fs::copy_file(kMeanColour, model);
  const std::string report = dir.file("report");
  const ProcessResult result =
      runEval({"--model", model, "--gallery", root, "--top-k", "1", "--report", report, "--quiet"});
  ASSERT_EQ(result.exitCode, 0) << result.err;

  const std::string parse = R"(
import html.parser, os, sys
class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags, self.attributes, self.texts = set(), set(), []
    def handle_starttag(self, tag, attrs):
        self.tags.add(tag)
        for name, value in attrs:
            self.attributes.add(name)
            self.texts.append(value or '')
    def handle_data(self, data):
        self.texts.append(data)
text = open(os.path.join(sys.argv[1], 'index.html'), encoding='utf-8').read()
page = Page()
page.feed(text)
page.close()
print('tags:', ' '.join(sorted(page.tags)))
print('attributes:', ' '.join(sorted(page.attributes)))
for name in sys.argv[2:]:
    print('raw' if name in text else 'escaped', sum(t.count(name) for t in page.texts) > 0, name)
)";
  const std::string fileA = root + "/" + labelA + "/1 <i>&\"'.png";
  const std::vector<std::string> names = {root, labelA, labelB, loneLabel, fileA, broken,
                                          root + "/" + loneLabel + "/c.png", "it's.onnx"};
  std::vector<std::string> args = {GENERATOR_PYTHON, "-c", parse, report};
  args.insert(args.end(), names.begin(), names.end());
  const ProcessResult parsed = testsupport::runProcess(args);
  ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
  const std::vector<std::string> lines = testsupport::splitLines(parsed.out);
  ASSERT_EQ(lines.size(), 2 + names.size()) << parsed.out;
  EXPECT_EQ(lines[0], "tags: a body br div figcaption figure h1 h2 h3 head html img li meta p section style table td th "
                      "title tr ul");
  EXPECT_EQ(lines[1], "attributes: alt charset class height href id src width");
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(lines[2 + i], "escaped True " + names[i]) << "shown as it is and read back: " << names[i];
  }
}

TEST_F(EvalProgram, KeptDatabaseIsReusedAndRefusedForAnotherModel) {
  const std::string db = dir.file("kept.db");
  const std::vector<std::string> common = {"--gallery", gallery(), "--db", db, "--keep-db", "--baselines", "none"};
  auto withModel = [&](const std::string& model) {
    std::vector<std::string> args = {"--model", model};
    args.insert(args.end(), common.begin(), common.end());
    return args;
  };
  const ProcessResult first = runEval(withModel(kMeanColour));
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_TRUE(fs::exists(db));
  const ProcessResult second = runEval(withModel(kMeanColour));
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(contains(second.out, "vectors reused from the kept database: 8\n")) << second.out;
  EXPECT_TRUE(contains(second.out, "\nmodel               6   0.333   1.000   1.000   0.611")) << second.out;
  // The other engine's vectors agree to within its rounding: the same model's, reused.
  std::vector<std::string> onnxRuntime = withModel(kMeanColour);
  onnxRuntime.insert(onnxRuntime.end(), {"--engine", "onnxruntime"});
  const ProcessResult otherEngine = runEval(onnxRuntime);
  ASSERT_EQ(otherEngine.exitCode, 0) << otherEngine.err;
  EXPECT_TRUE(contains(otherEngine.out, "vectors reused from the kept database: 8\n")) << otherEngine.out;
  EXPECT_TRUE(contains(otherEngine.out, "\nmodel               6   0.333   1.000   1.000   0.611")) << otherEngine.out;

  const ProcessResult halved = runEval(withModel(kHalfColour));
  EXPECT_EQ(halved.exitCode, 255);
  EXPECT_TRUE(contains(halved.err, "retrieval-eval: " + db +
                                       " holds vectors another model made (drop --keep-db, or use another --db): "))
      << halved.err;
  EXPECT_TRUE(contains(halved.err, "the database records sha256 " + sha256Hex(kMeanColour) + ", " +
                                       std::to_string(fs::file_size(kMeanColour)) + " bytes, this model is " +
                                       kHalfColour + " sha256 " + sha256Hex(kHalfColour) + ", " +
                                       std::to_string(fs::file_size(kHalfColour)) + " bytes\n"))
      << "a database indexed here records its model: " << halved.err;

  const ProcessResult other = runEval(withModel(kPooled));
  EXPECT_EQ(other.exitCode, 255);
  EXPECT_TRUE(contains(other.err, "retrieval-eval: " + db + " holds vectors of another length than the model gives: 3 / 19200\n"))
      << other.err;

  // Without --keep-db the database is made anew and nothing is reused.
  const ProcessResult fresh =
      runEval({"--model", kMeanColour, "--gallery", gallery(), "--db", db, "--baselines", "none"});
  ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
  EXPECT_FALSE(contains(fresh.out, "reused")) << fresh.out;
}

TEST_F(EvalProgram, AKeptDatabaseFeedsTheNetworkAsItWasMade) {
  const std::string db = dir.file("kept.db");
  const std::string dynamic = std::string(MODELS_DIR) + "/dynamic_input.onnx";
  const std::vector<std::string> common = {"--model", dynamic, "--gallery", gallery(), "--db", db, "--keep-db",
                                           "--baselines", "none"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = common;
    args.insert(args.end(), more.begin(), more.end());
    return runEval(args);
  };
  const ProcessResult first = with({"--input-size", "32x32", "--mean", "10,20,30", "--std", "50,60,70"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_TRUE(contains(first.out, "Network input: 32x32 (option), stretch, RGB (default), mean 10,20,30, "
                                  "std 50,60,70 (option)\n"))
      << first.out;
  // Without options the recorded contract is used: every vector is reused.
  const ProcessResult second = with({});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(contains(second.out, "Network input: 32x32, stretch, RGB, mean 10,20,30, std 50,60,70 (database)\n"))
      << second.out;
  EXPECT_TRUE(contains(second.out, "vectors reused from the kept database: 8\n")) << second.out;
  const ProcessResult refused = with({"--std", "1,1,1"});
  EXPECT_EQ(refused.exitCode, 255);
  EXPECT_TRUE(contains(refused.err, "retrieval-eval: " + db + " holds vectors made with other preprocessing "
                                    "(drop --keep-db, or use another --db): the database records 1x3x32x32, stretch, "
                                    "RGB, mean 10,20,30, std 50,60,70, this run feeds 1x3x32x32, stretch, RGB, mean "
                                    "10,20,30, std 1,1,1; to match it: --std 50,60,70, or leave those options out\n"))
      << refused.err;
}

// The database's index measured against exact search over the same rows:
// built when asked for and saved, loaded by a later run (auto follows the
// file), rebuilt with its line once the database has a row more, and left
// alone without --keep-db. At a breadth above the row count the index finds
// every exact hit.
TEST_F(EvalProgram, KeptDatabasesIndexIsMeasuredAgainstExactSearch) {
  const std::string db = dir.file("kept.db");
  const std::string index = db + ".hnsw";
  const std::string json = dir.file("out.json");
  auto run = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"--model", kMeanColour, "--gallery", gallery(), "--db", db, "--top-k", "3",
                                     "--baselines", "none", "--json", json};
    args.insert(args.end(), more.begin(), more.end());
    return runEval(args);
  };
  const std::string indexJson =
      "i = d['index']\nprint(i and (i['kind'], i['rows'], i['ef'], i['m'], i['top_k'], i['queries'], i['recall_at_k']))\n";

  const ProcessResult built = run({"--keep-db", "--index", "hnsw", "--ef", "200"});
  ASSERT_EQ(built.exitCode, 0) << built.err;
  EXPECT_TRUE(contains(built.out, "Index kept.db.hnsw does not exist; building it from 8 rows (m 16)\n")) << built.out;
  EXPECT_TRUE(contains(built.out, "\nindex: " + index +
                                      " (8 rows, ef 200, m 16): recall@3 against exact search 1.000 over 6 queries\n"))
      << built.out;
  EXPECT_EQ(fromJson(json, indexJson), "('hnsw', 8, 200, 16, 3, 6, 1)\n");
  ASSERT_TRUE(fs::exists(index));

  const ProcessResult loaded = run({"--keep-db"});
  ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
  EXPECT_TRUE(contains(loaded.out, "Index kept.db.hnsw loaded (8 rows, m 16)\n")) << loaded.out;
  EXPECT_TRUE(contains(loaded.out, "\nindex: " + index + " (8 rows, ef 64, m 16): recall@3 against exact search 1.000"))
      << loaded.out;

  writeColour(gallery("e/3.png"), 245, 250, 0);
  const ProcessResult stale = run({"--keep-db", "--ef", "100"});
  ASSERT_EQ(stale.exitCode, 0) << stale.err;
  EXPECT_TRUE(contains(stale.out, "Index kept.db.hnsw holds 8 rows, the database 9; building it from 9 rows (m 16)\n"))
      << stale.out;
  EXPECT_TRUE(contains(stale.out, "\nindex: " + index + " (9 rows, ef 100, m 16): recall@3 against exact search 1.000 "
                                                         "over 7 queries\n"))
      << stale.out;
  EXPECT_EQ(fromJson(json, indexJson), "('hnsw', 9, 100, 16, 3, 7, 1)\n");

  // None asked for, or a database made anew: no index is measured.
  for (const std::vector<std::string>& more : {std::vector<std::string>{"--keep-db", "--index", "none"},
                                               std::vector<std::string>{}}) {
    const ProcessResult without = run(more);
    ASSERT_EQ(without.exitCode, 0) << without.err;
    EXPECT_FALSE(contains(without.out, "index: ")) << without.out;
    EXPECT_FALSE(contains(without.out, "Index ")) << without.out;
    EXPECT_EQ(fromJson(json, indexJson), "None\n");
  }
}

// A kept database the user may not write, whose photos changed since it was
// stored: the run stops before it measures anything, naming the database and
// what it would have to write, and the file is left as it was.
TEST_F(EvalProgram, AReadOnlyKeptDatabaseThatWouldNeedWritingStopsTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  const std::string shelf = dir.file("shelf");
  fs::create_directories(shelf);
  const std::string db = shelf + "/kept.db";
  const std::vector<std::string> args = {"--model", kMeanColour, "--gallery", gallery(), "--db", db,
                                         "--keep-db", "--baselines", "none"};
  ASSERT_EQ(runEval(args).exitCode, 0);
  writeColour(gallery("d.png"), 255, 255, 255);
  fs::last_write_time(gallery("d.png"), fs::last_write_time(gallery("d.png")) + std::chrono::seconds(5));
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string before = testsupport::readWholeFile(db);
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                   RETRIEVAL_EVAL_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult result = testsupport::runProcess(argv);
  EXPECT_EQ(result.exitCode, 255) << result.out;
  EXPECT_TRUE(contains(result.err, "cannot use the database " + db +
                                       ": it is opened read-only, and the vectors of 1 gallery images new or changed "
                                       "since it was stored would be written (first: " + gallery("d.png") + ")"))
      << result.err;
  EXPECT_FALSE(contains(result.out, "\nmodel ")) << "nothing measured\n" << result.out;
  EXPECT_EQ(testsupport::readWholeFile(db), before);
}

// A kept row whose file changed since is extracted again, and one whose file
// can no longer be read is skipped: neither is measured with its old vector.
// d.png turns white (far from every image: a/1 and a/2 now find each other
// first) and c/1 is no image any more (b/1 and b/2 then find their label
// second): R@1 4/6, mAP (1 + 1 + 1/2 + 1/2 + 1 + 1) / 6 = 5/6.
TEST_F(EvalProgram, KeptDatabaseRechecksEachImagesFile) {
  const std::string db = dir.file("kept.db");
  const std::vector<std::string> args = {"--model", kMeanColour, "--gallery", gallery(), "--db",       db,
                                         "--keep-db", "--baselines", "none",  "--json",  dir.file("out.json")};
  ASSERT_EQ(runEval(args).exitCode, 0);
  writeColour(gallery("d.png"), 255, 255, 255);
  { std::ofstream(gallery("c/1.png"), std::ios::trunc) << "no picture any more"; }
  for (const char* changed : {"d.png", "c/1.png"}) {
    fs::last_write_time(gallery(changed), fs::last_write_time(gallery(changed)) + std::chrono::seconds(5));
  }

  const ProcessResult result = runEval(args);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "\nmodel               6   0.667   1.000   1.000   0.833")) << result.out;
  EXPECT_EQ(fromJson(dir.file("out.json"),
                     "s = d['settings']\n"
                     "print(s['vectors_reused'], s['vectors_outdated'], [k['path'].split('gallery/')[1] for k in d['skipped']])\n"),
            "6 2 ['c/1.png']\n");
  // The row of d.png now holds its new vector: a third run reuses it.
  const ProcessResult third = runEval(args);
  EXPECT_TRUE(contains(third.out, "\nmodel               6   0.667   1.000   1.000   0.833")) << third.out;
  EXPECT_EQ(fromJson(dir.file("out.json"), "print(d['settings']['vectors_reused'], d['settings']['vectors_outdated'])\n"),
            "7 1\n");
}

TEST_F(EvalProgram, LongVectorsAreRankedByTheCosineOfThePlainTable) {
  const std::string json = dir.file("out.json");
  const ProcessResult result =
      runEval({"--model", kPooled, "--gallery", gallery(), "--json", json, "--baselines", "none", "--quiet"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(contains(result.out, "similarity: cosine, vectors of 19200 floats\n")) << result.out;
  EXPECT_EQ(fromJson(json, "print(d['settings']['similarity'], d['settings']['vector_length'], d['methods'][0]['queries'])\n"),
            "cosine 19200 6\n");
}

TEST(EvalProgramInput, EveryBadInputIsNamedAndExitsMinusOne) {
  testsupport::TempDir dir;
  writeColour(dir.file("flat/1.png"), 1, 2, 3);        // no label: top level only
  fs::rename(dir.file("flat/1.png"), dir.file("flat.png"));
  fs::create_directories(dir.file("unlabelled"));
  writeColour(dir.file("unlabelled/x.png"), 1, 2, 3);
  writeColour(dir.file("single/a/1.png"), 1, 2, 3);    // every label alone
  writeColour(dir.file("single/b/1.png"), 9, 2, 3);
  writeColour(dir.file("ok/a/1.png"), 1, 2, 3);
  writeColour(dir.file("ok/a/2.png"), 2, 2, 3);
  { std::ofstream(dir.file("not-a-model.onnx")) << "text"; }
  { std::ofstream(dir.file("file")) << "a file where a directory should be"; }

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string firstErrorLine;  // the start of the first line on standard error
  };
  const Case cases[] = {
      {"missing model", {"--model", dir.file("absent.onnx"), "--gallery", dir.file("ok")},
       "retrieval-eval: model file not found: " + dir.file("absent.onnx")},
      {"model that is no network", {"--model", dir.file("not-a-model.onnx"), "--gallery", dir.file("ok")},
       "retrieval-eval: cannot load the model " + dir.file("not-a-model.onnx") + ": "},
      {"missing gallery", {"--model", kMeanColour, "--gallery", dir.file("absent")},
       "retrieval-eval: gallery directory not found: " + dir.file("absent")},
      {"gallery without labels", {"--model", kMeanColour, "--gallery", dir.file("unlabelled")},
       "retrieval-eval: no labelled image in the gallery " + dir.file("unlabelled") +
           " (put each product's photos in a folder of its own below it)"},
      {"no query with a right answer", {"--model", kMeanColour, "--gallery", dir.file("single")},
       "retrieval-eval: no query has a right answer in the gallery " + dir.file("single")},
      {"missing queries", {"--model", kMeanColour, "--gallery", dir.file("ok"), "--queries", dir.file("absent")},
       "retrieval-eval: queries directory not found: " + dir.file("absent")},
      {"--top-k 0", {"--model", kMeanColour, "--gallery", dir.file("ok"), "--top-k", "0"},
       "--top-k must be between 1 and 4096"},
      {"unwritable report directory",
       {"--model", kMeanColour, "--gallery", dir.file("ok"), "--report", dir.file("file/report")},
       "retrieval-eval: cannot make the report directory " + dir.file("file/report")},
      {"unwritable JSON file",
       {"--model", kMeanColour, "--gallery", dir.file("ok"), "--json", dir.file("file/out.json")},
       "retrieval-eval: cannot write " + dir.file("file/out.json")},
      {"unknown baseline", {"--model", kMeanColour, "--gallery", dir.file("ok"), "--baselines", "hsv-hist,sift"},
       "--baselines names an unknown baseline \"sift\" (choose from hsv-hist, tiny-image, none)"},
      {"--keep-db without --db", {"--model", kMeanColour, "--gallery", dir.file("ok"), "--keep-db"},
       "--keep-db requires --db"},
      {"no model option", {"--gallery", dir.file("ok")}, "--model is required"},
      {"model that cannot take the input",
       {"--model", std::string(MODELS_DIR) + "/fixed_224.onnx", "--gallery", dir.file("ok"), "--input-size", "640x640"},
       "retrieval-eval: The model " + std::string(MODELS_DIR) +
           "/fixed_224.onnx does not fit the bench's input (one 1x3x640x640 float blob): its input is images "
           "1x3x224x224"},
      {"database at a text file", {"--model", kMeanColour, "--gallery", dir.file("ok"), "--db", dir.file("file")},
       "retrieval-eval: not an SQLite database, left as it is: " + dir.file("file")},
      {"database at a gallery image",
       {"--model", kMeanColour, "--gallery", dir.file("ok"), "--db", dir.file("ok/a/2.png")},
       "retrieval-eval: not an SQLite database, left as it is: " + dir.file("ok/a/2.png")},
  };
  for (const Case& c : cases) {
    const ProcessResult result = runEval(c.args);
    EXPECT_EQ(result.exitCode, 255) << c.what << "\n" << result.err;
    const std::vector<std::string> lines = testsupport::splitLines(result.err);
    ASSERT_FALSE(lines.empty()) << c.what;
    // OpenCV's own warnings may come first; the program's line is the first of the others.
    std::string first;
    for (const std::string& line : lines) {
      if (line.rfind("[ WARN", 0) != 0 && line.rfind("[ERROR", 0) != 0) {
        first = line;
        break;
      }
    }
    EXPECT_EQ(first.substr(0, c.firstErrorLine.size()), c.firstErrorLine) << c.what << "\n" << result.err;
  }
  EXPECT_EQ(testsupport::readWholeFile(dir.file("file")), "a file where a directory should be");
  EXPECT_FALSE(cv::imread(dir.file("ok/a/2.png")).empty()) << "the gallery image is left as it was";
}

TEST(EvalProgramInput, HelpAndVersionExitZero) {
  const ProcessResult help = runEval({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* option : {"--model", "--gallery", "--queries", "--top-k", "--db", "--keep-db", "--baselines",
                             "--json", "--report", "--engine", "--threads", "--prefetch", "--decode-threads",
                             "--quiet"}) {
    EXPECT_TRUE(contains(help.out, option)) << option;
  }
  const ProcessResult version = runEval({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("retrieval-eval ", 0), 0u) << version.out;
}

}  // namespace

namespace {

// Outputs never land on an input, inside the gallery, or through a link:
// each refused before any work, the file under attack left byte for byte.
TEST_F(EvalProgram, OutputsThatWouldHarmAnInputAreRefusedBeforeTheRun) {
  const std::string model = dir.file("model.onnx");
  fs::copy_file(kMeanColour, model);
  const std::string outside = dir.file("outside.html");
  { std::ofstream(outside) << "someone else's page\n"; }
  fs::create_directories(dir.file("report"));
  fs::create_symlink(outside, dir.file("report/index.html"));
  fs::create_directories(dir.file("mine"));
  { std::ofstream(dir.file("mine/index.html")) << "<html>the user's own page</html>\n"; }
  fs::create_directories(dir.file("holder"));
  fs::rename(gallery(), dir.file("holder/gallery"));
  const std::string held = dir.file("holder/gallery");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;       // the whole line on standard error
    std::string untouched;   // a file that must keep its bytes
  } cases[] = {
      {"--json naming the model", {"--json", model},
       "retrieval-eval: an output may not be one of the inputs: " + model, model},
      {"--json naming a gallery image", {"--json", held + "/a/1.png"},
       "retrieval-eval: an output may not lie inside the input folder " + held + ": " + held + "/a/1.png",
       held + "/a/1.png"},
      {"--report inside the gallery", {"--report", held + "/report"},
       "retrieval-eval: an output may not lie inside the input folder " + held + ": " + held + "/report", model},
      {"--report holding the gallery", {"--report", dir.file("holder")},
       "retrieval-eval: an output folder may not hold the input folder " + held + ": " + dir.file("holder"), model},
      {"--report with index.html a link to a file outside", {"--report", dir.file("report")},
       "retrieval-eval: an output at a symbolic link is not written through: " + dir.file("report/index.html"),
       outside},
      {"--report where the user keeps an index.html of their own", {"--report", dir.file("mine")},
       "retrieval-eval: the report folder holds an index.html this program did not write, which it does not "
       "replace: " + dir.file("mine/index.html"),
       dir.file("mine/index.html")},
      {"--json at a link", {"--json", dir.file("report/index.html")},
       "retrieval-eval: an output at a symbolic link is not written through: " + dir.file("report/index.html"),
       outside},
  };
  for (const Case& c : cases) {
    const std::string before = testsupport::readWholeFile(c.untouched);
    std::vector<std::string> args = {"--model", model, "--gallery", held, "--baselines", "none"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = runEval(args);
    EXPECT_EQ(result.exitCode, 255) << c.name;
    EXPECT_EQ(testsupport::withoutOpenCvLog(result.err), std::vector<std::string>{c.error}) << c.name;
    EXPECT_EQ(result.out, "") << c.name << ": refused before any work";
    EXPECT_EQ(testsupport::readWholeFile(c.untouched), before) << c.name;
  }
  EXPECT_FALSE(fs::exists(held + "/report")) << "no folder made inside the gallery";
  EXPECT_TRUE(fs::is_symlink(dir.file("report/index.html")));

  // The report and the JSON are written as new files, beside the link-free names.
  fs::remove(dir.file("report/index.html"));
  const ProcessResult written = runEval({"--model", model, "--gallery", held, "--baselines", "none", "--report",
                                         dir.file("report"), "--json", dir.file("out.json")});
  ASSERT_EQ(written.exitCode, 0) << written.err;
  EXPECT_TRUE(fs::is_regular_file(dir.file("report/index.html")));
  EXPECT_EQ(fs::status(dir.file("out.json")).permissions() & fs::perms::others_read, fs::perms::others_read);
  // The program's own earlier report is replaced.
  const ProcessResult again =
      runEval({"--model", model, "--gallery", held, "--baselines", "none", "--report", dir.file("report")});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << "a temporary file left: " << entry.path();
  }

  // The pictures' folder is not written through a link either.
  fs::create_directories(dir.file("elsewhere"));
  fs::create_directories(dir.file("linked"));
  fs::create_directory_symlink(dir.file("elsewhere"), dir.file("linked/thumbs"));
  const ProcessResult linked =
      runEval({"--model", model, "--gallery", held, "--baselines", "none", "--report", dir.file("linked")});
  EXPECT_EQ(linked.exitCode, 255);
  EXPECT_EQ(testsupport::withoutOpenCvLog(linked.err),
            std::vector<std::string>{"retrieval-eval: an output at a symbolic link is not written through: " +
                                     dir.file("linked/thumbs")});
  EXPECT_TRUE(fs::is_empty(dir.file("elsewhere")));
}

// The report replaces only files the program wrote into its folder: a
// file of the user's under one of the report's names stops the run before
// any work, left byte for byte, also one added beside an earlier report;
// the program's own files are replaced, those of a folder written before
// the folder kept its record of them included.
TEST_F(EvalProgram, TheReportReplacesOnlyTheFilesTheProgramWrote) {
  const std::vector<std::string> run = {"--model", kMeanColour, "--gallery", gallery(), "--baselines", "none",
                                        "--report"};
  auto refusedFor = [&](const std::string& report, const std::string& theirs) {
    const std::string bytes = "the user's own file\n";
    { std::ofstream(theirs) << bytes; }
    std::vector<std::string> args = run;
    args.push_back(report);
    const ProcessResult result = runEval(args);
    EXPECT_EQ(result.exitCode, 255) << theirs;
    EXPECT_EQ(testsupport::withoutOpenCvLog(result.err),
              std::vector<std::string>{"retrieval-eval: the report folder holds a file this program did not write, "
                                       "which it does not replace: " + theirs})
        << theirs;
    EXPECT_EQ(result.out, "") << theirs << ": refused before any work";
    EXPECT_EQ(testsupport::readWholeFile(theirs), bytes) << theirs;
  };
  int n = 0;
  for (const char* name : {"thumbs/00001.png", "histogram-model.png", "pr-model.png", "pr-model.csv",
                           "comparison.html"}) {
    const std::string report = dir.file("theirs" + std::to_string(n++));
    fs::create_directories(report + "/thumbs");
    refusedFor(report, report + "/" + name);
  }

  const std::string report = dir.file("report");
  std::vector<std::string> args = run;
  args.push_back(report);
  ProcessResult written = runEval(args);
  ASSERT_EQ(written.exitCode, 0) << written.err;
  ASSERT_TRUE(fs::is_regular_file(report + "/thumbs/00001.png"));
  written = runEval(args);
  EXPECT_EQ(written.exitCode, 0) << "the program's own report is replaced: " << written.err;
  refusedFor(report, report + "/pr-notes.csv");
  refusedFor(report, report + "/thumbs/00999.png");
  fs::remove(report + "/pr-notes.csv");
  fs::remove(report + "/thumbs/00999.png");

  // A folder an earlier version wrote: its own index.html, no record.
  fs::remove(report + "/.report-files");
  written = runEval(args);
  EXPECT_EQ(written.exitCode, 0) << written.err;
  written = runEval(args);
  EXPECT_EQ(written.exitCode, 0) << "the earlier version's files are the program's: " << written.err;
}

// A database the user names stays after the run, says so, and carries the
// model's threshold (not a baseline's); the temporary one goes, as its line
// says.
TEST_F(EvalProgram, ANamedDatabaseIsKeptWithTheModelsThresholdAndTheTemporaryOneGoes) {
  const std::string db = dir.file("eval.db");
  const std::string json = dir.file("eval.json");
  const ProcessResult named = runEval({"--model", kMeanColour, "--gallery", gallery(), "--db", db, "--json", json});
  ASSERT_EQ(named.exitCode, 0) << named.err;
  EXPECT_TRUE(contains(named.out, "database:   " + db + " (rebuilt, kept)\n")) << named.out;
  ASSERT_TRUE(fs::is_regular_file(db)) << "the line says kept";
  const std::string thresholds = fromJson(json,
                                          "print(' '.join('%.4f' % m['eer_threshold'] for m in d['methods']))");
  const std::string recorded = testsupport::runProcess(
      {GENERATOR_PYTHON, "-c",
       "import sqlite3, sys\n"
       "v = sqlite3.connect(sys.argv[1]).execute(\"SELECT value FROM database_info WHERE key = "
       "'same_product_threshold'\").fetchone()[0]\n"
       "print('%.4f' % float(v))",
       db}).out;
  // The model first, then hsv-hist and tiny-image, each with a threshold of its own.
  ASSERT_EQ(std::count(thresholds.begin(), thresholds.end(), ' '), 2) << thresholds;
  EXPECT_EQ(recorded, thresholds.substr(0, thresholds.find(' ')) + "\n") << "all: " << thresholds;
  EXPECT_NE(thresholds.substr(0, thresholds.find(' ')), thresholds.substr(thresholds.rfind(' ') + 1, 6))
      << "the gallery does not tell the model from the last baseline";

  fs::create_directories(dir.file("tmp"));
  const ProcessResult temporary = testsupport::runProcess(
      {"/usr/bin/env", "TMPDIR=" + dir.file("tmp"), RETRIEVAL_EVAL_EXE, "--model", kMeanColour, "--gallery", gallery(),
       "--baselines", "none"});
  ASSERT_EQ(temporary.exitCode, 0) << temporary.err;
  EXPECT_TRUE(contains(temporary.out, " (removed at the end)\n")) << temporary.out;
  EXPECT_TRUE(fs::is_empty(dir.file("tmp"))) << "the temporary database stayed";
}

}  // namespace
