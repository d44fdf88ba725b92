#!/usr/bin/python3
"""Writes the evaluation's test networks into the folder given as the first argument.

  mean_colour.onnx  output 1x3: the mean of the R, G and B inputs over the
                    whole picture, so a one-colour picture of (r, g, b) gives
                    exactly (r, g, b) / 255 and the test can work every
                    distance out by hand
  half_colour.onnx  output 1x3: half the mean colour, a model of the same
                    vector length that gives other vectors
  pooled_8x8.onnx   output 1x3x80x80 (19,200 floats): the picture averaged
                    over 8x8 blocks; longer than a vec0 column holds, so the
                    store keeps it in its plain table

No weights but one fixed constant: every run writes the same bytes.
Usage: make_eval_networks.py <output dir>
"""
import os
import sys

import onnx
import numpy as np
from onnx import TensorProto, helper, numpy_helper

INPUT = "images"
OPSET = 12


def save(nodes, output, shape, name, out_dir, initializers=()):
    graph = helper.make_graph(
        nodes, name.replace(".onnx", ""),
        [helper.make_tensor_value_info(INPUT, TensorProto.FLOAT, [1, 3, 640, 640])],
        [helper.make_tensor_value_info(output, TensorProto.FLOAT, shape)],
        list(initializers))
    model = helper.make_model(graph, producer_name="image-retrieval-bench eval tests",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    path = os.path.join(out_dir, name)
    onnx.save(model, path + ".part")
    os.replace(path + ".part", path)


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    save([helper.make_node("GlobalAveragePool", [INPUT], ["pooled"], name="pooled"),
          helper.make_node("Flatten", ["pooled"], ["mean_colour"], name="mean_colour", axis=1)],
         "mean_colour", [1, 3], "mean_colour.onnx", out_dir)
    save([helper.make_node("GlobalAveragePool", [INPUT], ["pooled"], name="pooled"),
          helper.make_node("Flatten", ["pooled"], ["flat"], name="flat", axis=1),
          helper.make_node("Mul", ["flat", "half"], ["half_colour"], name="half_colour")],
         "half_colour", [1, 3], "half_colour.onnx", out_dir,
         [numpy_helper.from_array(np.array([0.5], np.float32), "half")])
    save([helper.make_node("AveragePool", [INPUT], ["pooled_8x8"], name="pooled_8x8",
                           kernel_shape=[8, 8], strides=[8, 8])],
         "pooled_8x8", [1, 3, 80, 80], "pooled_8x8.onnx", out_dir)


if __name__ == "__main__":
    main(sys.argv[1])
