// The reference outputs of the original model: TensorFlow.js (its one-file
// bundle, CPU backend, pure JavaScript) runs the layers-format network fed
// as the package that publishes it feeds it (its classify code): the 8-bit
// R, G, B pixels made floats and divided by 255, resized bilinearly (corners
// aligned) only when they are not already the model's size.
//   node tfjs_reference.js TF_MIN_JS MODEL_DIR LAYER POOLING HEIGHT WIDTH PIXELS.rgb...
// Each PIXELS.rgb is HEIGHT x WIDTH x 3 bytes, R, G, B, row after row.
// Writes PIXELS.rgb.embedding (LAYER's output pooled over height and width,
// POOLING avg, max or gem:P, then L2-normalised) and PIXELS.rgb.scores (the
// model's output), as float32.
"use strict";
const fs = require("fs");
const path = require("path");

function pool(features, pooling) {
  const [kind, power] = pooling.split(":");
  if (kind === "avg") return features.mean([1, 2]);
  if (kind === "max") return features.max([1, 2]);
  const p = Number(power || 3);
  return features.maximum(1e-6).pow(p).mean([1, 2]).pow(1 / p);
}

async function main() {
  const [bundle, modelDir, layer, pooling, heightText, widthText, ...images] = process.argv.slice(2);
  const tf = require(path.resolve(bundle));
  await tf.setBackend("cpu");
  const model = JSON.parse(fs.readFileSync(path.join(modelDir, "model.json")));
  const bytes = fs.readFileSync(path.join(modelDir, "weights.bin"));
  const entries = model.weightsManifest.flatMap((group) => group.weights);
  const weights = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  const original = await tf.loadLayersModel(tf.io.fromMemory(model.modelTopology, entries, weights));
  const both = tf.model({ inputs: original.inputs, outputs: [original.getLayer(layer).output, original.output] });
  const size = original.inputs[0].shape[1] || 224;
  const height = Number(heightText), width = Number(widthText);
  for (const image of images) {
    const pixels = new Int32Array(fs.readFileSync(image));
    const [embedding, scores] = tf.tidy(() => {
      const img = tf.tensor3d(pixels, [height, width, 3], "int32");
      let x = img.toFloat().div(tf.scalar(255));
      if (height !== size || width !== size) x = tf.image.resizeBilinear(x, [size, size], true);
      const [features, output] = both.predict(x.reshape([1, size, size, 3]));
      const pooled = pool(features, pooling);
      return [pooled.div(pooled.square().sum().sqrt()), output];
    });
    fs.writeFileSync(image + ".embedding", Buffer.from((await embedding.data()).buffer));
    fs.writeFileSync(image + ".scores", Buffer.from((await scores.data()).buffer));
    tf.dispose([embedding, scores]);
  }
}

main().catch((error) => {
  console.error("tfjs_reference: " + error.message);
  process.exit(1);
});
