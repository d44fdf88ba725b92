/*
 * Registers the index options on a CLI11 app and later turns the parsed values into search
 * settings. addSearchOptions binds each option to a field of the caller's SearchOptionValues, so
 * that object has to outlive the parse. searchSettingsFrom belongs after the parse: it reads those
 * fields and asks the stored --index-m option how often it was given.
 */
#include "cli/search_cli.h"

#include "cli/program_cli.h"

namespace cli {

void addSearchOptions(CLI::App& app, SearchOptionValues& values, const std::string& indexHelp) {
  // An empty indexHelp selects the general text, whose row limits are built from the search
  // constants and so follow a change to them. The five names are spelled out in the text and again
  // in the check; a new kind of index needs both.
  app.add_option("--index", values.index,
                 !indexHelp.empty()
                     ? indexHelp
                     : "How hits are found: none (the store's own search), memory (exact, the vectors read once into "
                       "memory, on --threads threads), hnsw (the index file DB.hnsw beside the database, kept in step "
                       "with it; its candidates re-ranked by the store), ivfpq (the compressed index file DB.ivfpq, "
                       "for galleries beyond memory: a short code per vector, its candidates re-ranked by the store; "
                       "at least " + std::to_string(search::IvfPqIndex::kMinimumRows) + " rows) or auto (none below " +
                           std::to_string(search::kAutoIndexRows) +
                           " rows, hnsw from there, ivfpq when hnsw would not fit in memory)")
      ->check(oneOf({"auto", "none", "memory", "hnsw", "ivfpq"}))
      ->capture_default_str()
      ->group(group::kOutputs);
  // The accepted range starts at 1, so a 0 left in values.ef can only mean that the option was not
  // given. The same holds for --probes.
  app.add_option("--ef", values.ef,
                 "With an index: candidates per query (more: better recall, slower; default: 4 x the index's m, at "
                 "least " + std::to_string(search::kDefaultEf) + "; " + std::to_string(search::IvfPqIndex::kDefaultCandidates) +
                 " with the compressed index)")
      ->check(integerIn(1, 4096))
      ->group(group::kOutputs);
  app.add_option("--probes", values.probes,
                 "With the compressed index: cells visited per query (more: better recall, slower; default: " +
                     std::to_string(search::IvfPqIndex::kDefaultProbes) + ")")
      ->check(integerIn(1, 4096))
      ->group(group::kOutputs);
  // The option's pointer is kept because m has a real default: giving that default explicitly and
  // giving nothing leave the same number in values.m. The app owns the option, so the pointer is
  // good only while the app lives and the option has not been removed from it.
  values.mOption = app.add_option("--index-m", values.m,
                                  "Links per node of an index that is built (default: " +
                                      std::to_string(search::kDefaultM) + ", " + std::to_string(search::kLargeIndexM) +
                                      " from " + std::to_string(search::kLargeIndexRows) +
                                      " rows; a file built with another m is rebuilt when this is given)")
                       ->check(integerIn(2, 100))
                       ->group(group::kOutputs);
}

search::SearchSettings searchSettingsFrom(const SearchOptionValues& values, int threads) {
  search::SearchSettings settings;
  settings.index = search::indexChoiceNamed(values.index);
  settings.ef = values.ef;
  settings.probes = values.probes;
  settings.m = values.m;
  // A null pointer means that addSearchOptions did not run on these values, which counts as not
  // given.
  settings.mGiven = values.mOption != nullptr && values.mOption->count() > 0;
  settings.threads = threads;
  return settings;
}

}  // namespace cli
