"""Writes the networks the speed benches run into the folder given as the
first argument.

  classifier_heavy.onnx  classifier-shaped: input batchx3x640x640 (the batch
                         dynamic, so --batch can be measured), five 3x3
                         convolutions of stride 2 with ReLU (32, 64, 128, 256,
                         256 channels), a global average pool and a 1x1
                         convolution to 45 classes: output batchx45x1x1,
                         about 3.5 GFLOP and 3.9 MB of weights per image.

Seeded, deterministic weights (He-scaled normal).
"""

import sys

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from onnx_builder import IR_VERSION, PRODUCER, save

OPSET = 13


def classifier_heavy():
    rng = np.random.default_rng(31)
    nodes, weights = [], []
    source, channels = "images", 3
    for i, width in enumerate([32, 64, 128, 256, 256]):
        w = rng.normal(0, np.sqrt(2.0 / (channels * 9)), (width, channels, 3, 3)).astype(np.float32)
        b = np.zeros(width, dtype=np.float32)
        weights += [numpy_helper.from_array(w, "conv%d_w" % i), numpy_helper.from_array(b, "conv%d_b" % i)]
        nodes.append(helper.make_node("Conv", [source, "conv%d_w" % i, "conv%d_b" % i], ["conv%d" % i],
                                      name="conv%d" % i, kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1]))
        nodes.append(helper.make_node("Relu", ["conv%d" % i], ["relu%d" % i], name="relu%d" % i))
        source, channels = "relu%d" % i, width
    nodes.append(helper.make_node("GlobalAveragePool", [source], ["pool"], name="pool"))
    w = rng.normal(0, np.sqrt(1.0 / channels), (45, channels, 1, 1)).astype(np.float32)
    weights += [numpy_helper.from_array(w, "classes_w"), numpy_helper.from_array(np.zeros(45, np.float32), "classes_b")]
    nodes.append(helper.make_node("Conv", ["pool", "classes_w", "classes_b"], ["classes"], name="classes",
                                  kernel_shape=[1, 1]))
    graph = helper.make_graph(nodes, "classifier_heavy",
                              [helper.make_tensor_value_info("images", TensorProto.FLOAT, ["batch", 3, 640, 640])],
                              [helper.make_tensor_value_info("classes", TensorProto.FLOAT, ["batch", 45, 1, 1])],
                              initializer=weights)
    model = helper.make_model(graph, producer_name=PRODUCER, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def main(out_dir):
    save(classifier_heavy(), out_dir, "classifier_heavy.onnx")


if __name__ == "__main__":
    main(sys.argv[1])
