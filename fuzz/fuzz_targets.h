// The fuzz targets: one per reader of files that come from outside (the
// index file beside a database, a JPEG photo through the fast path, an ONNX
// network's graph, a database file as the store opens it). Each takes any
// bytes and must neither crash, hang, read out of bounds nor allocate
// without bound; a refusal (a thrown error, a declined file) is a pass.
// Built twice: into libFuzzer executables (the fuzz build, FUZZ=ON with
// clang) and into fuzz_regression_tests of the normal build, which runs
// every file of fuzz/corpus/TARGET/ through its target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

// HnswIndex::load and readStamp on the bytes as given, then with both
// checksums renewed, so that mutations reach the graph's own checks; a
// loaded index is searched and saved again.
void indexFile(const std::uint8_t* data, std::size_t size);
// features::readPlainJpeg on the bytes; what it decodes must be what
// cv::imread decodes, pixel for pixel.
void jpegFile(const std::uint8_t* data, std::size_t size);
// features::readDeclaredGraph on the bytes.
void onnxGraph(const std::uint8_t* data, std::size_t size);
// A database file opened read-only as the programs open a kept one: the
// integrity check, the record, the row summary, the stored files and a
// search.
void databaseFile(const std::uint8_t* data, std::size_t size);

// A file of this process for the bytes, written anew by each call (readers
// that take a path). Under $TMPDIR or /tmp, removed at exit.
const std::string& writeInputFile(const std::uint8_t* data, std::size_t size, const char* suffix);

}  // namespace fuzzing
