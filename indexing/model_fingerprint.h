// What identifies the model behind a database: the model file's SHA-256 and
// size and the network's input, recorded in the database's model record
// (store/vec_manager.h StoreMetadata) and compared on every run that keeps
// a database. Free functions; each call owns what it reads.
#pragma once

#include <string>

#include "store/vec_manager.h"

// The input every network is given (features/feature_extractor.h).
inline constexpr const char* kNetworkInput = "1x3x640x640";

// Lower-case hex SHA-256 of the bytes of `path` (64 characters). Throws
// std::runtime_error naming the file when it cannot be read.
std::string sha256OfFile(const std::string& path);

// Lower-case hex SHA-256 of `bytes`.
std::string sha256OfBytes(const std::string& bytes);

// The model record for the model at `modelPath`, without the vector length
// and table form (those come with the first stored vector). Throws as
// sha256OfFile.
StoreMetadata describeModel(const std::string& modelPath);

// True when two records name the same model file (hash and size).
bool sameModel(const StoreMetadata& a, const StoreMetadata& b);

// "sha256 <hex>, <size> bytes" for messages.
std::string modelText(const StoreMetadata& metadata);
