"""Writes networks whose input does or does not fit the bench's one
1x3x640x640 float blob into the folder given as the first argument.

Do not fit:
  two_inputs.onnx          two inputs "images" and "extra", both 1x3x640x640
  fixed_224.onnx           one input 1x3x224x224 (its global pooling would run
                           on a 640x640 blob all the same)
  fixed_320x240.onnx       one input 1x3x240x320: 320 wide, 240 high, so that
                           width and height cannot be taken for each other
  fixed_reshape.onnx       one input 1x3xheightxwidth whose Reshape to
                           1x150528 fits only 224x224
Fit:
  dynamic_input.onnx       one input batchx3xheightxwidth, global pooling
  weights_as_inputs.onnx   one input 1x3x640x640 and its convolution weights
                           listed as graph inputs too, as older exporters did
  dynamic_batch.onnx       one input batchx3x640x640 through a seeded 3x3
                           convolution (12 channels, ReLU) and a 32x32 average
                           pool: batchx12x20x20, 4800 floats per image; and
  dynamic_batch_wide.onnx  the same with 24 channels, 9600 floats per image
                           (too long for a vec0 column: the plain table form)
  feature_map.onnx         one input batchx3xheightxwidth, its output the
                           input less 0.5: a feature map of known values
                           (batchx3xheightxwidth) for the pooling tests
Fit, but only ONNX Runtime reads it:
  onnxruntime_only.onnx    one input 1x3x640x640 through an Einsum (which
                           OpenCV 4.6 lacks), global pooling

Every network is deterministic: no random weights.
"""

import sys

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from onnx_builder import IR_VERSION, OPSET, PRODUCER, save


def network(name, inputs, nodes, outputs, initializers=()):
    """inputs and outputs: lists of (name, shape); a shape entry may be a name (dynamic)."""
    graph = helper.make_graph(
        nodes,
        name,
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in inputs],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in outputs],
        initializer=list(initializers),
    )
    model = helper.make_model(graph, producer_name=PRODUCER, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def pool(source):
    return helper.make_node("GlobalAveragePool", [source], ["pool"], name="pool")


def two_inputs():
    add = helper.make_node("Add", ["images", "extra"], ["sum"], name="sum")
    return network("two_inputs", [("images", [1, 3, 640, 640]), ("extra", [1, 3, 640, 640])],
                   [add, pool("sum")], [("pool", [1, 3, 1, 1])])


def fixed_224():
    return network("fixed_224", [("images", [1, 3, 224, 224])], [pool("images")], [("pool", [1, 3, 1, 1])])


def fixed_320x240():
    return network("fixed_320x240", [("images", [1, 3, 240, 320])], [pool("images")], [("pool", [1, 3, 1, 1])])


def fixed_reshape():
    flat = 3 * 224 * 224
    target = numpy_helper.from_array(np.array([1, flat], dtype=np.int64), "flat_shape")
    reshape = helper.make_node("Reshape", ["images", "flat_shape"], ["flat"], name="flat")
    return network("fixed_reshape", [("images", [1, 3, "height", "width"])], [reshape], [("flat", [1, flat])],
                   [target])


def dynamic_input():
    return network("dynamic_input", [("images", ["batch", 3, "height", "width"])], [pool("images")],
                   [("pool", ["batch", 3, 1, 1])])


def weights_as_inputs():
    weights = numpy_helper.from_array(np.full((2, 3, 8, 8), 1.0 / 192, dtype=np.float32), "conv_w")
    conv = helper.make_node("Conv", ["images", "conv_w"], ["conv"], name="conv", kernel_shape=[8, 8],
                            strides=[8, 8])
    return network("weights_as_inputs", [("images", [1, 3, 640, 640]), ("conv_w", [2, 3, 8, 8])],
                   [conv, pool("conv")], [("pool", [1, 2, 1, 1])], [weights])


def onnxruntime_only():
    einsum = helper.make_node("Einsum", ["images"], ["same"], name="same", equation="bchw->bchw")
    return network("onnxruntime_only", [("images", [1, 3, 640, 640])], [einsum, pool("same")],
                   [("pool", [1, 3, 1, 1])])


def dynamic_batch(name, channels):
    rng = np.random.default_rng(20)
    weights = numpy_helper.from_array(rng.normal(0, 0.3, (channels, 3, 3, 3)).astype(np.float32), "conv_w")
    bias = numpy_helper.from_array(rng.normal(0, 0.1, (channels,)).astype(np.float32), "conv_b")
    conv = helper.make_node("Conv", ["images", "conv_w", "conv_b"], ["conv"], name="conv", kernel_shape=[3, 3],
                            pads=[1, 1, 1, 1])
    relu = helper.make_node("Relu", ["conv"], ["relu"], name="relu")
    average = helper.make_node("AveragePool", ["relu"], ["pooled"], name="pooled", kernel_shape=[32, 32],
                               strides=[32, 32])
    return network(name, [("images", ["batch", 3, 640, 640])], [conv, relu, average],
                   [("pooled", ["batch", channels, 20, 20])], [weights, bias])


def feature_map():
    half = numpy_helper.from_array(np.array([0.5], dtype=np.float32), "half")
    shifted = helper.make_node("Sub", ["images", "half"], ["features"], name="features")
    return network("feature_map", [("images", ["batch", 3, "height", "width"])], [shifted],
                   [("features", ["batch", 3, "height", "width"])], [half])


def main(out_dir):
    save(two_inputs(), out_dir, "two_inputs.onnx")
    save(fixed_224(), out_dir, "fixed_224.onnx")
    save(fixed_320x240(), out_dir, "fixed_320x240.onnx")
    save(fixed_reshape(), out_dir, "fixed_reshape.onnx")
    save(dynamic_input(), out_dir, "dynamic_input.onnx")
    save(weights_as_inputs(), out_dir, "weights_as_inputs.onnx")
    save(onnxruntime_only(), out_dir, "onnxruntime_only.onnx")
    save(dynamic_batch("dynamic_batch", 12), out_dir, "dynamic_batch.onnx")
    save(dynamic_batch("dynamic_batch_wide", 24), out_dir, "dynamic_batch_wide.onnx")
    save(feature_map(), out_dir, "feature_map.onnx")


if __name__ == "__main__":
    main(sys.argv[1])
