// Writes a Keras model of the nsfwjs package, shipped as JavaScript modules
// (the layers-format topology with its weights manifest, and the weights as
// base64 strings, one module per shard), as plain files for the converter:
//   node dump_layers_model.js MODEL.min.js WEIGHTS.min.js... OUT_DIR
// gives OUT_DIR/model.json ({modelTopology, weightsManifest}) and
// OUT_DIR/weights.bin (the weight bytes of every shard, in the order the
// manifest lists its paths). The shard modules must be given in that order.
"use strict";
const fs = require("fs");
const path = require("path");

const args = process.argv.slice(2);
if (args.length < 3) {
  console.error("usage: node dump_layers_model.js MODEL.min.js WEIGHTS.min.js... OUT_DIR");
  process.exit(2);
}
const modelModule = args[0];
const weightModules = args.slice(1, -1);
const outDir = args[args.length - 1];
const model = require(path.resolve(modelModule));
if (!model.modelTopology || !model.weightsManifest) {
  console.error("not a layers-format model: " + modelModule);
  process.exit(1);
}
const shardNames = model.weightsManifest.flatMap((group) => group.paths);
if (shardNames.length !== weightModules.length) {
  console.error(modelModule + " names " + shardNames.length + " weight shards, " + weightModules.length + " given");
  process.exit(1);
}
const shards = weightModules.map((file, i) => {
  if (path.basename(file, ".min.js") !== shardNames[i]) {
    console.error("weight shard " + (i + 1) + " of " + modelModule + " is " + shardNames[i] + ", given " + file);
    process.exit(1);
  }
  const weights = require(path.resolve(file));
  if (typeof weights !== "string") {
    console.error("not a weights module: " + file);
    process.exit(1);
  }
  return Buffer.from(weights, "base64");
});
fs.mkdirSync(outDir, { recursive: true });
fs.writeFileSync(path.join(outDir, "model.json"),
                 JSON.stringify({ modelTopology: model.modelTopology, weightsManifest: model.weightsManifest }));
fs.writeFileSync(path.join(outDir, "weights.bin"), Buffer.concat(shards));
