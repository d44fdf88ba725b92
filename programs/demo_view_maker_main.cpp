// demo-view-maker: writes seven changed views of one photo into a folder, the
// labelled folders of the evaluation demo (see models/demo/demo_images.h).
//
// Usage: demo-view-maker [--random N | --products N] [--seed S] <input image> <output folder>
// Exit code 0 on success; -1 with a message naming the file on standard error
// when the input cannot be read or a view cannot be written.
#include <string>

#include "cli/program_cli.h"
#include "common/messages.h"
#include "models/demo/demo_images.h"

int main(int argc, char** argv) {
  return cli::guardedMain("demo-view-maker", [&] {
    CLI::App app{msg::kViewMakerDescription, "demo-view-maker"};
    std::string inputPath;
    std::string folder;
    app.add_option("INPUT", inputPath, "Photo to change")->required()->check(cli::notEmpty());
    app.add_option("FOLDER", folder, "Existing folder for the seven views (files replaced when they exist)")
        ->required()
        ->check(cli::notEmpty());
    int randomViews = 0;
    int seed = 1;
    app.add_option("--random", randomViews,
                   "Write this many harder random views (random-01.jpg ...: turned, cropped, resized, colour-shifted, "
                   "some blurred, at a random JPEG quality) in place of the seven")
        ->check(cli::integerIn(1, 99))
        ->group(cli::group::kOutputs);
    int productViews = 0;
    auto* products = app.add_option("--products", productViews,
                   "Write four near-identical products of the photo (original, recoloured, relabelled, recropped) "
                   "as folders FOLDER/NAME-KIND, each the product and this many mild views of it, in place of the "
                   "seven")
        ->check(cli::integerIn(1, 99))
        ->group(cli::group::kOutputs);
    products->excludes("--random");
    app.add_option("--seed", seed, "Seed of the random or product views (with the photo's file name)")
        ->check(cli::integerIn(0))
        ->capture_default_str()
        ->group(cli::group::kOutputs);
    cli::addVersionFlag(app);
    cli::setExamples(app, {"mkdir -p views/orange && demo-view-maker photos/orange.jpg views/orange",
                           "demo-view-maker --random 11 --seed 3 photos/orange.jpg views/orange",
                           "demo-view-maker --products 5 photos/orange.jpg products"});
    if (auto done = cli::parse(app, argc, argv)) return *done;
    if (randomViews > 0) return demo::writeRandomViews(inputPath, folder, randomViews, seed);
    if (productViews > 0) return demo::writeProductViews(inputPath, folder, productViews, seed);
    return demo::writeChangedViews(inputPath, folder);
  });
}
