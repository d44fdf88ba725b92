// Reading a vec0 table's rows from the extension's own tables, a chunk of
// rows at a time: the table `image_features` keeps its rows in chunks of
// slots (image_features_chunks: a validity bit and a row id per slot), the
// vectors of a chunk in one BLOB (image_features_vector_chunks00), and the
// paths in one BLOB of 16 bytes a slot (image_features_metadatachunks00: the
// text's length, then its first 12 bytes), a longer path whole in
// image_features_metadatatext00 by row id. Reading these is one pass over
// the file, where a scan through vec0 looks every row up on its own.
//
// The layout is the one sqlite-vec 0.1.7 writes; a table written by another
// version, or whose tables are not as described, is not read here (the
// caller scans through vec0 instead).
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>

#include "store/vec_manager.h"

namespace store {

enum class ChunkRead { Done, Failed, OtherLayout };

// What a chunked read gives of each row: its id and path always, its
// vector unless PathsOnly (the vectors' chunks are then not read at all).
enum class ChunkColumns { PathsAndVectors, PathsOnly };

// Calls `visit` for every live row of `image_features` on `db`, whose
// vectors hold `dimension` floats, in the order of its chunks (not by id).
// Failed: SQLite failed part-way (its text in `error`); OtherLayout: nothing
// was visited, the table is not laid out as above.
ChunkRead forEachChunkedRow(sqlite3* db, int dimension, const std::function<void(StoredRow&& row)>& visit,
                            std::string& error, ChunkColumns columns = ChunkColumns::PathsAndVectors);

}  // namespace store
