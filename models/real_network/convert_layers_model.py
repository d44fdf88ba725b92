"""Converts a Keras model in TensorFlow.js layers format (model.json with its
weights manifest, and the weight bytes, as dump_layers_model.js writes them)
into an ONNX network both engines read (OpenCV 4.6's dnn and ONNX Runtime).

    python3 convert_layers_model.py MODEL_DIR OUT.onnx [--output LAYER]
        [--pooling avg|max|gem[:P]] [--raw] [--input-size WxH [--fixed-input]]
    python3 convert_layers_model.py MODEL_DIR OUT.onnx --head [--input-size WxH [--fixed-input]]

The network:
  input  "images": Nx3xHxW float, R, G, B in [0, 1] (the bench's default
         input, and what the package that publishes the weights feeds its
         model: the image divided by 255); the batch, height and width are
         dynamic, or with --fixed-input the height and width are
         --input-size's. OpenCV 4.6's importer works out every layer's
         shape when it reads the file, taking a dynamic height and width as
         0: "valid" windows then give negative sizes, and a Concatenate of
         branches that shrink differently is refused. A network with such
         layers (the InceptionV3) needs a fixed input. Nothing is put in front of the layers: they get the values
         they were trained on, channels-first.
  output by default "embedding": the output of LAYER pooled over height and
         width, per image, and L2-normalised per image, Nx C x1x1. Pooling:
         avg (global average, the default), max (global maximum) or gem[:P]
         (generalised mean, (mean of max(x, 1e-6)^P)^(1/P), P 3 when not
         given); with --raw the layer's own output, NxCxhxw; with --head
         "scores", the classifier's output (the model's last layer), with
         the model's fixed pooling replaced by global average pooling, so
         that at the model's trained size it is the model's own.
  metadata the input contract the network was trained with, as
         metadata_props the programs read as its defaults: `input_size`
         (WxH, when --input-size is given), `mean` "0,0,0", `std`
         "255,255,255", `resize` "stretch" and `channel_order` "rgb".

Layer kinds: InputLayer, ZeroPadding2D (folded into the convolution that
follows), Conv2D, DepthwiseConv2D, BatchNormalization (with or without its
scale), ReLU (with or without max_value), Activation (relu, softmax), Add,
Concatenate (over the channels), MaxPooling2D and AveragePooling2D with their
windows ("valid", or "same" at stride 1; an average over a window that
overlaps the border counts only the values inside, as TensorFlow's does),
an AveragePooling2D that feeds a Flatten (the classifier's pooling: as
global pooling), Flatten, Dense, Dropout (dropped: inference only). Weights quantized to uint8 or uint16 are
dequantized as min + scale * q (the manifest gives min and scale per
tensor), float32 ones taken as they are.

Written for OpenCV 4.6's importer: ReLU6 as relu(x) - relu(x - 6) (its Clip
with inputs fails), Dense as Gemm with transB=1, every node named uniquely,
the L2 norm without broadcasting (1x1 convolutions of ones sum the squares
and spread the sum back over the channels), opset 13.
"""

import argparse
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
EPSILON = 1e-12  # under the square root of the L2 norm
GEM_FLOOR = 1e-6  # generalised-mean pooling raises max(x, GEM_FLOOR) to its power
DEFAULT_GEM_POWER = 3.0


class ConversionError(Exception):
    pass


def read_layers_model(model_dir):
    """(layers, weights): the topology's layer list and a dict of float32
    arrays by weight name, dequantized."""
    with open(os.path.join(model_dir, "model.json"), encoding="utf-8") as f:
        model = json.load(f)
    with open(os.path.join(model_dir, "weights.bin"), "rb") as f:
        data = f.read()
    topology = model["modelTopology"]
    config = topology.get("model_config", topology)["config"]
    layers = config["layers"]
    weights = {}
    offset = 0
    for group in model["weightsManifest"]:
        for entry in group["weights"]:
            count = int(np.prod(entry["shape"])) if entry["shape"] else 1
            quantization = entry.get("quantization")
            if quantization:
                dtype = {"uint8": np.uint8, "uint16": np.uint16}[quantization["dtype"]]
                size = count * np.dtype(dtype).itemsize
                q = np.frombuffer(data, dtype=dtype, count=count, offset=offset).astype(np.float32)
                values = np.float32(quantization["min"]) + np.float32(quantization["scale"]) * q
            else:
                if entry["dtype"] != "float32":
                    raise ConversionError("weight %s has dtype %s" % (entry["name"], entry["dtype"]))
                size = count * 4
                values = np.frombuffer(data, dtype="<f4", count=count, offset=offset)
            offset += size
            weights[entry["name"]] = values.astype(np.float32).reshape(entry["shape"])
    if offset != len(data):
        raise ConversionError("the manifest covers %d bytes, weights.bin has %d" % (offset, len(data)))
    return layers, weights


