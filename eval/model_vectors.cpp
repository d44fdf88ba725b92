#include "eval/model_vectors.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "common/interruption.h"
#include "common/messages.h"
#include "common/text.h"
#include "features/extraction_steps.h"
#include "features/feature_extractor.h"
#include "features/run_network.h"
#include "indexing/file_facts.h"
#include "indexing/gallery_indexer.h"
#include "indexing/model_fingerprint.h"
#include "store/vec_manager.h"

namespace eval {

void reportSkipped(Evaluation& evaluation, const std::string& path, const std::string& reason) {
  evaluation.skipped.push_back({path, text::foldLines(reason)});
}

store::VectorTable tableOf(const std::vector<FeatureVector>& vectors) {
  store::VectorTable table(vectors.empty() ? 0 : static_cast<int>(vectors.front().size()));
  for (const FeatureVector& vector : vectors) table.add(vector);
  return table;
}

namespace {

std::runtime_error failure(const std::string& what) { return std::runtime_error(what); }

// One model's vectors of one image agree to within the rounding of the
// engine that made them. OpenCV and ONNX Runtime differ by up to 0.3% of
// the vector's length (OpenCV averages a whole 640x640 plane in single
// precision: 0.782 for a plain 200/255 picture, where ONNX Runtime gives
// 0.784), so a database made with either engine is reused by the other;
// another model's vectors differ far more.
bool sameVector(const FeatureVector& a, const FeatureVector& b) {
  if (a.size() != b.size()) return false;
  double difference = 0;
  double length = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
    length += static_cast<double>(a[i]) * a[i];
  }
  return std::sqrt(difference) <= 1e-2 * std::sqrt(length) + 1e-6;
}

// Vectors of a kept database for the images the scan found, in id order.
// Its model record was checked when it opened; the first vector is extracted
// again and compared, so that an older database (without a record) made by
// another model is refused rather than measured.
std::vector<std::string> reuseStoredVectors(store::VecManager& store, features::FeatureExtractor& extractor,
                                            const std::vector<gallery::LabelledImage>& scanned, Evaluation& evaluation,
                                            std::vector<FeatureVector>& vectors,
                                            std::map<std::string, long long>& outdated) {
  std::unordered_map<std::string, const gallery::LabelledImage*> byPath;
  for (const gallery::LabelledImage& image : scanned) byPath[image.path] = &image;
  const std::optional<std::vector<store::StoredFile>> files = store.readStoredFiles();
  if (!files) throw failure(msg::kEvalCannotOpenDb + evaluation.databasePath);
  std::map<long long, std::optional<store::FileFacts>> factsById;
  for (const store::StoredFile& file : *files) factsById[file.id] = file.facts;
  std::set<std::string> stored;
  for (store::StoredRow& row : store.readAllRows()) {
    const auto found = byPath.find(row.imagePath);
    if (found == byPath.end() || stored.count(row.imagePath) != 0) continue;
    // A file changed (or closed) since its row was written is extracted
    // again under the row's id; its old vector is never measured.
    if (!indexing::fileUnchanged(row.imagePath, factsById[row.id])) {
      outdated.emplace(row.imagePath, row.id);
      continue;
    }
    stored.insert(row.imagePath);
    evaluation.gallery.push_back(*found->second);
    vectors.push_back(std::move(row.features));
  }
  // The image compared: the first one reused, or else the first one found
  // (the table's vectors must still have the model's length).
  const std::string& probe = vectors.empty() ? scanned.front().path : evaluation.gallery.front().path;
  features::ExtractionTimes times;
  const FeatureVector fresh = extractor.extractFeatures(probe, times);
  const auto storedLength = static_cast<std::size_t>(store.storedDimension());
  if (fresh.size() != storedLength) {
    throw failure(evaluation.databasePath + msg::kEvalOtherDimension + std::to_string(storedLength) + " / " +
                  std::to_string(fresh.size()));
  }
  if (!vectors.empty() && !sameVector(fresh, vectors.front())) {
    throw failure(evaluation.databasePath + msg::kEvalOtherModel + probe);
  }
  evaluation.reusedVectors = vectors.size();
  evaluation.outdatedVectors = outdated.size();
  std::vector<std::string> missing;
  for (const gallery::LabelledImage& image : scanned) {
    if (stored.count(image.path) == 0) missing.push_back(image.path);
  }
  return missing;
}

// The indexing loop's options for the images of `paths`: what is stored is
// appended to the evaluation's gallery and `vectors`, what fails is skipped.
indexing::IndexingOptions indexingFor(const std::vector<std::string>& paths,
                                      const std::map<std::string, std::string>& labels, Evaluation& evaluation,
                                      std::vector<FeatureVector>& vectors, const EvalEvents& events) {
  indexing::IndexingOptions indexing;
  indexing.quiet = true;
  indexing.prefetch = features::prefetchSettingsFor(evaluation.options.prefetch, evaluation.options.decodeThreads);
  indexing.model = evaluation.model.record;
  indexing.model->galleryDir = evaluation.options.galleryDir;
  indexing.onStored = [&paths, &labels, &evaluation, &vectors](std::size_t index, const FeatureVector& features) {
    evaluation.gallery.push_back({paths[index], labels.at(paths[index])});
    vectors.push_back(features);
  };
  indexing.onFailed = [&paths, &evaluation](std::size_t index, const std::string& reason) {
    reportSkipped(evaluation, paths[index], reason);
  };
  indexing.onProgress = [&events](std::size_t done) { tell(events.loopProgress, done); };
  return indexing;
}

// The evaluation's lines at each step of opening its database.
indexing::DatabaseLines evaluationLines(const Evaluation& evaluation) {
  indexing::DatabaseLines lines;
  lines.throwFailures = true;
  lines.storeFailed = msg::kEvalCannotOpenDb;
  lines.framedRebuild = false;
  lines.otherModel = [modelPath = evaluation.options.modelPath](const std::string& databasePath,
                                                                const store::StoreMetadata& recorded,
                                                                const store::StoreMetadata& current, int modelLength) {
    if (recorded.vectorLength != modelLength) {
      return databasePath + msg::kEvalOtherDimension + std::to_string(recorded.vectorLength) + " / " +
             std::to_string(modelLength);
    }
    return databasePath + msg::kEvalOtherModel + msg::kEvalRecordedModel + indexing::modelText(recorded) +
           msg::kEvalThisModel + modelPath + " " + indexing::modelText(current);
  };
  lines.otherPreprocessing = [](const std::string& databasePath, const store::StoreMetadata& recorded,
                                const store::StoreMetadata& current) {
    const std::string matching = indexing::optionsMatching(recorded, current);
    return databasePath + msg::kEvalOtherPreprocessing + msg::kEvalRecordedModel +
           indexing::preprocessingRecordText(recorded) + msg::kEvalThisPreprocessing +
           indexing::preprocessingRecordText(current) +
           (matching.empty() ? std::string()
                             : msg::kMatchingOptionsEnglish + matching + msg::kMatchingOptionsEnglishEnd);
  };
  return lines;
}

// Only a database is deleted, never one of the inputs, and not while
// another run writes it or another connection holds it.
indexing::DatabaseRequest evaluationRequest(const Evaluation& evaluation) {
  const EvalOptions& options = evaluation.options;
  indexing::DatabaseRequest request;
  request.databasePath = evaluation.databasePath;
  request.policy = options.keepDatabase ? indexing::DatabasePolicy::Keep : indexing::DatabasePolicy::Rebuild;
  request.galleryDir = options.galleryDir;
  request.modelPath = options.modelPath;
  request.inputFiles = {options.jsonPath, options.csvPath};
  request.inputFolders = {options.queriesDir};
  return request;
}

// The model's vectors of the labelled query images (queries mode); an image
// that cannot be read is reported and skipped.
std::vector<FeatureVector> extractQueries(features::FeatureExtractor& extractor,
                                          const std::vector<gallery::LabelledImage>& candidates, Evaluation& evaluation,
                                          std::vector<gallery::LabelledImage>& extracted, const EvalEvents& events) {
  tell(events.loopStarted, std::string(kModelMethod) + " (queries)", candidates.size());
  std::vector<FeatureVector> vectors;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    interruption::stopIfRequested();
    try {
      features::ExtractionTimes times;
      FeatureVector features = extractor.extractFeatures(candidates[i].path, times);
      if (!features.empty()) {
        vectors.push_back(std::move(features));
        extracted.push_back(candidates[i]);
      }
    } catch (const std::exception& e) {
      // Memory running out ends the evaluation; it is no query's fault.
      if (features::isOutOfMemory(e)) throw;
      tell(events.querySkipped, candidates[i].path, text::foldLines(e.what()));
      reportSkipped(evaluation, candidates[i].path, e.what());
    }
    tell(events.loopProgress, i + 1);
  }
  return vectors;
}

