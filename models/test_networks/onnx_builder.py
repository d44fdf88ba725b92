"""A small helper for writing ONNX graphs by hand with onnx.helper.

GraphBuilder's networks take one float input named "images" of shape
1x3x640x640 (make_input_networks.py writes the ones that do not, for the
input check). Node names are chosen by the caller because OpenCV names its
layers after them; each node's single output tensor carries the node's name.
"""

import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

INPUT_NAME = "images"
INPUT_SHAPE = [1, 3, 640, 640]
# OpenCV 4.6's ONNX importer is at home with opsets 11 to 13.
OPSET = 12
IR_VERSION = 7
PRODUCER = "image-retrieval-bench test networks"


class GraphBuilder:
    def __init__(self, graph_name):
        self.graph_name = graph_name
        self.nodes = []
        self.initializers = []
        self._unique = 0

    def fresh(self, prefix):
        self._unique += 1
        return "%s_%d" % (prefix, self._unique)

    def const(self, name, array, dtype=np.float32):
        """Adds an initializer and returns its name."""
        self.initializers.append(numpy_helper.from_array(np.asarray(array, dtype=dtype), name))
        return name

    def node(self, op, inputs, name=None, **attrs):
        """Adds one node with one output named like the node; returns that name."""
        name = name or self.fresh(op.lower())
        self.nodes.append(helper.make_node(op, inputs, [name], name=name, **attrs))
        return name

    def weight_count(self):
        return sum(int(np.prod(t.dims)) for t in self.initializers)

    def model(self, outputs):
        """outputs: list of (tensor name, shape). Returns a checked ModelProto."""
        graph = helper.make_graph(
            self.nodes,
            self.graph_name,
            [helper.make_tensor_value_info(INPUT_NAME, TensorProto.FLOAT, INPUT_SHAPE)],
            [helper.make_tensor_value_info(n, TensorProto.FLOAT, s) for n, s in outputs],
            initializer=self.initializers,
        )
        model = helper.make_model(
            graph,
            producer_name=PRODUCER,
            opset_imports=[helper.make_opsetid("", OPSET)],
        )
        model.ir_version = IR_VERSION
        onnx.checker.check_model(model)
        return model


def save(model, out_dir, file_name):
    path = os.path.join(out_dir, file_name)
    # Write to a side file first so that an interrupted run leaves no half model.
    onnx.save(model, path + ".part")
    os.replace(path + ".part", path)
