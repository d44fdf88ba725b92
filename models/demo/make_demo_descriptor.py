#!/usr/bin/python3
"""Writes demo_descriptor.onnx: the demo's image-descriptor network.

Input  "image":      1x3x640x640 float, R,G,B in [0, 1] (what the feature
                     extractor's blobFromImage gives: scale 1/255, RGB order).
Output "descriptor": 1x112 float of L2 norm 1 (within 1e-5 for every photo of
                     opencv-doc; a featureless picture, one flat grey, gives
                     a near-zero vector). Layout, in order:
  [0, 48)   colour layout: mean of 3 opponent channels (intensity, red-green,
            yellow-blue) per cell of a 4x4 grid, channel-major, cells
            row-major; the intensity channel made zero-mean over the cells;
  [48, 112) edge energy: mean |gradient| along 4 orientations (0, 45, 90,
            135 degrees) per cell of the 4x4 grid, orientation-major, cells
            row-major, times EDGE_WEIGHT.
The 112 values are L2-normalised together, so the L2 distance of two
descriptors lies in [0, 2], a picture and a brighter copy of it (gain or
offset) come out close, and photos with similar colour layout and edge
structure come out closer than unrelated ones.

Every weight is fixed by hand (no random draws), so the file is the same on
every run. Usage: make_demo_descriptor.py <output dir>
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUTPUT_NAME = "demo_descriptor.onnx"
OPSET = 11
INPUT_SIZE = 640
GRID = 4                 # cells per side of the pooling grid
COLOUR_SCALE = 8         # colour works on 80x80
EDGE_SCALE = 4           # edges work on 160x160
# Edges are weaker than colour differences (mean |gradient| per cell is
# typically 0.01-0.05 against colour means of 0.1-0.5); this weight lets both
# parts count about equally.
EDGE_WEIGHT = 4.0
EPSILON = 1e-6
DESCRIPTOR_LENGTH = 3 * GRID * GRID + 4 * GRID * GRID


def opponent_weights():
    # Rows: intensity, red-green, yellow-blue; columns: R, G, B.
    return np.array([[1 / 3, 1 / 3, 1 / 3],
                     [1 / 2, -1 / 2, 0],
                     [1 / 4, 1 / 4, -1 / 2]], dtype=np.float32).reshape(3, 3, 1, 1)


def grey_weights():
    return np.array([0.299, 0.587, 0.114], dtype=np.float32).reshape(1, 3, 1, 1)


def gradient_weights():
    # Sobel pairs along 0, 45, 90 and 135 degrees.
    horizontal = [[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]]
    diagonal = [[-2, -1, 0], [-1, 0, 1], [0, 1, 2]]
    vertical = [[-1, -2, -1], [0, 0, 0], [1, 2, 1]]
    anti_diagonal = [[0, 1, 2], [-1, 0, 1], [-2, -1, 0]]
    kernels = np.array([horizontal, diagonal, vertical, anti_diagonal], dtype=np.float32)
    return (kernels / 8.0).reshape(4, 1, 3, 3)


class Graph:
    """Collects nodes and constant tensors with generated, readable names."""

    def __init__(self):
        self.nodes = []
        self.initializers = []

    def const(self, name, array, dtype=np.float32):
        self.initializers.append(numpy_helper.from_array(np.asarray(array, dtype=dtype), name))
        return name

    def op(self, op_type, inputs, name, **attrs):
        self.nodes.append(helper.make_node(op_type, inputs, [name], name=name, **attrs))
        return name

    def pool(self, x, size, name):
        return self.op("AveragePool", [x], name, kernel_shape=[size, size], strides=[size, size])

    def l2_normalise(self, x, length, name):
        # x / sqrt(sum(x * x) + EPSILON) for a 1 x length tensor. The sum is
        # spread over every element by a product with a matrix of ones, so
        # the division needs no broadcasting (which OpenCV 4.6 refuses here).
        # EPSILON keeps an all-zero x at zero instead of NaN, and keeps the
        # rounding noise of a featureless picture (sums near 1e-15) from
        # being blown up to unit length; real photos have sums above 1e-2.
        squares = self.op("Mul", [x, x], name + "_squares")
        ones = self.const(name + "_ones", np.ones((length, length), np.float32))
        total = self.op("MatMul", [squares, ones], name + "_sum")
        padded = self.op("Add", [total, self.const(name + "_eps", [EPSILON])], name + "_padded")
        norm = self.op("Sqrt", [padded], name + "_norm")
        return self.op("Div", [x, norm], name)


def colour_part(g, image):
    small = g.pool(image, COLOUR_SCALE, "colour_downsample")
    opponent = g.op("Conv", [small, g.const("opponent_w", opponent_weights())], "opponent",
                    kernel_shape=[1, 1])
    cells = g.pool(opponent, INPUT_SIZE // COLOUR_SCALE // GRID, "colour_cells")
    # Remove the mean intensity over the cells so that a uniformly brighter
    # copy keeps its layout; the two colour-difference channels stay as they are.
    cell_mean = g.op("GlobalAveragePool", [cells], "colour_cell_mean")
    intensity_only = g.const("intensity_only", np.array([1, 0, 0]).reshape(1, 3, 1, 1))
    intensity_mean = g.op("Mul", [cell_mean, intensity_only], "intensity_mean")
    centred = g.op("Sub", [cells, intensity_mean], "colour_centred")
    return g.op("Flatten", [centred], "colour_flat", axis=1)


def edge_part(g, image):
    small = g.pool(image, EDGE_SCALE, "edge_downsample")
    grey = g.op("Conv", [small, g.const("grey_w", grey_weights())], "grey", kernel_shape=[1, 1])
    # Mirror padding, so the picture's own border is not seen as an edge.
    pads = g.const("grey_pads", [0, 0, 1, 1, 0, 0, 1, 1], np.int64)
    padded = g.op("Pad", [grey, pads], "grey_padded", mode="reflect")
    gradients = g.op("Conv", [padded, g.const("gradient_w", gradient_weights())], "gradients",
                     kernel_shape=[3, 3])
    energy = g.op("Abs", [gradients], "edge_energy")
    cells = g.pool(energy, INPUT_SIZE // EDGE_SCALE // GRID, "edge_cells")
    flat = g.op("Flatten", [cells], "edge_flat", axis=1)
    return g.op("Mul", [flat, g.const("edge_weight", [EDGE_WEIGHT])], "edge_weighted")


def build_model():
    g = Graph()
    image = "image"
    joined = g.op("Concat", [colour_part(g, image), edge_part(g, image)], "joined", axis=1)
    g.l2_normalise(joined, DESCRIPTOR_LENGTH, "descriptor")

    graph = helper.make_graph(
        g.nodes, "demo_descriptor",
        [helper.make_tensor_value_info(image, TensorProto.FLOAT, [1, 3, INPUT_SIZE, INPUT_SIZE])],
        [helper.make_tensor_value_info("descriptor", TensorProto.FLOAT, [1, DESCRIPTOR_LENGTH])],
        g.initializers)
    model = helper.make_model(graph, producer_name="image-retrieval-bench",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    onnx.checker.check_model(model)
    return model


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_demo_descriptor.py <output dir>")
    os.makedirs(sys.argv[1], exist_ok=True)
    onnx.save(build_model(), os.path.join(sys.argv[1], OUTPUT_NAME))


if __name__ == "__main__":
    main()
