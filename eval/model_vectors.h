// The evaluation's vectors of the model: the gallery run through the one
// indexing road into its database (or reused from a kept one, when the model
// and the files still match), and the query images' vectors beside them.
// Used by evaluation.cpp only; runs on the calling thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "eval/evaluation.h"
#include "features/run_network.h"
#include "gallery/labels.h"
#include "indexing/gallery_database.h"
#include "store/ranking.h"

namespace eval {

// The model's vectors of the evaluated gallery, in store row order, and the
// database they were stored in, still open (for measuring its index).
struct ModelVectors {
  store::VectorTable gallery;
  store::VectorTable queries;
  std::unique_ptr<indexing::GalleryDatabase> database;
};

// Loads the network of `network` (and its further streams) and runs it over
// the gallery `scanned` (and, in queries mode, the
// labelled images of `queryImages`, appended to `extractedQueries` when they
// give a vector), storing the gallery's vectors in the evaluation's
// database, which is handed back open. Fills the evaluation's gallery (in
// byte order of the paths), its similarity kind, the reused and outdated
// counts and the skipped images. Throws std::runtime_error "<what failed>
// <file>" when the model cannot be loaded or the database cannot be used.
ModelVectors modelVectors(const std::vector<gallery::LabelledImage>& scanned,
                          const std::vector<gallery::LabelledImage>& queryImages, Evaluation& evaluation,
                          features::RunNetwork& network, std::vector<gallery::LabelledImage>& extractedQueries,
                          const EvalEvents& events);

// `vectors` (all of one length) as a table, row for row.
store::VectorTable tableOf(const std::vector<FeatureVector>& vectors);

// Calls `event` with `args` when it is set.
template <class Event, class... Args>
void tell(const Event& event, Args&&... args) {
  if (event) event(std::forward<Args>(args)...);
}

// Lists `path` among the evaluation's skipped images, its reason on one line.
void reportSkipped(Evaluation& evaluation, const std::string& path, const std::string& reason);

}  // namespace eval
