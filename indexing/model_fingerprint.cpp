/*
 * Builds and compares the record that ties a database to one model file and one way of feeding it.
 * Identity is the file's SHA-256 and size, filled in by describeModel; the input contract is four
 * texts that recordInput writes from an InputOptions. Comparisons and messages read those texts
 * through small helpers that put the default in place of an empty field, leaving the record itself
 * as it was. recordedInputFor and optionsMatching go the other way, from stored texts back to
 * InputOptions.
 */
#include "indexing/model_fingerprint.h"

#include <fstream>
#include <optional>
#include <stdexcept>

#include "common/messages.h"
#include "common/sha256.h"
#include "store/recorded_model.h"

namespace indexing {

std::string sha256OfBytes(const std::string& bytes) { return sha256::hexOf(bytes); }

std::string sha256OfFile(const std::string& path) {
  std::optional<std::string> digest = sha256::hexOfFile(path);
  if (!digest) throw std::runtime_error(msg::kCannotReadModel + path);
  return *digest;
}

store::StoreMetadata describeModel(const std::string& modelPath) {
  return describeModel(modelPath, features::InputOptions{features::kDefaultInputSide, features::kDefaultInputSide});
}

store::StoreMetadata describeModel(const std::string& modelPath, const features::InputOptions& input) {
  store::StoreMetadata metadata;
  std::ifstream in(modelPath, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error(msg::kCannotReadModel + modelPath);
  // The stream was opened at its end (ios::ate), so the position is the file's size: a 1024-byte
  // model gives 1024.
  metadata.modelSize = static_cast<long long>(in.tellg());
  metadata.modelSha256 = sha256OfFile(modelPath);
  recordInput(metadata, input);
  return metadata;
}

bool sameModel(const store::StoreMetadata& a, const store::StoreMetadata& b) {
  return a.modelSha256 == b.modelSha256 && a.modelSize == b.modelSize;
}

std::string modelText(const store::StoreMetadata& metadata) {
  return "sha256 " + metadata.modelSha256 + ", " + std::to_string(metadata.modelSize) + msg::kBytes;
}

namespace {

std::string recordedPreprocessing(const store::StoreMetadata& metadata) {
  if (!metadata.preprocessing.empty()) return metadata.preprocessing;
  return features::preprocessingText(features::InputOptions{});
}

std::string recordedPooling(const store::StoreMetadata& metadata) {
  return metadata.pooling.empty() ? features::poolingText(features::OutputPooling{}) : metadata.pooling;
}

std::string recordedInput(const store::StoreMetadata& metadata) {
  return metadata.networkInput.empty() ? std::string(kNetworkInput) : metadata.networkInput;
}

// An old record without the field was decoded in full.
std::string recordedDecode(const store::StoreMetadata& metadata) {
  return metadata.decode.empty() ? features::decodeName(features::Decode::Full) : metadata.decode;
}

}  // namespace

void recordInput(store::StoreMetadata& record, const features::InputOptions& input) {
  record.networkInput = features::networkInputText(input);
  record.preprocessing = features::preprocessingText(input);
  record.decode = features::decodeName(input.decode);
  record.pooling = features::poolingText(input.pooling);
}

bool samePreprocessing(const store::StoreMetadata& a, const store::StoreMetadata& b) {
  // Both sides go through the same substitutes, so a record with an empty pooling equals one that
  // spells out the default pooling.
  return recordedInput(a) == recordedInput(b) && recordedPreprocessing(a) == recordedPreprocessing(b) &&
         recordedDecode(a) == recordedDecode(b) && recordedPooling(a) == recordedPooling(b);
}

std::string preprocessingRecordText(const store::StoreMetadata& metadata) {
  // The pooling is named when there is any, and the decoding when it is
  // reduced, so that records of others read apart.
  const std::string pooling = recordedPooling(metadata);
  const std::string decode = recordedDecode(metadata);
  // The optional parts are judged against the default's text, so an empty field and an explicit
  // default both add nothing.
  return recordedInput(metadata) + ", " + recordedPreprocessing(metadata) +
         (decode == features::decodeName(features::Decode::Full) ? "" : ", decode " + decode) +
         (pooling == features::poolingText(features::OutputPooling{}) ? "" : ", pooling " + pooling);
}

std::optional<features::InputOptions> inputOfRecord(const store::StoreMetadata& metadata) {
  // The fields are handed over as stored, empty ones included; the substitutes used for comparing
  // are not applied here.
  return features::inputFromRecord(metadata.networkInput, metadata.preprocessing, metadata.pooling, metadata.decode);
}

std::optional<features::InputOptions> recordedInputFor(const std::string& databasePath, const std::string& modelPath) {
  // The record is looked up first, so the model is hashed only when there is something to compare
  // it with.
  const std::optional<store::StoreMetadata> record = store::peekModelRecord(databasePath);
  if (!record) return std::nullopt;
  try {
    // describeModel fills in the default input here, which does not matter: sameModel looks at
    // hash and size alone.
    if (!sameModel(*record, describeModel(modelPath))) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // the model cannot be read: its load says so
  }
  return inputOfRecord(*record);
}

std::string optionsMatching(const store::StoreMetadata& recorded, const store::StoreMetadata& current) {
  const std::optional<features::InputOptions> wanted = inputOfRecord(recorded);
  const std::optional<features::InputOptions> given = inputOfRecord(current);
  // Both must parse, since the result is the difference between two contracts.
  if (!wanted || !given) return {};
  return features::optionsGiving(*wanted, *given);
}

}  // namespace indexing
