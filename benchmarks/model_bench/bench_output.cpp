/*
 * Turns a finished BenchReport into text: console blocks written to a caller's stream, and JSON
 * and CSV built up as strings. Nothing is measured here; the functions read the report and keep no
 * state between calls. A row with a non-empty `skipped` carries no figures, so each row writer
 * tests it first and leaves early with the reason or a short mark. Small helpers in the unnamed
 * namespace set the number formats and the mark for a missing value, which differs per format:
 * words or "-" on the console, null in JSON, an empty field in CSV. For files, checkWritable tests
 * a path and writeTextFile stores the finished text.
 */
#include "benchmarks/model_bench/bench_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "common/json_document.h"
#include "common/messages.h"
#include "common/output_file.h"
#include "common/text.h"

namespace modelbench {

namespace {

// `format` must consume exactly one double, since that is all that is passed; an int argument is
// converted on the way in. The text is cut at 63 characters, because snprintf keeps one byte of
// the buffer for the terminator.
std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string milliseconds(double value) { return formatted("%10.3f", value); }
// Takes a share in 0..1, not a percentage: 0.875 gives "87.5%".
std::string percent(double share) { return formatted("%.1f%%", share * 100); }

// Only exactly 1 takes the singular ending; 0 gets the plural one.
std::string threadsText(int threads) {
  return std::to_string(threads) + (threads == 1 ? msg::kBenchRowHeadingThread : msg::kBenchRowHeadingThreads);
}

std::string shapeOf(const std::vector<std::int64_t>& shape) { return shapeText(shape); }

// Pads on the right to `width` bytes. Text that fills or exceeds the width still gets one space,
// so neighbouring columns cannot run together, though the rest of that line shifts: "read" at
// width 10 gets six spaces, a 12-character name at width 12 becomes 13 characters.
std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// Tests `measured` first because an unmeasured Agreement still holds its defaults, and a cosine of
// 1 would read as perfect agreement. The top-5 part depends on its own flag, `gallery`.
std::string agreementText(const Agreement& agreement) {
  if (!agreement.measured) return msg::kBenchNoAgreement;
  // The cosine gets seven decimals because useful differences sit close to 1: 0.9999987 would
  // round to 1.0000 with four.
  std::string text = msg::kBenchAgreement + formatted("%.6g", agreement.maxAbsDiff) + msg::kBenchCosine +
                     formatted("%.7f", agreement.cosine);
  if (agreement.gallery) {
    text += msg::kBenchTop5Same + percent(agreement.top5Same) + msg::kBenchTop5Overlap + percent(agreement.top5Overlap);
  }
  return text;
}

// JSON ----------------------------------------------------------------------


std::string jsonNumber(double value) { return std::isfinite(value) ? formatted("%.9g", value) : "null"; }
std::string jsonInteger(long long value) { return std::to_string(value); }

// An empty shape gives "[]"; {1, 3, 224, 224} gives "[1,3,224,224]".
std::string jsonShape(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i > 0 ? "," : "") + std::to_string(shape[i]);
  return text + "]";
}

std::string jsonStats(const LatencySummary& s) {
  return "{\"min_ms\":" + jsonNumber(s.min) + ",\"median_ms\":" + jsonNumber(s.median) + ",\"mean_ms\":" +
         jsonNumber(s.mean) + ",\"p90_ms\":" + jsonNumber(s.p90) + ",\"p99_ms\":" + jsonNumber(s.p99) +
         ",\"max_ms\":" + jsonNumber(s.max) + "}";
}

// Used for single layers and for totals per type; the latter have an empty name, so `withName`
// false leaves the key out. `totalMilliseconds` is the time over every layer of the run, not the
// sum of the entries passed in, so the shares of a shortened list can add up to less than 1.
std::string jsonLayers(const std::vector<LayerTime>& layers, double totalMilliseconds, bool withName) {
  // The local string shares its name with the namespace `text`. That compiles because a name in
  // front of :: is looked up among namespaces and types only, so text::jsonString still finds the
  // function.
  std::string text = "[";
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const LayerTime& layer = layers[i];
    text += i > 0 ? "," : "";
    text += "{";
    if (withName) text += "\"name\":" + text::jsonString(layer.name) + ",";
    // A total of 0 gives share 0; dividing would give NaN and then null. With a total of 10 ms, a
    // layer of 2.5 ms has share 0.25.
    text += "\"type\":" + text::jsonString(layer.type) + ",\"time_ms\":" + jsonNumber(layer.milliseconds) +
            ",\"share\":" + jsonNumber(totalMilliseconds > 0 ? layer.milliseconds / totalMilliseconds : 0) + "}";
  }
  return text + "]";
}

