// index-bench: times the indexing loop on a generated gallery, per network,
// engine, thread count and prefetch setting, and prints the figures.
#include <string>
#include <vector>

#include "cli/input_cli.h"
#include "cli/list_cli.h"
#include "cli/program_cli.h"
#include "common/interruption.h"
#include "common/messages.h"
#include "features/engine_options.h"
#include "benchmarks/index_bench/index_bench.h"

// Turns the command line into a BenchOptions and hands it to runBench. Single values are bound
// straight to their fields, while most comma-separated lists are first held as text, checked item
// by item during parsing and only then converted into the option vectors. Every option therefore
// has to be registered before the parse, and every conversion has to come after it. The lambda's
// locals are what the parser writes into, so they stay in one scope with it.
int main(int argc, char** argv) {
  // Ctrl-C removes the temporary gallery before the bench ends.
  interruption::watch();
  return cli::guardedMain("index-bench", [&] {
    indexbench::BenchOptions options;
    // Set before --photos is registered, because capture_default_str records the field's value at
    // that moment for the help text.
    options.photosDir = OPENCV_SAMPLE_DATA_DIR;
    CLI::App app{msg::kBenchDescription, "index-bench"};
    using namespace cli::group;
    app.add_option("--images", options.images, "Gallery size")
        ->check(cli::integerIn(1, 1000000))
        ->capture_default_str()
        ->group(kInputs);
    // The upper limit stands for 50,000,000 pixels, which still fits the int pixel count that
    // makeGallery takes.
    app.add_option("--kilopixels", options.kilopixels, "Pixels per gallery image, in thousands")
        ->check(cli::integerIn(16, 50000))
        ->capture_default_str()
        ->group(kInputs);
    app.add_option("--model", options.models,
                   "ONNX network to run; repeat for several (default: the demo descriptor and the classifier-shaped "
                   "test network)")
        ->type_name("FILE")
        ->check(cli::notEmpty())
        ->group(kInputs);
    // The text doubles as the default: parsing overwrites it only when the option is given, so
    // default and user input go through the same conversion below.
    std::string engines = "opencv,onnxruntime";
    app.add_option("--engines", engines, "Engines to run, comma-separated")
        ->type_name("LIST")
        ->check(cli::eachItem(cli::oneOf({"opencv", "onnxruntime"})))
        ->capture_default_str()
        ->group(kEngine);
    // "all" stays text until after the parse, since its number depends on the machine: with 8
    // allowed processors the default stands for 1, 2 and 8.
    std::string threads = "1,2,all";
    app.add_option("--threads", threads,
                   "Inference thread counts, comma-separated, each 1 to 1024 or all (the allowed processors)")
        ->type_name("LIST")
        ->check(cli::threadList())
        ->capture_default_str()
        ->group(kEngine);
    // Unlike its neighbours, streams starts empty and shows no default, so that leaving out
    // --streams can be told apart from asking for 1.
    std::string streams, batches = "1", pools = "streams", spinning = "off";
    std::string onnxRuntimePools = "session";
    app.add_option("--streams", streams,
                   "Inference streams, comma-separated: runs every streams x threads pair that fits the allowed "
                   "processors, with prefetch, beside one stream of one thread (default: one stream, with and "
                   "without prefetch)")
        ->type_name("LIST")
        ->check(cli::eachItem(cli::integerIn(1, 1024)))
        ->group(kEngine);
    app.add_option("--batch", batches, "Images per forward pass, comma-separated (above 1: dynamic-batch networks)")
        ->type_name("LIST")
        ->check(cli::eachItem(cli::integerIn(1, 1024)))
        ->capture_default_str()
        ->group(kEngine);
    app.add_option("--opencv-pool", pools,
                   "OpenCV's process-wide threads with several streams, comma-separated: streams (streams x "
                   "threads), threads, one, all")
        ->type_name("LIST")
        ->check(cli::eachItem(cli::oneOf({"streams", "threads", "one", "all"})))
        ->capture_default_str()
        ->group(kEngine);
    app.add_option("--spinning", spinning, "ONNX Runtime's intra-op spinning, comma-separated: off, on")
        ->type_name("LIST")
        ->check(cli::eachItem(cli::oneOf({"off", "on"})))
        ->capture_default_str()
        ->group(kEngine);
    app.add_option("--onnxruntime-pool", onnxRuntimePools,
                   "ONNX Runtime's intra-op pools, comma-separated: session (one per session), global (one of "
                   "streams x threads shared by the sessions)")
        ->type_name("LIST")
        ->check(cli::eachItem(cli::oneOf({"session", "global"})))
        ->capture_default_str()
        ->group(kEngine);
    // The field's 0 means "work it out from the cores". The check starts at 1, so 0 arises only
    // when the option is left out; --prefetch works the same way.
    app.add_option("--decode-threads", options.decodeThreads,
                   "Prefetch worker threads (default: a quarter of the cores, at least 1)")
        ->check(cli::integerIn(1, 1024))
        ->group(kIndexing);
    app.add_option("--prefetch", options.prefetch, "Prefetch depth of the prefetch runs (default: twice the decode "
                                                   "threads)")
        ->check(cli::integerIn(1, 1024))
        ->group(kIndexing);
    app.add_option("--gallery", options.galleryDir,
                   "Folder where the gallery is made and kept, reused by later runs (default: a temporary folder, "
                   "removed at the end)")
        ->type_name("DIR")
        ->check(cli::notEmpty())
        ->group(kOutputs);
    CLI::Option* galleryOnly =
        app.add_flag("--gallery-only", options.galleryOnly, "Make the gallery in --gallery and run nothing")
            ->group(kOutputs);
    app.add_option("--photos", options.photosDir, "Source photos of the gallery")
        ->type_name("DIR")
        ->check(cli::notEmpty())
        ->capture_default_str()
        ->group(kInputs);
    app.add_option("--json", options.jsonPath,
                   "Also write the figures to this JSON file; - for standard output, the other lines then going to "
                   "standard error")
        ->type_name("FILE")
        ->check(cli::notEmpty())
        ->group(kOutputs);
    app.add_option("--csv", options.csvPath, "Also write the runs to this CSV file, one row per run; - as for --json")
        ->type_name("FILE")
        ->check(cli::notEmpty())
        ->group(kOutputs);
    app.add_option("--seed", options.seed, "Seed of the gallery generator")->capture_default_str()->group(kInputs);
    cli::addInputOptions(app, options.input);
    app.add_flag("--quiet", options.quiet,
                 "No progress lines (the gallery being made, each run as it starts): the table, the comparisons "
                 "and the best runs only")
        ->group(kDisplay);
    cli::addVersionFlag(app);
    cli::setExamples(app, {"index-bench --images 500", "index-bench --engines onnxruntime --threads 1,4 --json index.json"});
    // The option is looked up by name, so --gallery must already be registered here. The flag
    // depends on it because a temporary gallery is removed at the end, which would leave nothing
    // to keep.
    galleryOnly->needs("--gallery");
    // A value here ends the program with that exit code. Past this point the list checks have
    // passed, which the conversions below rely on.
    if (auto done = cli::parse(app, argc, argv, {{"--gallery-dir", "--gallery"}})) return *done;

    // Filled in after the parse, so the two default networks run only when no --model was given,
    // never in addition to the user's.
    if (options.models.empty()) options.models = {DEMO_DESCRIPTOR_MODEL, CLASSIFIER_MODEL};
    // BenchOptions starts with both engines, so without the clear "--engines opencv" would run
    // opencv, onnxruntime and opencv again. Dereferencing the result relies on the option's check:
    // a name added there must also be known to engineFromName.
    options.engines.clear();
    for (const std::string& name : cli::splitList(engines)) options.engines.push_back(*features::engineFromName(name));
    options.threads = cli::threadCounts(threads, indexbench::allowedThreads());
    // Left empty, the vector selects one stream, with and without prefetch. Given "2" with one
    // thread, the bench runs 2 x 1 beside the 1 x 1 baseline.
    if (!streams.empty()) {
      for (const std::string& count : cli::splitList(streams)) options.streams.push_back(std::stoi(count));
    }
    // Drops the preset batch of 1; otherwise "--batch 4" would measure 1 as well as 4. std::stoi
    // gets only items already checked to be 1 to 1024.
    options.batches.clear();
    for (const std::string& count : cli::splitList(batches)) options.batches.push_back(std::stoi(count));
    // Assigned whole, which replaces the preset entry, so no clear is needed.
    options.openCvPools = cli::splitList(pools);
    // Each item becomes one setting to run, in the order given: "off,on" yields false, then true.
    options.spinning.clear();
    for (const std::string& choice : cli::splitList(spinning)) options.spinning.push_back(choice == "on");
    options.sharedPools.clear();
    // "global" maps to true, one pool shared by the sessions, and "session" to false; the check
    // admits no other word.
    for (const std::string& choice : cli::splitList(onnxRuntimePools)) options.sharedPools.push_back(choice == "global");
    // A failure's -1 reaches the shell as exit status 255, the value the tests expect.
    return indexbench::runBench(options);
  });
}
