"""A tiny hand-made Keras-style model in TensorFlow.js layers format, its
conversion by convert_layers_model.py, and the expected outputs computed
with numpy, for the converter's test (real_network_test.cpp).

    python3 make_tiny_layers_model.py MODELS_DIR

Writes into OUT_DIR = MODELS_DIR/real_network_tiny:
  tiny/model.json, tiny/weights.bin  the model: weights quantized to uint8
                                     (min + scale * q), the manifest in
                                     another order than the layers
  input.f32                          one input blob 1x3x9x11, R, G, B in [0, 1]
  tiny_LAYER.onnx, LAYER.f32         for each layer kind: the converted
                                     network whose output is LAYER's own
                                     output (--raw), and numpy's value of it
                                     (1xCxHxW floats, channels first)
  tiny_embedding.onnx, embedding.f32 the average-pooled, L2-normalised output
                                     of "add"
  tiny_embedding_max.onnx, tiny_embedding_gem.onnx, embedding_max.f32,
  embedding_gem.f32                  the same with global maximum and
                                     generalised-mean (P = 3) pooling
  tiny_head.onnx, head.f32           the whole model to its softmax
The layers: a 3x3 convolution with "same" padding and a bias, batch
normalisation, ReLU6, a branch of a 3x3 max pooling of stride 2, a 3x3
average pooling of stride 1 with "same" padding (the border's windows
average only what they cover), batch normalisation without its scale, a
ReLU activation, a 3x1 convolution with "same" padding and a concatenation
of three maps over the channels; a zero padding folded into a 3x3 depthwise convolution
of stride 2, batch normalisation, ReLU, a 1x1 convolution, an add of the two
branches, average pooling, flatten, a dense layer with ReLU, dropout and a
dense layer with softmax. Seeded: the same files every time.
"""

import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import convert_layers_model  # noqa: E402

import onnx  # noqa: E402

HEIGHT, WIDTH = 9, 11
CHANNELS = 4
rng = np.random.default_rng(20261221)


def layer(kind, name, sources, **config):
    config["name"] = name
    return {"name": name, "class_name": kind, "config": config,
            "inbound_nodes": [[[s, 0, 0, {}] for s in sources]] if sources else []}


LAYERS = [
    layer("InputLayer", "input", [], batch_input_shape=[None, None, None, 3], dtype="float32"),
    layer("Conv2D", "conv", ["input"], filters=CHANNELS, kernel_size=[3, 3], strides=[1, 1], padding="same",
          dilation_rate=[1, 1], activation="linear", use_bias=True),
    layer("BatchNormalization", "conv_bn", ["conv"], axis=-1, epsilon=0.001),
    layer("ReLU", "relu6", ["conv_bn"], max_value=6, negative_slope=0, threshold=0),
    layer("MaxPooling2D", "max_window", ["relu6"], pool_size=[3, 3], strides=[2, 2], padding="valid",
          data_format="channels_last"),
    layer("AveragePooling2D", "average_window", ["relu6"], pool_size=[3, 3], strides=[1, 1], padding="same",
          data_format="channels_last"),
    layer("BatchNormalization", "unscaled_bn", ["average_window"], axis=3, epsilon=0.001, scale=False),
    layer("Activation", "activation", ["unscaled_bn"], activation="relu"),
    layer("Conv2D", "tall", ["activation"], filters=2, kernel_size=[3, 1], strides=[1, 1], padding="same",
          dilation_rate=[1, 1], activation="linear", use_bias=False),
    layer("Concatenate", "concatenate", ["conv_bn", "average_window", "tall"], axis=3),
    layer("ZeroPadding2D", "pad", ["relu6"], padding=[[0, 1], [0, 1]]),
    layer("DepthwiseConv2D", "depthwise", ["pad"], kernel_size=[3, 3], strides=[2, 2], padding="valid",
          depth_multiplier=1, activation="linear", use_bias=False),
    layer("BatchNormalization", "depthwise_bn", ["depthwise"], axis=-1, epsilon=0.001),
    layer("ReLU", "relu", ["depthwise_bn"], max_value=None, negative_slope=0, threshold=0),
    layer("Conv2D", "project", ["relu"], filters=CHANNELS, kernel_size=[1, 1], strides=[1, 1], padding="same",
          dilation_rate=[1, 1], activation="linear", use_bias=False),
    layer("Add", "add", ["depthwise_bn", "project"]),
    layer("AveragePooling2D", "pool", ["add"], pool_size=[4, 5], strides=[4, 5], padding="valid"),
    layer("Flatten", "flatten", ["pool"]),
    layer("Dense", "dense", ["flatten"], units=6, activation="relu", use_bias=True),
    layer("Dropout", "dropout", ["dense"], rate=0.5),
    layer("Dense", "scores", ["dropout"], units=3, activation="softmax", use_bias=True),
]

