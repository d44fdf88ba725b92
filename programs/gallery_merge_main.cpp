// gallery-merge: joins shard databases (image-retrieval --index-only
// --shard K/N, one per slice of a gallery) into one database of the whole
// gallery, and builds its index file when asked.
#include <string>
#include <vector>

#include "cli/program_cli.h"
#include "cli/search_cli.h"
#include "common/interruption.h"
#include "merging/gallery_merge.h"

// Parses inside the guarded function, then hands one filled MergeOptions to mergeShards, whose
// result decides the exit code.
int main(int argc, char** argv) {
  // Ctrl-C stops the copy and removes the unfinished file.
  interruption::watch();
  return cli::guardedMain("gallery-merge", [&] {
    CLI::App app{
        "Joins shard databases of one gallery (each made by image-retrieval --shard K/N with the same model, "
        "preprocessing and gallery folder) into one database of the whole gallery. The shards are only read; "
        "the merged database is written beside OUT and renamed to OUT once complete.",
        "gallery-merge"};
    merging::MergeOptions options;
    app.add_option("OUT", options.outputPath, "The merged database (an SQLite database there is replaced)")
        ->required()
        ->check(cli::notEmpty());
    // The first positional goes to OUT and the rest to SHARD: "shop.db a.db b.db" writes shop.db
    // from {a.db, b.db}. Declaring the two in the other order would change which argument is the
    // output.
    app.add_option("SHARD", options.shardPaths, "The shard databases, one or more; their rows are copied in this order")
        ->required()
        ->check(cli::notEmpty());
    cli::SearchOptionValues searchValues;
    // The shared search options get their own help text here, since --index chooses a file to
    // build. The row limits are taken from the constants, so the text follows when they change.
    cli::addSearchOptions(app, searchValues,
                          "The index file to build once for the merged database: hnsw (DB.hnsw), ivfpq (the "
                          "compressed DB.ivfpq, at least " + std::to_string(search::IvfPqIndex::kMinimumRows) +
                              " rows), auto (from " + std::to_string(search::kAutoIndexRows) +
                              " rows hnsw, or ivfpq when hnsw would not fit in memory), none or memory (no file)");
    // Options of searching, not of building.
    app.remove_option(app.get_option("--ef"));
    // Removal has to come after addSearchOptions, which adds these options, and before the parse.
    // get_option throws for an unknown name, so renaming one there breaks this program at start.
    app.remove_option(app.get_option("--probes"));
    int threads = 0;
    app.add_option("--threads", threads, "Threads that build the index (default: every allowed processor)")
        ->check(cli::integerIn(1, 1024))
        ->group(cli::group::kOutputs);
    cli::addVersionFlag(app);
    cli::setExamples(app, {"gallery-merge shop.db shards/shard-0-of-2.db shards/shard-1-of-2.db",
                           "gallery-merge --index hnsw shop.db shards/*.db",
                           "gallery-merge --index ivfpq catalogue.db shards/*.db"});
    if (auto done = cli::parse(app, argc, argv)) return *done;
    // `threads` is 0 unless --threads was given, as the parser refuses 0 itself.
    options.search = cli::searchSettingsFrom(searchValues, threads);
    // Only a negative result counts as failure; zero and positive results both become exit code 0,
    // so a positive return value never leaks out as an error code.
    return merging::mergeShards(options) < 0 ? -1 : 0;
  });
}
