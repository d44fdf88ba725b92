"""Writes the small test networks into the folder given as the first argument.

  two_outputs.onnx       two outputs of different sizes computed from the input
  three_outputs.onnx     three outputs of different sizes, declared in an order
                         that OpenCV 4.6 lists otherwise (a rotation, not a swap)
  candidates_2d.onnx     the fixed candidate table CANDIDATES, shape N x 9
  candidates_3d.onnx     the same table, shape 1 x N x 9
  candidates_4d.onnx     the same table, shape 1 x 1 x N x 9
  candidates_5col.onnx   rows of 5 values only (no class score), shape 3 x 5
  named_layers.onnx      layers named with and without the backbone keywords
  unnamed_layers.onnx    ten layers, none named with a keyword
  classifier45.onnx      a small convolutional classifier, output 1 x 45
  empty_graph.onnx       a valid model whose graph is empty: OpenCV loads it
                         as a network without layers

All weights come from a seeded generator, so every run writes the same bytes.
"""

import sys

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

import numpy as np
import onnx
from onnx import helper

from onnx_builder import INPUT_NAME, IR_VERSION, OPSET, PRODUCER, GraphBuilder, save

# One candidate per row: centre x, centre y, width, height (network-input
# pixels), objectness, then the scores of classes 0 to 3. The test of the
# detection decoding holds the records these rows must give.
HALF_UP = float(np.nextafter(np.float32(0.5), np.float32(1)))
HALF_DOWN = float(np.nextafter(np.float32(0.5), np.float32(0)))
CANDIDATES = [
    # thresholds
    [100, 100, 40, 40, 0.5, 1.5, 0, 0, 0],           # 0 objectness exactly 0.5: kept
    [200, 100, 40, 40, HALF_DOWN, 1.5, 0, 0, 0],     # 1 objectness just below 0.5: rejected
    [300, 100, 40, 40, 1.5, 0, 0.5, 0, 0],           # 2 best class score exactly 0.5: rejected
    [400, 100, 40, 40, 1.8, 0, HALF_UP, 0, 0],       # 3 best class score just above 0.5: kept
    [500, 100, 40, 40, 0.6, 0.6, 0, 0, 0],           # 4 0.6 x 0.6 = 0.36: dropped by suppression
    # class choice
    [100, 250, 60, 60, 0.95, 0.2, 0.9, 0.9, 0.1],    # 5 tie between classes 1 and 2: class 1
    [200, 250, 40, 40, 1.0, 0.1, 0.2, 0.3, 0.7],     # 6 best class is the last one
    # overlap: 8 overlaps 7 with IoU 0.74 and goes; 9 overlaps 7 with IoU 0.14 and stays
    [320, 320, 100, 100, 1.0, 0, 0, 0.98, 0],        # 7
    [335, 320, 100, 100, 1.0, 0, 0, 0.97, 0],        # 8
    [395, 320, 100, 100, 1.0, 0, 0, 0.96, 0],        # 9
    # clipping
    [10, 500, 60, 40, 1.0, 0.95, 0, 0, 0],           # 10 starts left of the image
    [500, 5, 40, 50, 1.0, 0, 0.94, 0, 0],            # 11 starts above the image
    [630, 250, 40, 40, 1.0, 0, 0, 0.93, 0],          # 12 runs past the right edge
    [250, 630, 40, 40, 1.0, 0, 0, 0, 0.92],          # 13 runs past the bottom edge
    [700, 400, 20, 20, 1.0, 0.91, 0, 0, 0],          # 14 starts right of the last column
    [400, 700, 20, 20, 1.0, 0.89, 0, 0, 0],          # 15 starts below the last row
    # 16 negative width. Kept small: OpenCV's suppression treats a box as
    # covering another when their areas sum to 0 or less.
    [560, 560, -20, 10, 1.0, 0.88, 0, 0, 0],
    [150.9, 450.7, 30.5, 20.25, 1.0, 0.87, 0, 0, 0], # 17 fractional: truncated toward zero
    [500, 400, 40, 40, float("nan"), 1.5, 0, 0, 0],  # 18 objectness NaN: rejected
]
SHORT_ROWS = [
    [100, 100, 40, 40, 0.9],
    [300, 300, 40, 40, 1.0],
    [500, 500, 40, 40, 0.7],
]