SHAPES = {
    "conv/kernel": [3, 3, 3, CHANNELS], "conv/bias": [CHANNELS],
    "conv_bn/gamma": [CHANNELS], "conv_bn/beta": [CHANNELS], "conv_bn/moving_mean": [CHANNELS],
    "conv_bn/moving_variance": [CHANNELS],
    "depthwise/depthwise_kernel": [3, 3, CHANNELS, 1],
    "depthwise_bn/gamma": [CHANNELS], "depthwise_bn/beta": [CHANNELS], "depthwise_bn/moving_mean": [CHANNELS],
    "depthwise_bn/moving_variance": [CHANNELS],
    "project/kernel": [1, 1, CHANNELS, CHANNELS],
    "unscaled_bn/beta": [CHANNELS], "unscaled_bn/moving_mean": [CHANNELS],
    "unscaled_bn/moving_variance": [CHANNELS],
    "tall/kernel": [3, 1, CHANNELS, 2],
    "dense/kernel": [CHANNELS, 6], "dense/bias": [6],
    "scores/kernel": [6, 3], "scores/bias": [3],
}


def quantized_weights():
    """The manifest (in a shuffled order), the bytes, and the dequantized
    values numpy computes with."""
    names = sorted(SHAPES, reverse=True)
    entries, chunks, values = [], [], {}
    for name in names:
        shape = SHAPES[name]
        q = rng.integers(0, 256, size=shape).astype(np.uint8)
        if name.endswith("moving_variance"):
            low, scale = 0.2, 0.01
        elif name.endswith("gamma"):
            low, scale = 0.5, 0.004
        else:
            low, scale = -1.2, 0.0095
        entries.append({"name": name, "shape": shape, "dtype": "float32",
                        "quantization": {"min": low, "scale": scale, "dtype": "uint8"}})
        chunks.append(q.tobytes())
        values[name] = np.float32(low) + np.float32(scale) * q.astype(np.float32)
    return entries, b"".join(chunks), values


def conv(x, kernel, stride, pads, groups=1):
    """NHWC convolution in float64; kernel kh x kw x in x out (groups == 1)
    or kh x kw x in x 1 (depthwise)."""
    top, left, bottom, right = pads
    x = np.pad(x, ((0, 0), (top, bottom), (left, right), (0, 0)))
    kh, kw = kernel.shape[:2]
    out_h = (x.shape[1] - kh) // stride + 1
    out_w = (x.shape[2] - kw) // stride + 1
    channels_out = kernel.shape[3] if groups == 1 else x.shape[3]
    out = np.zeros((1, out_h, out_w, channels_out))
    for i in range(out_h):
        for j in range(out_w):
            patch = x[0, i * stride:i * stride + kh, j * stride:j * stride + kw, :]
            if groups == 1:
                out[0, i, j, :] = np.tensordot(patch, kernel, axes=([0, 1, 2], [0, 1, 2]))
            else:
                out[0, i, j, :] = np.sum(patch * kernel[:, :, :, 0], axis=(0, 1))
    return out


def batch_norm(x, w, name):
    gamma = w.get(name + "/gamma", 1.0)
    return (x - w[name + "/moving_mean"]) / np.sqrt(w[name + "/moving_variance"] + 0.001) * gamma + \
        w[name + "/beta"]


def window_pool(x, size, stride, pad, reduce):
    """NHWC pooling over size x size windows moved by stride, with `pad`
    cells on every side left out of each window (TensorFlow's "same")."""
    _, height, width, _ = x.shape
    out_h = (height + 2 * pad - size) // stride + 1
    out_w = (width + 2 * pad - size) // stride + 1
    out = np.zeros((1, out_h, out_w, x.shape[3]))
    for i in range(out_h):
        for j in range(out_w):
            top, left = i * stride - pad, j * stride - pad
            window = x[0, max(top, 0):top + size, max(left, 0):left + size, :]
            out[0, i, j, :] = reduce(window, axis=(0, 1))
    return out


