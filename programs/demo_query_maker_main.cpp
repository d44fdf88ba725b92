// demo-query-maker: writes a changed copy of a photo, the demo's query image
// (see models/demo/demo_images.h).
//
// Usage: demo-query-maker INPUT OUTPUT
// Exit code 0 on success; -1 with a message naming the file on standard error
// when the input cannot be read or the output cannot be written.
#include <string>

#include "cli/program_cli.h"
#include "common/messages.h"
#include "models/demo/demo_images.h"

int main(int argc, char** argv) {
  return cli::guardedMain("demo-query-maker", [&] {
    CLI::App app{msg::kQueryMakerDescription, "demo-query-maker"};
    std::string inputPath;
    std::string outputPath;
    app.add_option("INPUT", inputPath, "Photo to copy")->required()->check(cli::notEmpty());
    app.add_option("OUTPUT", outputPath, "JPEG file to write (replaced when it exists)")
        ->required()
        ->check(cli::notEmpty());
    cli::addVersionFlag(app);
    cli::setExamples(app, {"demo-query-maker photos/orange.jpg demo/3.jpg"});
    if (auto done = cli::parse(app, argc, argv)) return *done;
    return demo::writeQueryCopy(inputPath, outputPath);
  });
}