def zero_times_input(g, columns):
    """A 1 x columns tensor of zeros that still depends on the input."""
    pooled = g.node("GlobalAveragePool", [INPUT_NAME], "mean_pool")
    flat = g.node("Flatten", [pooled], "flatten", axis=1)
    zeros = g.const("zero_weights", np.zeros((columns, 3)))
    bias = g.const("no_bias", np.zeros(columns))
    return g.node("Gemm", [flat, zeros, bias], "zero_gemm", transB=1)


def table_network(rows, shape):
    """The constant table `rows` (added to zero times the input), reshaped to `shape`."""
    table = np.asarray(rows, dtype=np.float32)
    g = GraphBuilder("candidate_table")
    zeros = zero_times_input(g, table.size)
    values = g.const("table", table.reshape(1, -1))
    added = g.node("Add", [zeros, values], "add_table")
    target = g.const("table_shape", np.asarray(shape), dtype=np.int64)
    out = g.node("Reshape", [added, target], "candidates")
    return g.model([(out, shape)])


def two_outputs_network():
    """Output 1: the maximum of each channel over each 320x320 quadrant,
    1x3x2x2. Output 2: the mean of each channel, 1x3x1x1."""
    g = GraphBuilder("two_outputs")
    maxima = g.node("MaxPool", [INPUT_NAME], "quadrant_max", kernel_shape=[320, 320], strides=[320, 320])
    means = g.node("GlobalAveragePool", [INPUT_NAME], "channel_mean")
    return g.model([(maxima, [1, 3, 2, 2]), (means, [1, 3, 1, 1])])


def three_outputs_network():
    """Declared in this order: the maximum of each channel over each 320x320
    quadrant (1x3x2x2), the mean of each channel (1x3x1x1), the maximum of
    each channel over the left and right halves (1x3x1x2). OpenCV 4.6 lists
    its output layers by name: channel_mean, half_max, quadrant_max."""
    g = GraphBuilder("three_outputs")
    maxima = g.node("MaxPool", [INPUT_NAME], "quadrant_max", kernel_shape=[320, 320], strides=[320, 320])
    means = g.node("GlobalAveragePool", [INPUT_NAME], "channel_mean")
    halves = g.node("MaxPool", [INPUT_NAME], "half_max", kernel_shape=[640, 320], strides=[640, 320])
    return g.model([(maxima, [1, 3, 2, 2]), (means, [1, 3, 1, 1]), (halves, [1, 3, 1, 2])])


def conv_weights(rng, out_ch, in_ch, k):
    scale = np.sqrt(2.0 / (in_ch * k * k))
    return rng.standard_normal((out_ch, in_ch, k, k)) * scale


def named_layers_network(rng):
    """Selected by the keywords "backbone", "conv", "stage" (case-sensitive):
    backbone_conv1, deconv2, stage3_add. Not selected: Conv_0, Stage4_relu,
    head_pool, BACKBONE_tail, classifier."""
    g = GraphBuilder("named_layers")
    x = g.node("Conv", [INPUT_NAME, g.const("w1", conv_weights(rng, 4, 3, 8)), g.const("b1", np.zeros(4))],
               "backbone_conv1", kernel_shape=[8, 8], strides=[8, 8])                # 1x4x80x80
    a = g.node("Conv", [x, g.const("w0", conv_weights(rng, 4, 4, 1)), g.const("b0", np.zeros(4))],
               "Conv_0", kernel_shape=[1, 1])                                          # 1x4x80x80
    d = g.node("ConvTranspose", [a, g.const("w2", conv_weights(rng, 4, 4, 2)), g.const("b2", np.zeros(4))],
               "deconv2", kernel_shape=[2, 2], strides=[2, 2])                         # 1x4x160x160
    p = g.node("MaxPool", [d], "head_pool", kernel_shape=[4, 4], strides=[4, 4])       # 1x4x40x40
    s = g.node("Add", [p, p], "stage3_add")                                            # 1x4x40x40
    r = g.node("Relu", [s], "Stage4_relu")
    t = g.node("MaxPool", [r], "BACKBONE_tail", kernel_shape=[40, 40], strides=[40, 40])  # 1x4x1x1
    f = g.node("Flatten", [t], "flatten", axis=1)
    out = g.node("Gemm", [f, g.const("fc_w", rng.standard_normal((2, 4))), g.const("fc_b", np.zeros(2))],
                 "classifier", transB=1)
    return g.model([(out, [1, 2])])


