#!/usr/bin/python3
"""Writes demo_descriptor.onnx: the demo's image-descriptor network.

Input  "image":      1x3x640x640 float, R,G,B in [0, 1] (what the feature
                     extractor's blobFromImage gives: scale 1/255, RGB order).
Output "descriptor": 1x112 float of L2 norm 1. Layout, in order:
  [0, 48)   soft histogram of normalised colour (below): the share of the
            picture near each of 3 x 4 x 4 prototypes (intensity-major, then
            red-green, then yellow-blue);
  [48, 80)  soft histogram of plain colour: the same over 2 x 4 x 4
            prototypes of the opponent channels as they are, so that how
            light and how colourful a picture is counts too;
  [80, 112) orientation energy: mean |gradient| of the intensity along 4
            orientations (0, 45, 90, 135 degrees) per cell of a 2x2 grid,
            orientation-major, cells row-major; first on a 160x160 copy of
            the picture, then on a 40x40 one.
Each part is L2-normalised and weighted (NORMALISED_WEIGHT, PLAIN_WEIGHT,
EDGE_WEIGHT), and the 112 values are L2-normalised together, so the L2
distance of two descriptors lies in [0, 2].

Colour works on an 80x80 copy, in the opponent channels intensity
I = (R + G + B) / 3, red-green (R - G) / 2 and yellow-blue (R + G - 2B) / 4.
Normalised colour: the intensity minus its mean over the picture, and all
three divided by the standard deviation of the intensity (floored at
SIGMA_FLOOR). A change of gain and offset (a * RGB + b) leaves normalised
colour unchanged, so a lighter or darker copy of a photo, or another
exposure of the same scene, keeps the first part; a picture without any
contrast gets the same first part at every grey level. The edge part is
unchanged by an offset, and by a gain through its own normalisation. Soft
assignment: a pixel x counts towards prototype p with weight
softmax_p(-|x - p|^2 / (2 s^2)), s the part's softness, so each histogram
sums to 1 and changes smoothly with the colours.

Every weight is fixed by hand (no random draws), so the file is the same on
every run. Usage: make_demo_descriptor.py <output dir>
"""
import itertools
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OUTPUT_NAME = "demo_descriptor.onnx"
# Opset 13 at least: from it on, Softmax over axis 1 is the softmax over the
# channels at each pixel, as the soft histograms need and as OpenCV computes
# it whatever the opset. Before 13 the ONNX definition (which ONNX Runtime
# follows) takes it over all of channels x height x width at once, so the
# two engines gave different descriptors.
OPSET = 13
INPUT_SIZE = 640
COLOUR_SCALE = 8          # colour works on 80x80
EDGE_SCALE = 4            # fine edges on 160x160
COARSE_EDGE_SCALE = 4     # coarse edges on 160 / 4 = 40x40
EDGE_GRID = 2
# Prototype levels per axis (intensity, red-green, yellow-blue) and the
# softness of each histogram. Normalised intensity has unit spread and the
# normalised colour axes of a colourful photo spread about as far; plain
# intensity lies in [0, 1] and plain colour differences mostly within 0.4.
NORMALISED_LEVELS = [[-1.0, 0.0, 1.0], [-1.5, -0.5, 0.5, 1.5], [-1.5, -0.5, 0.5, 1.5]]
NORMALISED_SOFTNESS = 0.35
PLAIN_LEVELS = [[0.25, 0.75], [-0.3, -0.1, 0.1, 0.3], [-0.3, -0.1, 0.1, 0.3]]
PLAIN_SOFTNESS = 0.1
SIGMA_FLOOR = 0.01
# Chosen on the evaluation demo (scripts/prepare-eval-demo.sh): colour that
# ignores the light tells most photos apart, plain colour separates the
# real photo pairs (another angle or camera, another exposure), edges
# settle the rest.
NORMALISED_WEIGHT = 1.0
PLAIN_WEIGHT = 0.6
EDGE_WEIGHT = 0.2
EPSILON = 1e-6
NORMALISED_LENGTH = int(np.prod([len(axis) for axis in NORMALISED_LEVELS]))
PLAIN_LENGTH = int(np.prod([len(axis) for axis in PLAIN_LEVELS]))
EDGE_LENGTH = 2 * 4 * EDGE_GRID * EDGE_GRID
DESCRIPTOR_LENGTH = NORMALISED_LENGTH + PLAIN_LENGTH + EDGE_LENGTH


def opponent_weights():
    # Rows: intensity, red-green, yellow-blue; columns: R, G, B.
    return np.array([[1 / 3, 1 / 3, 1 / 3],
                     [1 / 2, -1 / 2, 0],
                     [1 / 4, 1 / 4, -1 / 2]], dtype=np.float32).reshape(3, 3, 1, 1)


def gradient_weights():
    # Sobel pairs along 0, 45, 90 and 135 degrees.
    horizontal = [[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]]
    diagonal = [[-2, -1, 0], [-1, 0, 1], [0, 1, 2]]
    vertical = [[-1, -2, -1], [0, 0, 0], [1, 2, 1]]
    anti_diagonal = [[0, 1, 2], [-1, 0, 1], [-2, -1, 0]]
    kernels = np.array([horizontal, diagonal, vertical, anti_diagonal], dtype=np.float32)
    return (kernels / 8.0).reshape(4, 1, 3, 3)


