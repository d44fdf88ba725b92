// The writer that leaves the model's same-product threshold in the database
// the evaluation indexed: the equal-error threshold of the model's pairs and
// the model file's SHA-256 and size go into the database's model record
// (database_info), where camera-search finds them (store/vec_manager.h
// StoreMetadata). Writes through GalleryDatabase (its Record policy), with the
// same refusals and locks as every other write; one thread.
#pragma once

#include <ostream>

#include "eval/evaluation.h"

namespace eval {

// With a database the user named (--db) and a model whose pairs give an
// equal-error point: writes the threshold and the fingerprint into the
// record and says so on `out` ("same-product threshold recorded in DB:
// 0.6630 (the model's equal-error threshold)"). Nothing otherwise. Throws
// std::runtime_error naming the database when it cannot be written.
void recordThreshold(const Evaluation& evaluation, std::ostream& out);

}  // namespace eval
