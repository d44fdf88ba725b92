"""Writes networks that carry their own input contract as metadata
properties (metadata_props of the model) into the folder given as the first
argument. Each has one dynamic input batchx3xheightxwidth and global average
pooling: three floats per image, the mean of each input plane.

  contract_declared.onnx  input_size 224x224, mean 123.675,116.28,103.53,
                          std 58.395,57.12,57.375, resize center-crop,
                          channel_order bgr, and an unrelated property
  contract_bad_size.onnx  input_size "224 x 224" (malformed)
  contract_bad_std.onnx   std "58,0,57" (a zero divisor)
"""

import sys

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

import onnx
from onnx import TensorProto, helper

from onnx_builder import IR_VERSION, OPSET, PRODUCER, save


def pooled(name, properties):
    node = helper.make_node("GlobalAveragePool", ["images"], ["pool"], name="pool")
    graph = helper.make_graph(
        [node], name,
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, ["batch", 3, "height", "width"])],
        [helper.make_tensor_value_info("pool", TensorProto.FLOAT, ["batch", 3, 1, 1])])
    model = helper.make_model(graph, producer_name=PRODUCER, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.helper.set_model_props(model, properties)
    onnx.checker.check_model(model)
    return model


def main(out_dir):
    save(pooled("contract_declared", {
        "input_size": "224x224",
        "mean": "123.675,116.28,103.53",
        "std": "58.395,57.12,57.375",
        "resize": "center-crop",
        "channel_order": "bgr",
        "author": "image-retrieval-bench tests",
    }), out_dir, "contract_declared.onnx")
    save(pooled("contract_bad_size", {"input_size": "224 x 224"}), out_dir, "contract_bad_size.onnx")
    save(pooled("contract_bad_std", {"std": "58,0,57"}), out_dir, "contract_bad_std.onnx")


if __name__ == "__main__":
    main(sys.argv[1])
