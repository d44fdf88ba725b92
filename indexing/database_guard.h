// What a program does before it opens a database that it may rebuild: it
// refuses a path that holds something other than a database or that names
// one of the program's own inputs, keeps a second writer away with the lock
// file beside the database, and empties the old files only when no other
// connection holds SQLite's lock on them. GalleryDatabase runs these steps. Free functions; each refusal comes
// back as the one line to show, naming the database, for the caller to print
// or throw; an empty text means go on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store/database_file.h"

namespace indexing {

// True when `databasePath` may be opened and, if asked, deleted: it holds a
// database or nothing (see mayHoldDatabase), is none of `inputFiles` (the
// model, class names, query ...), and is neither an image name nor an
// existing file other than an SQLite database inside `galleryDir` (may be
// empty): a database kept inside the gallery is used, not refused. Otherwise
// "not an SQLite database, left as it is: PATH".
std::string databasePathRefusal(const std::string& databasePath, const std::vector<std::string>& inputFiles,
                                const std::string& galleryDir);

// The lock on `databasePath` (exclusive to write, shared to read), held while
// the result lives: the lock file beside the resolved database
// (resolvedDatabasePath), so every spelling of one file meets one lock. Null when another run holds it against this one;
// `refusal` then names the database and its lock file. Throws
// std::runtime_error when the lock file cannot be made.
std::unique_ptr<store::DatabaseLock> lockDatabase(
    const std::string& databasePath, std::string& refusal,
    store::DatabaseLock::Mode mode = store::DatabaseLock::Mode::Exclusive);

// Empties the database at `databasePath` (resolved: through a symbolic
// link, its target) and deletes its journal files, for a rebuild
// (emptyDatabaseFiles). When another connection holds the database nothing is deleted and
// the result names the database and SQLite's reason.
std::string deleteDatabaseForRebuild(const std::string& databasePath);

// "" when none of `outputs` (the files a run is about to write; "-", FIFOs,
// devices and names not there yet left out) is an image stored in one of
// `databases` by any spelling, a hard link included; else "an output may
// not be one of the inputs: OUTPUT". A kept database may hold images from
// outside the gallery the run was given. A database is read only when an
// output is there to be overwritten.
std::string storedImageRefusal(const std::vector<std::string>& outputs, const std::vector<std::string>& databases);

}  // namespace indexing
