// The reference outputs of the original model: TensorFlow.js (its one-file
// bundle, CPU backend, pure JavaScript) runs the layers-format MobileNetV2 on
// the same input blobs the converted network gets.
//   node tfjs_reference.js TF_MIN_JS MODEL_DIR LAYER HEIGHT WIDTH BLOB.f32...
// Each BLOB.f32 is 1x3xHEIGHTxWIDTH floats, R, G, B in [0, 1]; the model is
// given them channels-last and scaled to [-1, 1], as the converted network
// does inside. Writes BLOB.f32.embedding (LAYER's output averaged over
// height and width and L2-normalised) and BLOB.f32.scores (the model's
// output), as float32.
"use strict";
const fs = require("fs");
const path = require("path");

async function main() {
  const [bundle, modelDir, layer, heightText, widthText, ...blobs] = process.argv.slice(2);
  const tf = require(path.resolve(bundle));
  await tf.setBackend("cpu");
  const model = JSON.parse(fs.readFileSync(path.join(modelDir, "model.json")));
  const bytes = fs.readFileSync(path.join(modelDir, "weights.bin"));
  const entries = model.weightsManifest.flatMap((group) => group.weights);
  const weights = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  const original = await tf.loadLayersModel(tf.io.fromMemory(model.modelTopology, entries, weights));
  const both = tf.model({ inputs: original.inputs, outputs: [original.getLayer(layer).output, original.output] });
  const height = Number(heightText), width = Number(widthText);
  for (const blob of blobs) {
    const raw = fs.readFileSync(blob);
    const planes = new Float32Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.byteLength));
    const [embedding, scores] = tf.tidy(() => {
      const x = tf.tensor4d(planes, [1, 3, height, width]).transpose([0, 2, 3, 1]).mul(2).sub(1);
      const [features, output] = both.predict(x);
      const pooled = features.mean([1, 2]);
      return [pooled.div(pooled.square().sum().sqrt()), output];
    });
    fs.writeFileSync(blob + ".embedding", Buffer.from((await embedding.data()).buffer));
    fs.writeFileSync(blob + ".scores", Buffer.from((await scores.data()).buffer));
    tf.dispose([embedding, scores]);
  }
}

main().catch((error) => {
  console.error("tfjs_reference: " + error.message);
  process.exit(1);
});