def forward(image_nchw, w):
    """Every layer's output, NHWC (or N x units), in float64."""
    out = {}
    x = image_nchw.transpose(0, 2, 3, 1).astype(np.float64)
    out["conv"] = conv(x, w["conv/kernel"], 1, (1, 1, 1, 1)) + w["conv/bias"]
    out["conv_bn"] = batch_norm(out["conv"], w, "conv_bn")
    out["relu6"] = np.minimum(np.maximum(out["conv_bn"], 0), 6)
    out["max_window"] = window_pool(out["relu6"], 3, 2, 0, np.max)
    out["average_window"] = window_pool(out["relu6"], 3, 1, 1, np.mean)
    out["unscaled_bn"] = batch_norm(out["average_window"], w, "unscaled_bn")
    out["activation"] = np.maximum(out["unscaled_bn"], 0)
    out["tall"] = conv(out["activation"], w["tall/kernel"], 1, (1, 0, 1, 0))
    out["concatenate"] = np.concatenate([out["conv_bn"], out["average_window"], out["tall"]], axis=3)
    out["depthwise"] = conv(out["relu6"], w["depthwise/depthwise_kernel"], 2, (0, 0, 1, 1), groups=CHANNELS)
    out["depthwise_bn"] = batch_norm(out["depthwise"], w, "depthwise_bn")
    out["relu"] = np.maximum(out["depthwise_bn"], 0)
    out["project"] = conv(out["relu"], w["project/kernel"], 1, (0, 0, 0, 0))
    out["add"] = out["depthwise_bn"] + out["project"]
    pooled = out["add"].mean(axis=(1, 2))
    out["embedding"] = normalised(pooled)
    out["embedding_max"] = normalised(out["add"].max(axis=(1, 2)))
    floored = np.maximum(out["add"], 1e-6)
    out["embedding_gem"] = normalised((floored ** 3).mean(axis=(1, 2)) ** (1 / 3))
    dense = np.maximum(pooled @ w["dense/kernel"] + w["dense/bias"], 0)
    logits = dense @ w["scores/kernel"] + w["scores/bias"]
    e = np.exp(logits - logits.max())
    out["head"] = e / e.sum()
    return out


def normalised(v):
    return v / np.sqrt(np.sum(v * v) + 1e-12)


def write_f32(path, array):
    np.asarray(array, dtype=np.float32).tofile(path)


def main(out_dir):
    model_dir = os.path.join(out_dir, "tiny")
    os.makedirs(model_dir, exist_ok=True)
    entries, data, values = quantized_weights()
    with open(os.path.join(model_dir, "model.json"), "w", encoding="utf-8") as f:
        json.dump({"modelTopology": {"keras_version": "2.2.4", "backend": "tensorflow",
                                     "model_config": {"class_name": "Model",
                                                      "config": {"name": "tiny", "layers": LAYERS}}},
                   "weightsManifest": [{"paths": ["group1-shard1of1"], "weights": entries}]}, f)
    with open(os.path.join(model_dir, "weights.bin"), "wb") as f:
        f.write(data)

    image = rng.random((1, 3, HEIGHT, WIDTH)).astype(np.float32)
    write_f32(os.path.join(out_dir, "input.f32"), image)
    expected = forward(image, values)

    layers, weights = convert_layers_model.read_layers_model(model_dir)
    for name in ["conv", "conv_bn", "relu6", "max_window", "average_window", "unscaled_bn", "activation", "tall",
                 "concatenate", "depthwise", "depthwise_bn", "relu", "project", "add"]:
        onnx.save(convert_layers_model.build(layers, weights, name, raw=True),
                  os.path.join(out_dir, "tiny_%s.onnx" % name))
        write_f32(os.path.join(out_dir, name + ".f32"), expected[name].transpose(0, 3, 1, 2))
    onnx.save(convert_layers_model.build(layers, weights, "add"), os.path.join(out_dir, "tiny_embedding.onnx"))
    write_f32(os.path.join(out_dir, "embedding.f32"), expected["embedding"])
    for kind, pooling in [("max", ("max", None)), ("gem", ("gem", 3.0))]:
        onnx.save(convert_layers_model.build(layers, weights, "add", pooling=pooling),
                  os.path.join(out_dir, "tiny_embedding_%s.onnx" % kind))
        write_f32(os.path.join(out_dir, "embedding_%s.f32" % kind), expected["embedding_" + kind])
    onnx.save(convert_layers_model.build(layers, weights, head=True), os.path.join(out_dir, "tiny_head.onnx"))
    write_f32(os.path.join(out_dir, "head.f32"), expected["head"])


if __name__ == "__main__":
    main(os.path.join(sys.argv[1], "real_network_tiny"))
