#!/usr/bin/env node
// The plain single-session pipeline the indexing benches are compared with:
// sharp (libvips) decodes each gallery image and resizes it to the network's
// input (640x640 unless --input-size says otherwise, stretched), each byte p
// of colour c becomes (p - mean[c]) / std[c] (by default p / 255 in 0..1),
// channels first in R, G, B order (B, G, R with --bgr), as the retrieval
// programs' input contract makes them with the same options; one ONNX
// Runtime session with every allowed processor as intra-op threads runs the
// network, one image after the other, and the first image's vector is
// compared by cosine with every vector of the gallery.
//
// Prints "images/s" of the loop (the session's loading and one warm-up run
// left out) and, with --json, the same figures as one JSON object.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

const usage = `Usage: pipeline.js --model FILE --gallery DIR [--threads N] [--input-size WxH] [--mean R,G,B]
                   [--std R,G,B] [--bgr] [--json FILE]

  --model FILE      ONNX network with one float input of 1x3xHxW
  --gallery DIR     folder of gallery images (.jpg, .jpeg, .png), not searched below
  --threads N       intra-op threads of the one session (default: the allowed processors, ${os.availableParallelism()} here)
  --input-size WxH  the network's input width and height (default: 640x640), the image stretched to it
  --mean R,G,B      subtracted from each colour, in 0-255 units (default: 0,0,0)
  --std R,G,B       the divisor of each colour after the mean, in 0-255 units (default: 255,255,255)
  --bgr             colour planes in B, G, R order (default: R, G, B)
  --json FILE     also write the figures to FILE
  --help          print this and exit 0
`;

function fail(text) {
  process.stderr.write(`pipeline.js: ${text}\n`);
  process.exit(255);
}

// "R,G,B": three finite numbers, each above 0 when `positive`.
function colourTriple(name, value, positive) {
  const parts = value.split(',');
  const numbers = parts.map(Number);
  const valid = parts.length === 3 && parts.every((part) => part.trim() !== '') &&
                numbers.every((n) => Number.isFinite(n) && (!positive || n > 0));
  if (!valid) fail(`${name} must be three numbers R,G,B${positive ? ', each above 0' : ''}: ${value}`);
  return numbers;
}

function parseArguments(argv) {
  const options = {
    threads: os.availableParallelism(), width: 640, height: 640, mean: [0, 0, 0], std: [255, 255, 255], bgr: false,
  };
  for (let i = 0; i < argv.length; ++i) {
    const name = argv[i];
    if (name === '--help') {
      process.stdout.write(usage);
      process.exit(0);
    }
    if (name === '--bgr') {
      options.bgr = true;
      continue;
    }
    if (!['--model', '--gallery', '--threads', '--json', '--input-size', '--mean', '--std'].includes(name)) {
      fail(`unknown option ${name}`);
    }
    if (i + 1 >= argv.length) fail(`${name} needs a value`);
    const value = argv[++i];
    if (name === '--threads') {
      if (!/^[1-9][0-9]{0,3}$/.test(value)) fail(`--threads must be a whole number from 1 to 9999: ${value}`);
      options.threads = Number(value);
    } else if (name === '--input-size') {
      const match = /^([1-9][0-9]{0,3})x([1-9][0-9]{0,3})$/.exec(value);
      if (!match || Number(match[1]) > 8192 || Number(match[2]) > 8192) {
        fail(`--input-size must be WIDTHxHEIGHT, each 1 to 8192: ${value}`);
      }
      options.width = Number(match[1]);
      options.height = Number(match[2]);
    } else if (name === '--mean' || name === '--std') {
      options[name.slice(2)] = colourTriple(name, value, name === '--std');
    } else {
      options[name.slice(2)] = value;
    }
  }
  if (!options.model) fail('--model is required');
  if (!options.gallery) fail('--gallery is required');
  return options;
}

function galleryImages(dir) {
  let names;
  try {
    names = fs.readdirSync(dir);
  } catch (error) {
    fail(`cannot list the gallery ${dir}: ${error.message}`);
  }
  const images = names.filter((name) => /\.(jpe?g|png)$/i.test(name)).sort().map((name) => path.join(dir, name));
  if (images.length === 0) fail(`no .jpg, .jpeg or .png images in ${dir}`);
  return images;
}