// Builds one element of the "runs" array. A reader must expect keys to be absent as well as null:
// a skipped row ends after "skipped", and the layer keys appear only when the row has layer
// figures or a reason for lacking them.
std::string jsonRow(const RunRow& row) {
  std::string text = "{\"engine\":" + text::jsonString(row.engine) + ",\"backend\":" + text::jsonString(backendName(row.backend)) +
                     ",\"threads\":" + jsonInteger(row.threads);
  if (!row.skipped.empty()) return text + ",\"skipped\":" + text::jsonString(row.skipped) + "}";
  text += ",\"runs\":" + jsonInteger(row.runs);
  text += ",\"stages\":{\"read\":" + jsonStats(row.read) + ",\"prepare\":" + jsonStats(row.prepare) +
          ",\"inference\":" + jsonStats(row.inference) + ",\"flatten\":" + jsonStats(row.flatten) +
          ",\"total\":" + jsonStats(row.total) + "}";
  text += ",\"images_per_second\":" + jsonNumber(row.imagesPerSecond);
  // With a single stream there was no side-by-side pass, so its throughput is null and not the
  // stored 0, which would read as a measured rate.
  text += ",\"streams\":" + jsonInteger(row.streams) +
          ",\"streams_images_per_second\":" + (row.streams > 1 ? jsonNumber(row.streamImagesPerSecond) : "null");
  text += ",\"speed_up\":" + jsonNumber(row.speedUp) + ",\"speed_up_base_threads\":" + jsonInteger(row.baseThreads);
  // 0 means that no row with fewer threads was faster, written as null so that it is not taken for
  // a thread count.
  text += ",\"slower_than_threads\":" + (row.slowerThanThreads > 0 ? jsonInteger(row.slowerThanThreads) : "null");
  const Agreement& a = row.agreement;
  if (a.measured) {
    text += ",\"agreement\":{\"images\":" + jsonInteger(a.images) + ",\"max_abs_diff\":" + jsonNumber(a.maxAbsDiff) +
            ",\"cosine\":" + jsonNumber(a.cosine) + ",\"top5_same\":" + (a.gallery ? jsonNumber(a.top5Same) : "null") +
            ",\"top5_overlap\":" + (a.gallery ? jsonNumber(a.top5Overlap) : "null") + "}";
  } else {
    text += ",\"agreement\":null";
  }
  // This branch and the next each write a "layers" key, so a row must not have both a
  // `layersSkipped` reason and costliest layers, or the object would hold the key twice.
  if (!row.layersSkipped.empty()) text += ",\"layers_skipped\":" + text::jsonString(row.layersSkipped) + ",\"layers\":[]";
  if (!row.costliestLayers.empty()) {
    text += ",\"layers_ms\":" + jsonNumber(row.layersMilliseconds);
    text += ",\"layers\":" + jsonLayers(row.costliestLayers, row.layersMilliseconds, true);
    text += ",\"layer_types\":" + jsonLayers(row.layerTypes, row.layersMilliseconds, false);
  }
  return text + "}";
}

// Keeps a known 0 apart from an unknown value: the first prints 0, the second null.
std::string jsonOptional(const std::optional<std::int64_t>& value) {
  return value ? jsonInteger(*value) : "null";
}

// CSV -----------------------------------------------------------------------

using text::csvField;

