// Writes the MobileNetV2 of the nsfwjs package, shipped as two JavaScript
// modules (the layers-format topology with its weights manifest, and the
// weights as one base64 string), as plain files for the converter:
//   node dump_layers_model.js MODEL.min.js WEIGHTS.min.js OUT_DIR
// gives OUT_DIR/model.json ({modelTopology, weightsManifest}) and
// OUT_DIR/weights.bin (the weight bytes, in manifest order).
"use strict";
const fs = require("fs");
const path = require("path");

const [modelModule, weightsModule, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error("usage: node dump_layers_model.js MODEL.min.js WEIGHTS.min.js OUT_DIR");
  process.exit(2);
}
const model = require(path.resolve(modelModule));
const weights = require(path.resolve(weightsModule));
if (!model.modelTopology || !model.weightsManifest || typeof weights !== "string") {
  console.error("not a layers-format model and its weights: " + modelModule + ", " + weightsModule);
  process.exit(1);
}
fs.mkdirSync(outDir, { recursive: true });
fs.writeFileSync(path.join(outDir, "model.json"),
                 JSON.stringify({ modelTopology: model.modelTopology, weightsManifest: model.weightsManifest }));
fs.writeFileSync(path.join(outDir, "weights.bin"), Buffer.from(weights, "base64"));
