// What identifies the model behind a database: the model file's SHA-256 and
// size and the network's input, recorded in the database's model record
// (store/vec_manager.h StoreMetadata) and compared on every run that keeps
// a database. Free functions; each call owns what it reads.
#pragma once

#include <optional>
#include <string>

#include "store/vec_manager.h"

#include "features/input_options.h"

namespace indexing {

// The input a network is given by default (features/input_options.h), and
// the one a record written before the input contract existed stands for.
inline constexpr const char* kNetworkInput = "1x3x640x640";

// Lower-case hex SHA-256 of the bytes of `path` (64 characters). Throws
// std::runtime_error naming the file when it cannot be read.
std::string sha256OfFile(const std::string& path);

// Lower-case hex SHA-256 of `bytes`.
std::string sha256OfBytes(const std::string& bytes);

// The model record for the model at `modelPath`, without the vector length
// and table form (those come with the first stored vector). Throws as
// sha256OfFile.
store::StoreMetadata describeModel(const std::string& modelPath);
// As above, with the network input and preprocessing of `input` (its size
// resolved: the extractor's inputOptions()).
store::StoreMetadata describeModel(const std::string& modelPath, const features::InputOptions& input);

// Sets the network input and preprocessing of `record` to those of `input`.
void recordInput(store::StoreMetadata& record, const features::InputOptions& input);

// True when two records feed the network alike and make the same of its
// outputs: the same network input, preprocessing, decoding and pooling. A
// record without preprocessing, decoding or pooling (written before they
// were recorded) stands for the default one (full decoding).
bool samePreprocessing(const store::StoreMetadata& a, const store::StoreMetadata& b);

// "1x3x640x640, stretch, RGB, mean 0,0,0, std 255,255,255" for messages,
// with ", decode reduced" after it when the photos were decoded reduced and
// ", pooling gem:3, L2" when the record pools or normalises.
std::string preprocessingRecordText(const store::StoreMetadata& metadata);

// The input contract recorded in `metadata` (an old record without it
// stands for the default one); nothing when its text is malformed.
std::optional<features::InputOptions> inputOfRecord(const store::StoreMetadata& metadata);

// The input contract the database at `databasePath` was made with, when its
// model record names the model file at `modelPath` (same SHA-256 and size):
// for a run that keeps the database, to feed the network the same way
// without being told. Nothing for a missing file, a database without a
// record, another model's record, or a file that cannot be read (the run's
// own open reports those). Prints nothing.
std::optional<features::InputOptions> recordedInputFor(const std::string& databasePath, const std::string& modelPath);

// The options that would make the run's contract `current` the recorded
// one, e.g. "--input-size 224x224" (features::optionsGiving), with
// the decoding's, layer's, pooling's and normalisation's options when those
// differ; empty when a record cannot be read back.
std::string optionsMatching(const store::StoreMetadata& recorded, const store::StoreMetadata& current);

// True when two records name the same model file (hash and size).
bool sameModel(const store::StoreMetadata& a, const store::StoreMetadata& b);

// "sha256 <hex>, <size> bytes" for messages.
std::string modelText(const store::StoreMetadata& metadata);

}  // namespace indexing