// The columns are named as the JSON document's keys for the same figures;
// the model's facts are prefixed "model_" (its "path", "sha256"), the
// OpenCL device is its name.
constexpr const char* kCsvHeader =
    "kind,engine,backend,threads,stage,name,type,min_ms,median_ms,mean_ms,p90_ms,p99_ms,max_ms,time_ms,share,runs,"
    "images_per_second,speed_up,slower_than_threads,max_abs_diff,cosine,top5_same,top5_overlap,skipped,"
    "model_path,model_sha256,opencv_version,opencv_threads,processor,opencl_device,onnxruntime_version";

// Same nine digits as jsonNumber, so a figure reads the same in both files; a non-finite value
// leaves the field empty.
std::string csvNumber(double value) { return std::isfinite(value) ? formatted("%.9g", value) : ""; }

}  // namespace

std::string rowLabel(const RunRow& row) {
  return row.engine + ", " + backendName(row.backend) + ", " + threadsText(row.threads);
}

// Facts come from `report`; `options` only tells whether OpenCL was asked for and which folders
// were given. Without an image folder, `report.images` must hold at least one entry, because its
// first element is printed.
void printHeader(const BenchReport& report, const BenchOptions& options, std::ostream& out) {
  const ModelSummary& model = report.model;
  out << msg::kBenchModelHeading << '\n';
  out << msg::kBenchFile << model.file << '\n';
  out << msg::kBenchSize << model.bytes << msg::kBenchBytes << '\n';
  out << msg::kBenchSha256 << model.sha256 << '\n';
  for (const TensorSignature& input : model.inputs) out << msg::kBenchInput << input.name << ' ' << shapeOf(input.shape) << '\n';
  for (const OutputShape& output : model.outputs) out << msg::kBenchOutput << output.name << ' ' << shapeOf(output.shape) << '\n';
  out << msg::kBenchVectorLength << model.vectorLength << msg::kBenchFloats << '\n';
  // Tests whether the optional holds a value, not whether it is non-zero, so a count of 0 prints
  // as 0 and only a missing one as unknown. Weights and flops below follow the same rule.
  out << msg::kBenchLayerCount << (model.layerCount ? std::to_string(*model.layerCount) : msg::kBenchUnknown) << '\n';
  out << msg::kBenchWeights << (model.weightsBytes ? std::to_string(*model.weightsBytes) + msg::kBenchBytes : msg::kBenchUnknown) << '\n';
  out << msg::kBenchFlopsPrefix << model.fedWidth << "x" << model.fedHeight << msg::kBenchFlopsSuffix << (model.flops ? std::to_string(*model.flops) : msg::kBenchUnknown) << '\n';
  out << msg::kBenchFed << model.fedInput << msg::kBenchFedSuffix << '\n';
  out << model.inputLine << '\n';
  out << msg::kBenchRetrieval << (model.retrievalRefusal.empty() ? msg::kBenchRetrievalTakes
                                                                 : msg::kBenchRetrievalRefuses + model.retrievalRefusal)
      << '\n';

  const MachineFacts& machine = report.machine;
  out << msg::kBenchMachineHeading << '\n';
  out << msg::kBenchOpenCv << machine.opencvVersion << '\n';
  out << msg::kBenchThreads << machine.threads << msg::kBenchAllThreadsCpus << machine.cpus << '\n';
  out << msg::kBenchProcessor << machine.processor << '\n';
  if (!machine.onnxRuntimeVersion.empty()) out << msg::kBenchOnnxRuntime << machine.onnxRuntimeVersion << '\n';
  out << msg::kBenchCpuFeatures;
  for (std::size_t i = 0; i < machine.cpuFeatures.size(); ++i) out << (i > 0 ? " " : "") << machine.cpuFeatures[i];
  out << '\n';
  out << msg::kBenchOpenCl;
  // True when at least one requested backend is not the CPU; an empty list gives false. It only
  // matters when OpenCL is available but no device is recorded, where it separates "asked for,
  // none found" from "not asked for".
  const bool openclAsked = std::any_of(options.backends.begin(), options.backends.end(),
                                       [](Backend b) { return b != Backend::Cpu; });
  if (!machine.openclAvailable) {
    out << msg::kBenchOpenClNotAvailable;
  } else if (machine.openclDevice) {
    const OpenClDevice& device = *machine.openclDevice;
    out << msg::kBenchOpenClDevice << device.name << " (" << device.type << ", " << device.vendor << ", "
        << device.version << ")";
  } else {
    out << (openclAsked ? msg::kBenchOpenClNoDevice : msg::kBenchOpenClNotAsked);
  }
  out << '\n';

  out << msg::kBenchSettingsHeading << '\n';
  if (options.imagesDir.empty()) {
    out << msg::kBenchImages << report.images.front() << msg::kBenchOneImage << '\n';
  } else {
    out << msg::kBenchImages << options.imagesDir << ": " << report.images.size() << msg::kBenchImagesInFolder << '\n';
  }
  out << msg::kBenchWarmup << report.warmupRuns << msg::kBenchWarmupSuffix << '\n';
  // A time limit above 0 takes precedence over the run count, and only the one in force is
  // printed. toJson applies the same test.
  if (report.requestedSeconds > 0) {
    out << msg::kBenchTimed << report.requestedSeconds << msg::kBenchSecondsSuffix << '\n';
  } else {
    out << msg::kBenchTimed << report.requestedRuns << msg::kBenchRunsSuffix << '\n';
  }
  out << msg::kBenchReference << report.referenceEngine;
  if (!options.galleryDir.empty()) out << msg::kBenchGallery << options.galleryDir << msg::kBenchGallerySuffix;
  // std::endl also flushes, so the header is handed on before the caller starts any long work.
  out << std::endl;
}

