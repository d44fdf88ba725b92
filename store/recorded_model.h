// The model record of a database file read on its own: for a run that must
// know how a kept database was made before it loads its network. Free
// function; each call opens and closes its own read-only connection, without
// the vector extension, and prints nothing.
#pragma once

#include <optional>
#include <string>

#include "store/model_record.h"
#include "store/vec_manager.h"

namespace store {

// The model's fingerprint and input contract recorded in the database at
// `databasePath` (modelSha256, modelSize, networkInput, preprocessing,
// pooling, decode) and the gallery it was made from (galleryDir); the
// other fields stay empty. Nothing when the file is missing, holds no
// database or no record, or cannot be read (the run's own open reports
// those).
std::optional<StoreMetadata> peekModelRecord(const std::string& databasePath);

}  // namespace store