// Puts the gallery (and its vectors, row for row) in byte order of the
// paths: equal similarities rank by row, so ties go the same way whatever
// order the file system listed the images in.
void sortByPath(std::vector<gallery::LabelledImage>& gallery, std::vector<FeatureVector>& vectors) {
  std::vector<std::size_t> order(gallery.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return gallery[a].path < gallery[b].path; });
  std::vector<gallery::LabelledImage> sortedGallery;
  std::vector<FeatureVector> sortedVectors;
  for (std::size_t i : order) {
    sortedGallery.push_back(std::move(gallery[i]));
    sortedVectors.push_back(std::move(vectors[i]));
  }
  gallery = std::move(sortedGallery);
  vectors = std::move(sortedVectors);
}

}  // namespace

// Runs the model over the gallery (and the query images), storing the
// gallery's vectors in the database, which is handed back open.
ModelVectors modelVectors(const std::vector<gallery::LabelledImage>& scanned,
                          const std::vector<gallery::LabelledImage>& queryImages, Evaluation& evaluation,
                          features::RunNetwork& network, std::vector<gallery::LabelledImage>& extractedQueries,
                          const EvalEvents& events) {
  features::FeatureExtractor& extractor = network.load();
  indexing::recordInput(evaluation.model.record, extractor.inputOptions());
  network.loadStreams();
  // The loop's options with every stream of the run.
  const auto withStreams = [&](indexing::IndexingOptions indexing) {
    indexing::useStreams(indexing, network);
    return indexing;
  };

  std::map<std::string, std::string> labels;
  std::vector<std::string> galleryPaths;
  for (const gallery::LabelledImage& image : scanned) {
    labels[image.path] = image.label;
    galleryPaths.push_back(image.path);
  }
  std::vector<FeatureVector> galleryVectors;
  tell(events.loopStarted, kModelMethod, galleryPaths.size());
  std::unique_ptr<indexing::GalleryDatabase> database = indexing::GalleryDatabase::open(
      evaluationRequest(evaluation), evaluationLines(evaluation), extractor, {galleryPaths, {}},
      withStreams(indexingFor(galleryPaths, labels, evaluation, galleryVectors, events)));
  interruption::stopIfRequested();
  store::VecManager* store = database->store();
  if (database->reusedRows()) {
    std::map<std::string, long long> outdated;
    const std::vector<std::string> toIndex =
        reuseStoredVectors(*store, extractor, scanned, evaluation, galleryVectors, outdated);
    if (!toIndex.empty() && database->readsOnly()) {
      throw failure(msg::kEvalCannotOpenDb + evaluation.databasePath + msg::kEvalReadOnlyWouldWrite +
                    std::to_string(toIndex.size()) + msg::kEvalReadOnlyImages + toIndex.front() + ")");
    }
    if (!toIndex.empty() && !database->becomeWriter()) throw failure(msg::kDatabaseInUse + evaluation.databasePath);
    tell(events.vectorsReused, evaluation.reusedVectors);
    tell(events.loopStarted, kModelMethod, toIndex.size());
    indexing::IndexingOptions indexing = withStreams(indexingFor(toIndex, labels, evaluation, galleryVectors, events));
    indexing.replaceIds = outdated;
    indexing::indexGallery(extractor, *store, toIndex, indexing);
    interruption::stopIfRequested();
    if (!toIndex.empty()) store->optimize();
  }
  evaluation.kind = store->vectorExtensionMode() ? store::SimilarityKind::OneMinusL2 : store::SimilarityKind::Cosine;

  sortByPath(evaluation.gallery, galleryVectors);
  ModelVectors vectors;
  vectors.database = std::move(database);
  vectors.gallery = tableOf(galleryVectors);
  if (!evaluation.leaveOneOut()) {
    std::vector<gallery::LabelledImage> labelled;
    for (const gallery::LabelledImage& image : queryImages) {
      if (!image.label.empty()) labelled.push_back(image);
    }
    const std::vector<FeatureVector> queryVectors = extractQueries(extractor, labelled, evaluation, extractedQueries, events);
    vectors.queries = store::VectorTable(vectors.gallery.dimension());
    for (const FeatureVector& vector : queryVectors) vectors.queries.add(vector);
  }
  return vectors;
}

}  // namespace eval