// The 1x3xHxW float input of the image at `file` under the options' contract.
async function inputTensor(ort, sharp, file, options) {
  const { width, height } = options;
  const pixels = await sharp(file).removeAlpha().resize(width, height, { fit: 'fill' }).raw().toBuffer();
  const plane = width * height;
  const values = new Float32Array(3 * plane);
  // Plane k holds colour order[k] (0 red, 1 green, 2 blue of sharp's R, G, B bytes).
  const order = options.bgr ? [2, 1, 0] : [0, 1, 2];
  for (let k = 0; k < 3; ++k) {
    const c = order[k];
    const scale = 1 / options.std[c];
    const offset = -options.mean[c] / options.std[c];
    const base = k * plane;
    for (let p = 0, i = c; p < plane; ++p, i += 3) values[base + p] = pixels[i] * scale + offset;
  }
  return new ort.Tensor('float32', values, [1, 3, height, width]);
}

function normalised(values) {
  let sum = 0;
  for (const v of values) sum += v * v;
  const norm = Math.sqrt(sum) || 1;
  return Float32Array.from(values, (v) => v / norm);
}

function cosine(a, b) {
  let dot = 0;
  for (let i = 0; i < a.length; ++i) dot += a[i] * b[i];
  return dot;
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const ort = require('onnxruntime-node');
  const sharp = require('sharp');
  // sharp's own worker threads (libvips) stay at the allowed processors.
  sharp.concurrency(os.availableParallelism());
  const images = galleryImages(options.gallery);

  let session;
  try {
    session = await ort.InferenceSession.create(options.model, {
      executionProviders: ['cpu'],
      intraOpNumThreads: options.threads,
      interOpNumThreads: 1,
      executionMode: 'sequential',
      graphOptimizationLevel: 'all',
    });
  } catch (error) {
    fail(`cannot load the network ${options.model}: ${error.message}`);
  }
  const inputName = session.inputNames[0];
  const outputName = session.outputNames[0];
  const run = async (file) => {
    let feeds;
    try {
      feeds = { [inputName]: await inputTensor(ort, sharp, file, options) };
    } catch (error) {
      fail(`cannot read the image ${file}: ${error.message}`);
    }
    const outputs = await session.run(feeds);
    return normalised(outputs[outputName].data);
  };

  await run(images[0]);  // warm-up, left out of the figures
  const start = process.hrtime.bigint();
  const vectors = [];
  for (const file of images) vectors.push(await run(file));
  const similarities = vectors.map((vector) => cosine(vectors[0], vector));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;

  let best = 1;
  for (let i = 2; i < similarities.length; ++i) if (similarities[i] > similarities[best]) best = i;
  const figures = {
    model: path.basename(options.model),
    images: images.length,
    threads: options.threads,
    input: `${options.width}x${options.height}`,
    cpus_allowed: os.availableParallelism(),
    seconds,
    images_per_second: images.length / seconds,
    onnxruntime: require('onnxruntime-node/package.json').version,
    sharp: require('sharp/package.json').version,
    libvips: sharp.versions.vips,
  };
  process.stdout.write(
    `pipeline: ${figures.model} at ${figures.input}, ${figures.images} images, 1 session x ${figures.threads} threads, ` +
      `${figures.cpus_allowed} CPUs allowed: ${seconds.toFixed(2)} s, ${figures.images_per_second.toFixed(1)} images/s\n`);
  if (images.length > 1) {
    process.stdout.write(`nearest to ${path.basename(images[0])}: ${path.basename(images[best])} ` +
                         `(cosine ${similarities[best].toFixed(4)})\n`);
  }
  if (options.json) {
    try {
      fs.writeFileSync(options.json, JSON.stringify(figures, null, 2) + '\n');
    } catch (error) {
      fail(`cannot write ${options.json}: ${error.message}`);
    }
  }
}

main().catch((error) => fail(error.message));