def unnamed_layers_network():
    """Nine layers, none named with a keyword: layer_0 ... layer_8. OpenCV adds
    a tenth layer named like the graph output, so it reports ten names."""
    g = GraphBuilder("unnamed_layers")
    x = g.node("MaxPool", [INPUT_NAME], "layer_0", kernel_shape=[8, 8], strides=[8, 8])  # 1x3x80x80
    ops = ["Relu", "Sigmoid", "Relu", "Tanh", "Relu", "Sigmoid", "Abs"]
    for i, op in enumerate(ops, start=1):
        x = g.node(op, [x], "layer_%d" % i)
    out = g.node("MaxPool", [x], "layer_8", kernel_shape=[40, 40], strides=[40, 40])   # 1x3x2x2
    return g.model([(out, [1, 3, 2, 2])])


def classifier_network(rng):
    """Three strided convolutions, global pooling and a 45-way linear layer."""
    g = GraphBuilder("classifier45")
    x = INPUT_NAME
    channels = [3, 16, 32, 64]
    strides = [4, 2, 2]
    for i, stride in enumerate(strides):
        w = g.const("conv%d_w" % i, conv_weights(rng, channels[i + 1], channels[i], 3))
        b = g.const("conv%d_b" % i, rng.standard_normal(channels[i + 1]) * 0.1)
        x = g.node("Conv", [x, w, b], "conv%d" % i, kernel_shape=[3, 3], strides=[stride, stride], pads=[1, 1, 1, 1])
        x = g.node("Relu", [x], "relu%d" % i)
    x = g.node("GlobalAveragePool", [x], "pool")
    x = g.node("Flatten", [x], "flatten", axis=1)
    fc_w = g.const("fc_w", rng.standard_normal((45, 64)) * np.sqrt(1.0 / 64))
    fc_b = g.const("fc_b", rng.standard_normal(45) * 0.1)
    out = g.node("Gemm", [x, fc_w, fc_b], "logits", transB=1)
    return g.model([(out, [1, 45])])


def empty_graph_network():
    graph = helper.make_graph([], "empty_graph", [], [])
    model = helper.make_model(graph, producer_name=PRODUCER, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def main(out_dir):
    rng = np.random.default_rng(20240603)
    rows = len(CANDIDATES)
    save(two_outputs_network(), out_dir, "two_outputs.onnx")
    save(three_outputs_network(), out_dir, "three_outputs.onnx")
    save(table_network(CANDIDATES, [rows, 9]), out_dir, "candidates_2d.onnx")
    save(table_network(CANDIDATES, [1, rows, 9]), out_dir, "candidates_3d.onnx")
    save(table_network(CANDIDATES, [1, 1, rows, 9]), out_dir, "candidates_4d.onnx")
    save(table_network(SHORT_ROWS, [len(SHORT_ROWS), 5]), out_dir, "candidates_5col.onnx")
    save(named_layers_network(rng), out_dir, "named_layers.onnx")
    save(unnamed_layers_network(), out_dir, "unnamed_layers.onnx")
    save(classifier_network(rng), out_dir, "classifier45.onnx")
    save(empty_graph_network(), out_dir, "empty_graph.onnx")


if __name__ == "__main__":
    main(sys.argv[1])