def prototypes(levels):
    # N x 3, intensity-major: every combination of the levels of the three axes.
    return np.array(list(itertools.product(*levels)), dtype=np.float32)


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

    def conv1x1(self, x, weights, name, bias=None):
        inputs = [x, self.const(name + "_w", weights)]
        if bias is not None:
            inputs.append(self.const(name + "_b", bias))
        return self.op("Conv", inputs, name, kernel_shape=[1, 1])

    def l2_normalise(self, x, length, name):
        # x / sqrt(sum(x * x) + EPSILON) for a 1 x length tensor. The sum is
        # spread over every element by a product with a matrix of ones, so
        # the division needs no broadcasting (which OpenCV 4.6 refuses here).
        squares = self.op("Mul", [x, x], name + "_squares")
        ones = self.const(name + "_ones", np.ones((length, length), np.float32))
        total = self.op("MatMul", [squares, ones], name + "_sum")
        padded = self.op("Add", [total, self.const(name + "_eps", [EPSILON])], name + "_padded")
        norm = self.op("Sqrt", [padded], name + "_norm")
        return self.op("Div", [x, norm], name)


def opponent_colour(g, image):
    """1x3x80x80: intensity, red-green, yellow-blue."""
    small = g.pool(image, COLOUR_SCALE, "colour_downsample")
    return g.conv1x1(small, opponent_weights(), "opponent")


def normalised_colour(g, opponent):
    """1x3x80x80 normalised opponent colour."""
    mean = g.op("GlobalAveragePool", [opponent], "opponent_mean")
    intensity_only = g.const("intensity_only", np.array([1, 0, 0]).reshape(1, 3, 1, 1))
    intensity_mean = g.op("Mul", [mean, intensity_only], "intensity_mean")
    centred = g.op("Sub", [opponent, intensity_mean], "opponent_centred")
    # The intensity's variance, spread to the three channels by a 1x1
    # convolution, so the scaling below multiplies like shapes only.
    squares = g.op("Mul", [centred, centred], "opponent_squares")
    variances = g.op("GlobalAveragePool", [squares], "opponent_variances")
    spread = np.zeros((3, 3, 1, 1), np.float32)
    spread[:, 0] = 1
    variance = g.conv1x1(variances, spread, "intensity_variance",
                         bias=np.full(3, SIGMA_FLOOR ** 2, np.float32))
    # 1 / sigma as variance^-0.5: OpenCV 4.6 reads a Div whose first input
    # is a constant as a scaling of the second, not as a division.
    inverse = g.op("Pow", [variance, g.const("minus_half", [-0.5])], "inverse_sigma")
    return g.op("Mul", [centred, inverse], "normalised_colour")


def soft_histogram(g, colour, levels, softness, name):
    # Soft assignment: -|x - p|^2 / (2 s^2) = (p.x - |p|^2 / 2) / s^2 - |x|^2 / (2 s^2);
    # the last term is the same for every prototype and drops out of the softmax.
    p = prototypes(levels)
    weights = (p / softness ** 2).reshape(len(p), 3, 1, 1)
    bias = -(p * p).sum(axis=1) / (2 * softness ** 2)
    logits = g.conv1x1(colour, weights, name + "_logits", bias=bias)
    shares = g.op("Softmax", [logits], name + "_shares", axis=1)
    histogram = g.op("GlobalAveragePool", [shares], name + "_histogram")
    return g.op("Flatten", [histogram], name + "_flat", axis=1)


def orientation_energy(g, grey, size, name):
    # Mirror padding, so the picture's own border is not seen as an edge.
    pads = g.const(name + "_pads", [0, 0, 1, 1, 0, 0, 1, 1], np.int64)
    padded = g.op("Pad", [grey, pads], name + "_padded", mode="reflect")
    gradients = g.op("Conv", [padded, g.const(name + "_gradient_w", gradient_weights())], name + "_gradients",
                     kernel_shape=[3, 3])
    energy = g.op("Abs", [gradients], name + "_energy")
    cells = g.pool(energy, size // EDGE_GRID, name + "_cells")
    return g.op("Flatten", [cells], name + "_flat", axis=1)


def edge_part(g, image):
    # An offset has no gradient, and the part's own L2 normalisation takes
    # out a gain: the energy of the intensity is as good as that of the
    # normalised intensity here.
    small = g.pool(image, EDGE_SCALE, "edge_downsample")
    grey = g.conv1x1(small, np.full((1, 3, 1, 1), 1 / 3, np.float32), "grey")
    fine_size = INPUT_SIZE // EDGE_SCALE
    fine = orientation_energy(g, grey, fine_size, "fine")
    coarse_grey = g.pool(grey, COARSE_EDGE_SCALE, "coarse_downsample")
    coarse = orientation_energy(g, coarse_grey, fine_size // COARSE_EDGE_SCALE, "coarse")
    return g.op("Concat", [fine, coarse], "edges", axis=1)


def weighted(g, x, length, weight, name):
    unit = g.l2_normalise(x, length, name + "_unit")
    return g.op("Mul", [unit, g.const(name + "_weight", [weight])], name + "_weighted")


def build_model():
    g = Graph()
    image = "image"
    opponent = opponent_colour(g, image)
    normalised = soft_histogram(g, normalised_colour(g, opponent), NORMALISED_LEVELS, NORMALISED_SOFTNESS,
                                "normalised")
    plain = soft_histogram(g, opponent, PLAIN_LEVELS, PLAIN_SOFTNESS, "plain")
    parts = [
        weighted(g, normalised, NORMALISED_LENGTH, NORMALISED_WEIGHT, "normalised"),
        weighted(g, plain, PLAIN_LENGTH, PLAIN_WEIGHT, "plain"),
        weighted(g, edge_part(g, image), EDGE_LENGTH, EDGE_WEIGHT, "edge"),
    ]
    joined = g.op("Concat", parts, "joined", axis=1)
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