void printRow(const RunRow& row, bool layers, std::ostream& out) {
  // The heading line is left open here: the skipped branch finishes it with its mark, the other
  // with the number of runs.
  out << '\n' << msg::kBenchRowHeadingPrefix << rowLabel(row);
  if (!row.skipped.empty()) {
    out << msg::kBenchRowSkipped << '\n' << msg::kBenchReason << row.skipped << std::endl;
    return;
  }
  out << ", " << row.runs << msg::kBenchRowRuns << '\n';
  out << msg::kBenchStageHeader << '\n';
  // Pointers into `row` avoid copying the five summaries and are valid for the whole call. The
  // names are the same literals as the JSON stage keys and the CSV stage column, so a rename has
  // to be made in all three places.
  const std::pair<const char*, const LatencySummary*> stages[] = {
      {"read", &row.read}, {"prepare", &row.prepare}, {"inference", &row.inference},
      {"flatten", &row.flatten}, {"total", &row.total}};
  for (const auto& [name, s] : stages) {
    // A 10-character name and six numbers 10 wide make a line of 70 characters; the column heading
    // text has to match these widths.
    out << padded(name, 10) << milliseconds(s->min) << milliseconds(s->median) << milliseconds(s->mean)
        << milliseconds(s->p90) << milliseconds(s->p99) << milliseconds(s->max) << '\n';
  }
  out << msg::kBenchThroughput << formatted("%.2f", row.imagesPerSecond) << msg::kBenchImagesPerSecond;
  if (row.streams > 1) {
    out << msg::kBenchStreamsThroughput << row.streams << msg::kBenchStreamsSideBySide
        << formatted("%.2f", row.streamImagesPerSecond) << msg::kBenchImagesPerSecond;
  }
  out << '\n';
  out << agreementText(row.agreement) << '\n';
  // `layers` governs the console only. toJson and toCsv write layer figures whenever the row holds
  // them.
  if (layers && !row.layersSkipped.empty()) out << msg::kBenchLayersNone << row.layersSkipped << '\n';
  if (layers && !row.costliestLayers.empty()) {
    out << msg::kBenchLayersHeading << '\n' << msg::kBenchLayerHeader << '\n';
    // The mean time over every layer, also those not listed, so the percentages of the costliest
    // layers need not reach 100. With 10 ms in all, a layer of 2.5 ms prints 25.0%; a total of 0
    // prints 0.0%.
    const double all = row.layersMilliseconds;
    for (const LayerTime& layer : row.costliestLayers) {
      out << milliseconds(layer.milliseconds) << formatted("%7.1f%%", all > 0 ? layer.milliseconds / all * 100 : 0)
          << "  " << padded(layer.type, 21) << ' ' << layer.name << '\n';
    }
    out << msg::kBenchLayerTypesHeading << '\n';
    for (const LayerTime& type : row.layerTypes) {
      out << milliseconds(type.milliseconds) << formatted("%7.1f%%", all > 0 ? type.milliseconds / all * 100 : 0)
          << "  " << type.type << '\n';
    }
    out << msg::kBenchLayersTotal << formatted("%.3f", all) << msg::kBenchMs << '\n';
  }
  out << std::flush;
}

