// The facts of a gallery file the store keeps beside its row (size and
// modification time), read from the file system, and the test that tells
// whether a stored row still shows its file. Free functions, no state; safe
// from any thread.
#pragma once

#include <optional>
#include <string>

#include "store/vec_manager.h"

namespace indexing {

// Size and modification time of the file at `path`; nothing when its status
// cannot be read.
std::optional<store::FileFacts> readFileFacts(const std::string& path);

// As readFileFacts, and nothing either when the file cannot be opened for
// reading: facts that stay as they were when only the permissions change
// must not pass for an unchanged file.
std::optional<store::FileFacts> readableFileFacts(const std::string& path);

// True when the file at `path` still has the size and modification time
// `recorded` holds and can be opened for reading: its stored vector still
// shows it. False when nothing was recorded.
bool fileUnchanged(const std::string& path, const std::optional<store::FileFacts>& recorded);

}  // namespace indexing