def inbound(layer):
    nodes = layer.get("inbound_nodes") or []
    return [entry[0] for entry in nodes[0]] if nodes else []


class Graph:
    def __init__(self):
        self.nodes = []
        self.initializers = []

    def const(self, name, array):
        self.initializers.append(numpy_helper.from_array(np.asarray(array, dtype=np.float32), name))
        return name

    def op(self, op_type, inputs, name, **attrs):
        self.nodes.append(helper.make_node(op_type, inputs, [name], name=name, **attrs))
        return name


def weight(weights, layer, key):
    name = layer["name"] + "/" + key
    if name not in weights:
        raise ConversionError("no weight %s" % name)
    return weights[name]


def activation(g, x, kind, name):
    if kind in (None, "linear"):
        return x
    if kind == "relu":
        return g.op("Relu", [x], name + "_relu")
    if kind == "softmax":
        return g.op("Softmax", [x], name + "_softmax", axis=1)
    raise ConversionError("activation %s of %s" % (kind, name))


def window_pads(padding, kernel, strides, name):
    """ONNX pads [top, left, bottom, right] of a window of size `kernel`
    moved by `strides` under Keras's padding "valid" or "same"."""
    if padding == "valid":
        return [0, 0, 0, 0]
    if padding == "same":
        if list(strides) != [1, 1] or kernel[0] % 2 == 0 or kernel[1] % 2 == 0:
            # TensorFlow's "same" then depends on the input size's parity,
            # which a network of any input size cannot know.
            raise ConversionError("padding 'same' with stride %s, window %s of %s" % (strides, kernel, name))
        return [kernel[0] // 2, kernel[1] // 2, kernel[0] // 2, kernel[1] // 2]
    raise ConversionError("padding %s of %s" % (padding, name))


def conv_pads(config, pending_pad, name):
    """ONNX pads [top, left, bottom, right] from the layer's padding and a
    ZeroPadding2D folded into it."""
    if config.get("dilation_rate", [1, 1]) != [1, 1]:
        raise ConversionError("dilation of %s" % name)
    pads = window_pads(config["padding"], config["kernel_size"], config.get("strides", [1, 1]), name)
    if pending_pad is not None:
        (top, bottom), (left, right) = pending_pad
        pads = [pads[0] + top, pads[1] + left, pads[2] + bottom, pads[3] + right]
    return pads


def zero_padding(config, name):
    padding = config["padding"]
    if isinstance(padding, int):
        padding = [[padding, padding], [padding, padding]]
    elif isinstance(padding[0], int):
        padding = [[padding[0], padding[0]], [padding[1], padding[1]]]
    return padding


def relu(g, x, config, name):
    if config.get("negative_slope", 0) not in (0, None) or config.get("threshold", 0) not in (0, None):
        raise ConversionError("leaky or thresholded ReLU %s" % name)
    max_value = config.get("max_value")
    if max_value is None:
        return g.op("Relu", [x], name)
    # min(relu(x), m) = relu(x) - relu(x - m)
    lower = g.op("Relu", [x], name + "_lower")
    shifted = g.op("Sub", [x, g.const(name + "_max", [np.float32(max_value)])], name + "_shifted")
    upper = g.op("Relu", [shifted], name + "_upper")
    return g.op("Sub", [lower, upper], name)


def pooling_window(config, name):
    """(kernel, strides, pads) of a MaxPooling2D or AveragePooling2D."""
    if config.get("data_format", "channels_last") != "channels_last":
        raise ConversionError("data format %s of %s" % (config.get("data_format"), name))
    kernel = list(config["pool_size"])
    strides = list(config.get("strides") or kernel)
    return kernel, strides, window_pads(config["padding"], kernel, strides, name)


def flattened_layers(layers):
    """The names of the layers whose output a Flatten reads."""
    return {source for layer in layers if layer["class_name"] == "Flatten" for source in inbound(layer)}


def convert_layers(g, layers, weights, stop_at):
    """Adds the layers up to and including `stop_at` (every layer when None)
    and returns {layer name: ONNX tensor name}."""
    produced = {}
    pending_pads = {}  # ZeroPadding2D name -> (its input, its padding)
    before_flatten = flattened_layers(layers)
    for layer in layers:
        kind = layer["class_name"]
        config = layer["config"]
        name = layer["name"]
        sources = inbound(layer)
        if kind == "InputLayer":
            produced[name] = "images"
        elif kind == "ZeroPadding2D":
            pending_pads[name] = (sources[0], zero_padding(config, name))
        elif kind in ("Conv2D", "DepthwiseConv2D"):
            source, pad = sources[0], None
            if source in pending_pads:
                source, pad = pending_pads[source]
            pads = conv_pads(config, pad, name)
            if kind == "Conv2D":
                kernel = weight(weights, layer, "kernel")  # kh x kw x in x out
                w = kernel.transpose(3, 2, 0, 1)
                group = 1
            else:
                kernel = weight(weights, layer, "depthwise_kernel")  # kh x kw x in x multiplier
                kh, kw, cin, multiplier = kernel.shape
                w = kernel.transpose(2, 3, 0, 1).reshape(cin * multiplier, 1, kh, kw)
                group = cin
            inputs = [produced[source], g.const(name + "_w", w)]
            if config.get("use_bias", True):
                inputs.append(g.const(name + "_b", weight(weights, layer, "bias")))
            linear = config.get("activation") in (None, "linear")
            conv = g.op("Conv", inputs, name if linear else name + "_conv", kernel_shape=list(w.shape[2:]),
                        strides=config.get("strides", [1, 1]), pads=pads, group=group)
            produced[name] = activation(g, conv, config.get("activation"), name)
        elif kind == "BatchNormalization":
            if config.get("axis", -1) not in (-1, 3, [3]):
                raise ConversionError("batch normalisation over axis %s of %s" % (config.get("axis"), name))
            channels = weight(weights, layer, "moving_mean").shape[0]
            gamma = weight(weights, layer, "gamma") if config.get("scale", True) else np.ones(channels, np.float32)
            beta = weight(weights, layer, "beta") if config.get("center", True) else np.zeros(channels, np.float32)
            produced[name] = g.op(
                "BatchNormalization",
                [produced[sources[0]], g.const(name + "_gamma", gamma), g.const(name + "_beta", beta),
                 g.const(name + "_mean", weight(weights, layer, "moving_mean")),
                 g.const(name + "_variance", weight(weights, layer, "moving_variance"))],
                name, epsilon=float(config.get("epsilon", 1e-3)))
        elif kind == "ReLU":
            produced[name] = relu(g, produced[sources[0]], config, name)
        elif kind == "Activation":
            produced[name] = activation(g, produced[sources[0]], config["activation"], name)
        elif kind == "Add":
            if len(sources) != 2:
                raise ConversionError("Add of %d inputs in %s" % (len(sources), name))
            produced[name] = g.op("Add", [produced[sources[0]], produced[sources[1]]], name)
        elif kind == "GlobalAveragePooling2D" or (kind == "AveragePooling2D" and name in before_flatten):
            # The classifier's pooling: its fixed window covers the whole
            # map at the model's trained size; global pooling gives the same
            # there and takes any other size.
            produced[name] = g.op("GlobalAveragePool", [produced[sources[0]]], name)
        elif kind in ("AveragePooling2D", "MaxPooling2D"):
            kernel, strides, pads = pooling_window(config, name)
            if kind == "MaxPooling2D":
                produced[name] = g.op("MaxPool", [produced[sources[0]]], name, kernel_shape=kernel,
                                      strides=strides, pads=pads)
            else:
                produced[name] = g.op("AveragePool", [produced[sources[0]]], name, kernel_shape=kernel,
                                      strides=strides, pads=pads, count_include_pad=0)
        elif kind == "Concatenate":
            if config.get("axis", -1) not in (-1, 3):
                raise ConversionError("concatenation over axis %s of %s" % (config.get("axis"), name))
            produced[name] = g.op("Concat", [produced[source] for source in sources], name, axis=1)
        elif kind == "Flatten":
            # After global pooling (1xCx1x1) channels-first and channels-last
            # flattening agree.
            produced[name] = g.op("Flatten", [produced[sources[0]]], name, axis=1)
        elif kind == "Dense":
            kernel = weight(weights, layer, "kernel")  # in x out
            inputs = [produced[sources[0]], g.const(name + "_w", kernel.T)]
            inputs.append(g.const(name + "_b", weight(weights, layer, "bias") if config.get("use_bias", True)
                                  else np.zeros(kernel.shape[1], np.float32)))
            gemm = g.op("Gemm", inputs, name + "_gemm", transB=1)
            produced[name] = activation(g, gemm, config.get("activation"), name)
        elif kind == "Dropout":
            produced[name] = produced[sources[0]]
        else:
            raise ConversionError("layer kind %s (%s)" % (kind, name))
        if name == stop_at:
            return produced
    if stop_at is not None:
        raise ConversionError("no layer %s" % stop_at)
    return produced


def l2_normalised(g, x, channels, name):
    """x / sqrt(sum of squares + EPSILON) for a 1xCx1x1 tensor, without
    broadcasting: the sum and its spreading are 1x1 convolutions of ones."""
    squares = g.op("Mul", [x, x], name + "_squares")
    total = g.op("Conv", [squares, g.const(name + "_sum_w", np.ones((1, channels, 1, 1)))], name + "_sum",
                 kernel_shape=[1, 1])
    spread = g.op("Conv", [total, g.const(name + "_spread_w", np.ones((channels, 1, 1, 1)))], name + "_spread",
                  kernel_shape=[1, 1])
    padded = g.op("Add", [spread, g.const(name + "_eps", [EPSILON])], name + "_padded")
    norm = g.op("Sqrt", [padded], name + "_norm")
    return g.op("Div", [x, norm], name)


def parse_pooling(text):
    """("avg"|"max"|"gem", power) from "avg", "max", "gem" or "gem:P"."""
    kind, _, power = text.partition(":")
    if kind in ("avg", "max") and not power:
        return kind, None
    if kind == "gem":
        try:
            value = float(power) if power else DEFAULT_GEM_POWER
        except ValueError:
            value = 0
        if value > 0 and np.isfinite(value):
            return kind, value
    raise ConversionError("pooling %s: expected avg, max, gem or gem:P with P above 0" % text)


def pooled(g, x, pooling, name):
    """x (NxCxhxw) pooled over height and width per image: NxCx1x1."""
    kind, power = pooling
    if kind == "avg":
        return g.op("GlobalAveragePool", [x], name)
    if kind == "max":
        return g.op("GlobalMaxPool", [x], name)
    # max(x, floor) = relu(x - floor) + floor, then (mean x^P)^(1/P)
    shifted = g.op("Sub", [x, g.const(name + "_floor", [GEM_FLOOR])], name + "_shifted")
    floored = g.op("Add", [g.op("Relu", [shifted], name + "_relu"), g.const(name + "_floor_back", [GEM_FLOOR])],
                   name + "_floored")
    raised = g.op("Pow", [floored, g.const(name + "_power", [power])], name + "_raised")
    mean = g.op("GlobalAveragePool", [raised], name + "_mean")
    return g.op("Pow", [mean, g.const(name + "_root", [1.0 / power])], name)


def pooling_name(pooling):
    kind, power = pooling
    return kind if kind != "gem" else "gem:%g" % power


def output_channels(layers, weights, name):
    """The channel count of layer `name`'s output."""
    by_name = {layer["name"]: layer for layer in layers}
    layer = by_name[name]
    kind = layer["class_name"]
    if kind == "Conv2D":
        return weight(weights, layer, "kernel").shape[3]
    if kind == "DepthwiseConv2D":
        k = weight(weights, layer, "depthwise_kernel")
        return k.shape[2] * k.shape[3]
    if kind == "BatchNormalization":
        return weight(weights, layer, "moving_mean").shape[0]
    if kind == "Dense":
        return weight(weights, layer, "kernel").shape[1]
    if kind == "Concatenate":
        return sum(output_channels(layers, weights, source) for source in inbound(layer))
    return output_channels(layers, weights, inbound(layer)[0])


def build(layers, weights, output_layer=None, raw=False, head=False, pooling=("avg", None), input_size=None,
          graph_name="mobilenet_v2", fixed_input=False):
    if fixed_input and input_size is None:
        raise ConversionError("a fixed input needs its size")
    input_dims = [input_size[1], input_size[0]] if fixed_input else ["height", "width"]
    g = Graph()
    if head:
        produced = convert_layers(g, layers, weights, None)
        last = layers[-1]["name"]
        out_name = g.op("Identity", [produced[last]], "scores")
        out_shape = ["batch", output_channels(layers, weights, last)]
    else:
        if output_layer is None:
            raise ConversionError("no output layer given")
        produced = convert_layers(g, layers, weights, output_layer)
        channels = output_channels(layers, weights, output_layer)
        if raw:
            out_name = g.op("Identity", [produced[output_layer]], "features")
            out_shape = ["batch", channels, "out_height", "out_width"]
        else:
            pooled_map = pooled(g, produced[output_layer], pooling, "pooled")
            out_name = l2_normalised(g, pooled_map, channels, "embedding")
            out_shape = ["batch", channels, 1, 1]
    graph = helper.make_graph(
        g.nodes, graph_name if not head else graph_name + "_head",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, ["batch", 3] + input_dims)],
        [helper.make_tensor_value_info(out_name, TensorProto.FLOAT, out_shape)],
        initializer=g.initializers)
    model = helper.make_model(graph, producer_name="image-retrieval convert_layers_model.py",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    contract = {"mean": "0,0,0", "std": "255,255,255", "resize": "stretch", "channel_order": "rgb"}
    if input_size is not None:
        contract["input_size"] = "%dx%d" % input_size
    if not head and not raw:
        contract["descriptor"] = "%s, %s pooling, L2-normalised" % (output_layer, pooling_name(pooling))
    onnx.helper.set_model_props(model, contract)
    onnx.checker.check_model(model)
    return model


def parse_input_size(text):
    width, sep, height = text.partition("x")
    if sep and width.isdigit() and height.isdigit() and int(width) > 0 and int(height) > 0:
        return int(width), int(height)
    raise ConversionError("input size %s: expected WIDTHxHEIGHT" % text)


def main(argv):
    parser = argparse.ArgumentParser(description="TensorFlow.js layers model to ONNX")
    parser.add_argument("model_dir", help="folder with model.json and weights.bin")
    parser.add_argument("out", help="the ONNX file to write")
    parser.add_argument("--output", help="the layer whose pooled, L2-normalised output is the embedding")
    parser.add_argument("--pooling", default="avg", help="avg, max, gem or gem:P (default avg)")
    parser.add_argument("--raw", action="store_true", help="the layer's own output, neither pooled nor normalised")
    parser.add_argument("--head", action="store_true", help="the whole model, to its last layer")
    parser.add_argument("--input-size", help="WxH the network was trained at, written into its metadata")
    parser.add_argument("--fixed-input", action="store_true",
                        help="declare the input's height and width as --input-size instead of dynamic")
    args = parser.parse_args(argv)
    try:
        pooling = parse_pooling(args.pooling)
        input_size = parse_input_size(args.input_size) if args.input_size else None
        layers, weights = read_layers_model(args.model_dir)
        graph_name = os.path.basename(args.out).split(".")[0]
        if graph_name.endswith("_head"):
            graph_name = graph_name[:-len("_head")]
        model = build(layers, weights, args.output, args.raw, args.head, pooling, input_size, graph_name,
                      args.fixed_input)
    except (ConversionError, OSError, KeyError, ValueError) as e:
        print("convert_layers_model: %s: %s" % (args.model_dir, e), file=sys.stderr)
        return 1
    tmp = args.out + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