void printSummary(const BenchReport& report, std::ostream& out) {
  out << '\n' << msg::kBenchSummaryHeading << '\n' << msg::kBenchSummaryHeader << '\n';
  // Follows the base thread count of the latest row that ran, for the single footnote under the
  // table. It stays 0 when every row was skipped, and the footnote is then left out.
  int base = 0;
  for (const RunRow& row : report.rows) {
    // The thread count passes through `formatted` as a double; "%8.0f" prints it without decimals,
    // right-aligned in eight characters.
    out << padded(row.engine, 12) << padded(backendName(row.backend), 12) << formatted("%8.0f", row.threads);
    if (!row.skipped.empty()) {
      out << msg::kBenchSummarySkipped << '\n';
      continue;
    }
    base = row.baseThreads;
    // Difference and cosine depend on `measured`, the top-5 share on `gallery`, so a row can show
    // the first two beside a "-" for the third. The widths are shared with the heading line and
    // must change together with it.
    out << formatted("%11.3f", row.total.median) << formatted("%11.2f", row.imagesPerSecond)
        << formatted("%9.2fx", row.speedUp) << "  "
        << padded(row.agreement.measured ? formatted("%.6g", row.agreement.maxAbsDiff) : "-", 14)
        << padded(row.agreement.measured ? formatted("%.7f", row.agreement.cosine) : "-", 11)
        << (row.agreement.gallery ? percent(row.agreement.top5Same) : "-");
    if (row.slowerThanThreads > 0) out << msg::kBenchSlowerThan << threadsText(row.slowerThanThreads);
    out << '\n';
  }
  if (base > 0) out << msg::kBenchSpeedUpBase << threadsText(base) << msg::kBenchSpeedUpBaseSuffix << '\n';
  out << std::flush;
}

