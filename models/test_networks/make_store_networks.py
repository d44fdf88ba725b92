"""Writes the networks of the database tests into the folder given as the first argument.

  brightness_sqrt.onnx     output 1 x 4: sqrt(mean brightness - 0.35), then the
                           mean of each channel (R, G, B). The first value is
                           NaN for every image darker than 0.35 on average.
  classifier45_other.onnx  the classifier45 layout with weights from another
                           seed: the same vector length, another model.
"""

import sys

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

import numpy as np

from make_small_networks import classifier_network
from onnx_builder import INPUT_NAME, GraphBuilder, save

DARK_BELOW = 0.35


def brightness_sqrt_network():
    g = GraphBuilder("brightness_sqrt")
    channel_means = g.node("GlobalAveragePool", [INPUT_NAME], "channel_mean")         # 1x3x1x1
    flat = g.node("Flatten", [channel_means], "flatten", axis=1)                        # 1x3
    mean = g.node("ReduceMean", [flat], "brightness", axes=[1], keepdims=1)             # 1x1
    shifted = g.node("Sub", [mean, g.const("dark_below", np.full((1, 1), DARK_BELOW))], "shifted")
    root = g.node("Sqrt", [shifted], "root")                                            # NaN when dark
    out = g.node("Concat", [root, flat], "features", axis=1)                            # 1x4
    return g.model([(out, [1, 4])])


def main(out_dir):
    save(brightness_sqrt_network(), out_dir, "brightness_sqrt.onnx")
    save(classifier_network(np.random.default_rng(7)), out_dir, "classifier45_other.onnx")


if __name__ == "__main__":
    main(sys.argv[1])
