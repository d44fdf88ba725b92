#include "features/detection_decoding.h"

#include <opencv2/dnn.hpp>

#include <algorithm>

namespace features {
namespace {

// A table of candidate rows inside one output matrix.
struct CandidateTable {
  const float* rows = nullptr;
  int rowCount = 0;
  int rowLength = 0;
};

// N x C is read as N rows of C values, and so is 1 x N x C: OpenCV reports
// rows and cols as -1 for a matrix of three dimensions, so those are taken
// from its sizes. Any other shape holds no candidate.
CandidateTable candidateTable(const cv::Mat& output) {
  if (output.dims == 2) return {output.ptr<float>(), output.rows, output.cols};
  if (output.dims == 3 && output.size[0] == 1) return {output.ptr<float>(), output.size[1], output.size[2]};
  return {};
}

struct Candidates {
  std::vector<int> classIds;
  std::vector<float> confidences;
  std::vector<cv::Rect> boxes;
};

// Row layout: centre x, centre y, width, height, objectness, class scores.
void collectCandidates(const CandidateTable& table, float xFactor, float yFactor, float scoreThreshold,
                       Candidates& found) {
  const int classCount = table.rowLength - 5;
  if (classCount <= 0) return;  // no class score to choose from
  const float* row = table.rows;
  for (int r = 0; r < table.rowCount; ++r, row += table.rowLength) {
    const float objectness = row[4];
    if (!(objectness >= scoreThreshold)) continue;
    const float* probs = row + 5;
    int maxClassId = 0;
    float bestScore = probs[0];
    for (int k = 1; k < classCount; ++k) {
      if (probs[k] > bestScore) {
        bestScore = probs[k];
        maxClassId = k;
      }
    }
    if (!(bestScore > scoreThreshold)) continue;

    const float centreX = row[0], centreY = row[1], w = row[2], h = row[3];
    const int left = static_cast<int>((static_cast<double>(centreX) - 0.5 * w) * xFactor);
    const int top = static_cast<int>((static_cast<double>(centreY) - 0.5 * h) * yFactor);
    const int width = static_cast<int>(w * xFactor);
    const int height = static_cast<int>(h * yFactor);
    found.confidences.push_back(objectness * bestScore);
    found.classIds.push_back(maxClassId);
    found.boxes.emplace_back(left, top, width, height);
  }
}

// Clips in this order, each step using the values already clipped.
cv::Rect clipToImage(cv::Rect box, cv::Size imageSize) {
  box.x = std::max(0, std::min(box.x, imageSize.width - 1));
  box.y = std::max(0, std::min(box.y, imageSize.height - 1));
  box.width = std::max(0, std::min(box.width, imageSize.width - box.x));
  box.height = std::max(0, std::min(box.height, imageSize.height - box.y));
  return box;
}

}  // namespace

std::vector<std::vector<float>> decodeDetections(const std::vector<cv::Mat>& outputs, cv::Size imageSize,
                                                 cv::Size inputSize, const DetectionThresholds& thresholds) {
  const float xFactor = static_cast<float>(imageSize.width) / static_cast<float>(inputSize.width);
  const float yFactor = static_cast<float>(imageSize.height) / static_cast<float>(inputSize.height);
  Candidates found;
  for (const cv::Mat& output : outputs) collectCandidates(candidateTable(output), xFactor, yFactor, thresholds.score, found);

  std::vector<int> nms_result;
  cv::dnn::NMSBoxes(found.boxes, found.confidences, thresholds.score, thresholds.overlap, nms_result, 1.0f, 0);

  const float columns = static_cast<float>(imageSize.width);
  const float rows = static_cast<float>(imageSize.height);
  std::vector<std::vector<float>> roiFeatures;
  roiFeatures.reserve(nms_result.size());
  for (int idx : nms_result) {
    const cv::Rect box = clipToImage(found.boxes[idx], imageSize);
    roiFeatures.push_back({static_cast<float>(box.x) / columns, static_cast<float>(box.y) / rows,
                           static_cast<float>(box.width) / columns, static_cast<float>(box.height) / rows,
                           found.confidences[idx], static_cast<float>(found.classIds[idx])});
  }
  return roiFeatures;
}

}  // namespace features