// Concatenates the document by hand in a fixed key order. jsondoc::head supplies the first members
// without braces or a trailing comma, which is why "{" stands before it and a comma after it.
std::string toJson(const BenchReport& report) {
  const ModelSummary& model = report.model;
  std::string json = "{" + jsondoc::head("model-bench/1", "model-bench") + ",\"model\":{\"path\":" +
                     text::jsonString(model.file) + ",\"bytes\":" + jsonInteger(model.bytes) +
                     ",\"sha256\":" + text::jsonString(model.sha256) + ",\"inputs\":[";
  for (std::size_t i = 0; i < model.inputs.size(); ++i) {
    // The std::string around the literal is needed: the separator and the literal are both plain
    // character pointers, which + cannot join.
    json += (i > 0 ? "," : "") + std::string("{\"name\":") + text::jsonString(model.inputs[i].name) +
            ",\"shape\":" + jsonShape(model.inputs[i].shape) + "}";
  }
  json += "],\"outputs\":[";
  for (std::size_t i = 0; i < model.outputs.size(); ++i) {
    json += (i > 0 ? "," : "") + std::string("{\"name\":") + text::jsonString(model.outputs[i].name) +
            ",\"shape\":" + jsonShape(model.outputs[i].shape) + "}";
  }
  json += "],\"vector_length\":" + jsonInteger(static_cast<long long>(model.vectorLength)) +
          ",\"layer_count\":" +
          (model.layerCount ? jsonInteger(static_cast<long long>(*model.layerCount)) : std::string("null")) +
          ",\"flops\":" + jsonOptional(model.flops) + ",\"weights_bytes\":" + jsonOptional(model.weightsBytes) +
          ",\"fed_input\":" + text::jsonString(model.fedInput) + ",\"retrieval_refusal\":" +
          (model.retrievalRefusal.empty() ? std::string("null") : text::jsonString(model.retrievalRefusal)) + "}";

  const MachineFacts& machine = report.machine;
  json += ",\"machine\":{\"opencv_version\":" + text::jsonString(machine.opencvVersion) +
          ",\"opencv_threads\":" + jsonInteger(machine.threads) + ",\"cpus\":" + jsonInteger(machine.cpus) +
          ",\"processor\":" + text::jsonString(machine.processor) + ",\"cpu_features\":[";
  for (std::size_t i = 0; i < machine.cpuFeatures.size(); ++i) json += (i > 0 ? "," : "") + text::jsonString(machine.cpuFeatures[i]);
  json += "],\"onnxruntime_version\":" +
          (machine.onnxRuntimeVersion.empty() ? std::string("null") : text::jsonString(machine.onnxRuntimeVersion));
  json += ",\"opencl_available\":" + std::string(machine.openclAvailable ? "true" : "false") + ",\"opencl_device\":";
  // The key is already written at this point, so both branches must supply a value: an object, or
  // null when no device is recorded.
  if (machine.openclDevice) {
    const OpenClDevice& device = *machine.openclDevice;
    json += "{\"name\":" + text::jsonString(device.name) + ",\"vendor\":" + text::jsonString(device.vendor) +
            ",\"version\":" + text::jsonString(device.version) + ",\"type\":" + text::jsonString(device.type) + "}";
  } else {
    json += "null";
  }
  json += "}";

  json += ",\"settings\":{\"images\":[";
  for (std::size_t i = 0; i < report.images.size(); ++i) json += (i > 0 ? "," : "") + text::jsonString(report.images[i]);
  // Exactly one of "runs" and "time_per_row_s" is a number and the other is null, decided by
  // whether a time limit above 0 was requested.
  json += "],\"warmup_runs\":" + jsonInteger(report.warmupRuns) + ",\"runs\":" +
          (report.requestedSeconds > 0 ? "null" : jsonInteger(report.requestedRuns)) +
          ",\"time_per_row_s\":" + (report.requestedSeconds > 0 ? jsonNumber(report.requestedSeconds) : "null") +
          ",\"reference_engine\":" + text::jsonString(report.referenceEngine) + "}";

  json += ",\"runs\":[";
  // Points at the first row that has layer figures, so that the top-level "layers" key can repeat
  // its list outside "runs". If no row has any, the key holds an empty array.
  const RunRow* firstLayers = nullptr;
  for (std::size_t i = 0; i < report.rows.size(); ++i) {
    json += (i > 0 ? "," : "") + jsonRow(report.rows[i]);
    if (firstLayers == nullptr && !report.rows[i].costliestLayers.empty()) firstLayers = &report.rows[i];
  }
  json += "],\"layers\":";
  json += firstLayers != nullptr ? jsonLayers(firstLayers->costliestLayers, firstLayers->layersMilliseconds, true) : "[]";
  return json + "}\n";
}

