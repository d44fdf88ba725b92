// env-report: prints the environment report (build information, processor
// report, OpenCL report) and exits 0. Without an OpenCL platform it prints
// one line saying so in place of the OpenCL report.
#include "cli/program_cli.h"
#include "common/messages.h"
#include "report/env_report.h"

int main(int argc, char** argv) {
  return cli::guardedMain("env-report", [&] {
    CLI::App app{msg::kEnvReportDescription, "env-report"};
    cli::addVersionFlag(app);
    cli::setExamples(app, {"env-report", "env-report > environment.txt"});
    if (auto done = cli::parse(app, argc, argv)) return *done;
    return report::printEnvironmentReport();
  });
}