// Each line must have the 31 fields of kCsvHeader, so every literal run of commas below stands for
// a fixed number of empty columns. Adding or moving a column means recounting those runs for each
// kind of line.
std::string toCsv(const BenchReport& report) {
  const MachineFacts& machine = report.machine;
  // The last seven columns, from model_path on, in header order. They are repeated on each data
  // line, so a single line can be read or filtered without the others.
  const std::string facts = csvField(report.model.file) + "," + report.model.sha256 + "," +
                            csvField(machine.opencvVersion) + "," + std::to_string(machine.threads) + "," +
                            csvField(machine.processor) + "," +
                            csvField(machine.openclDevice ? machine.openclDevice->name : std::string()) + "," +
                            csvField(machine.onnxRuntimeVersion);
  std::string csv = std::string(kCsvHeader) + "\n";
  for (const RunRow& row : report.rows) {
    // Columns 2 to 4, engine, backend and threads, which follow the kind on each data line.
    const std::string key = csvField(row.engine) + "," + backendName(row.backend) + "," + std::to_string(row.threads);
    if (!row.skipped.empty()) {
      // The reason belongs in column 24 and the key ends at column 4, so 20 separators lie between
      // them.
      csv += "skipped," + key + ",,,,,,,,,,,,,,,,,,,," + csvField(row.skipped) + "," + facts + "\n";
      continue;
    }
    const Agreement& a = row.agreement;
    // Columns 16 to 23, from runs to top5_overlap. The trailing comma moves on to the empty
    // "skipped" column, and the comma before `facts` then closes it.
    const std::string figures =
        std::to_string(row.runs) + "," + csvNumber(row.imagesPerSecond) + "," + csvNumber(row.speedUp) + "," +
        (row.slowerThanThreads > 0 ? std::to_string(row.slowerThanThreads) : "") + "," +
        (a.measured ? csvNumber(a.maxAbsDiff) : "") + "," + (a.measured ? csvNumber(a.cosine) : "") + "," +
        (a.gallery ? csvNumber(a.top5Same) : "") + "," + (a.gallery ? csvNumber(a.top5Overlap) : "") + ",";
    const std::pair<const char*, const LatencySummary*> stages[] = {
        {"read", &row.read}, {"prepare", &row.prepare}, {"inference", &row.inference},
        {"flatten", &row.flatten}, {"total", &row.total}};
    for (const auto& [name, s] : stages) {
      // Three commas after the stage name pass over name and type; three after the maximum pass
      // over time_ms and share. The figures of the whole run are repeated on all five stage lines,
      // so adding up the runs column would count them five times.
      csv += "stage," + key + "," + name + ",,," + csvNumber(s->min) + "," + csvNumber(s->median) + "," +
             csvNumber(s->mean) + "," + csvNumber(s->p90) + "," + csvNumber(s->p99) + "," + csvNumber(s->max) +
             ",,," + figures + "," + facts + "\n";
    }
    const double all = row.layersMilliseconds;
    for (const LayerTime& layer : row.costliestLayers) {
      // Two commas after the key leave the stage empty. Seven after the type skip the six latency
      // columns to reach time_ms, column 14; ten after the share, column 15, lead to model_path,
      // column 25.
      csv += "layer," + key + ",," + csvField(layer.name) + "," + csvField(layer.type) + ",,,,,,," +
             csvNumber(layer.milliseconds) + "," + csvNumber(all > 0 ? layer.milliseconds / all : 0) +
             ",,,,,,,,,," + facts + "\n";
    }
    // The row itself ran and has its stage lines above; only its layer figures are missing. The
    // reason goes into the same "skipped" column, so the kind tells the two cases apart.
    if (!row.layersSkipped.empty()) {
      csv += "layers_skipped," + key + ",,,,,,,,,,,,,,,,,,,," + csvField(row.layersSkipped) + "," + facts + "\n";
    }
    for (const LayerTime& type : row.layerTypes) {
      // Laid out like a layer line, with the name column empty as well: three commas lead from the
      // key straight to the type.
      csv += "layer_type," + key + ",,," + csvField(type.type) + ",,,,,,," + csvNumber(type.milliseconds) + "," +
             csvNumber(all > 0 ? type.milliseconds / all : 0) + ",,,,,,,,,," + facts + "\n";
    }
  }
  return csv;
}

// Passes on the two input files and the two input folders of `options` as separate groups. An
// empty refusal means that the path is accepted; any other text becomes the exception's message
// unchanged.
void checkWritable(const std::string& path, const BenchOptions& options) {
  const output::Inputs inputs{{options.modelPath, options.imagePath}, {options.imagesDir, options.galleryDir}};
  const std::string refusal = output::fileRefusal(path, inputs);
  if (!refusal.empty()) throw std::runtime_error(refusal);
}

void writeTextFile(const std::string& path, const std::string& text) { output::writeFile(path, text); }

}  // namespace modelbench
