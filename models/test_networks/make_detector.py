"""Writes detector.onnx into the folder given as the first argument.

A small single-stage detector in the manner of the common "nano" detectors:
a convolutional backbone with residual bottleneck blocks (CSP style), a
spatial pooling pyramid (three chained 5x5 max pools), an upsampling and
downsampling neck, and a head on strides 8, 16 and 32 with three anchors
each and 80 classes. The head is decoded inside the network, so the single
output "output" has shape 1 x 25200 x 85:

  25200 = 3 anchors x (80x80 + 40x40 + 20x20) cells, strides 8, 16, 32
  85    = centre x, centre y, width, height (input pixels), objectness,
          80 class scores (all after a sigmoid)

About 1.9 million weights, drawn from a seeded generator (every run writes
the same bytes). The network is untrained: its boxes mean nothing, but its
shape, size and cost are those of a real small detector. Tensors stay
four-dimensional where possible, since OpenCV 4.6 handles those best.
"""

import sys

sys.dont_write_bytecode = True  # keep the source folder free of __pycache__

import numpy as np

from onnx_builder import INPUT_NAME, GraphBuilder, save

NUM_CLASSES = 80
ROW = 5 + NUM_CLASSES
STRIDES = [8, 16, 32]
ANCHORS = [  # (width, height) in input pixels, three per stride
    [(10, 13), (16, 30), (33, 23)],
    [(30, 61), (62, 45), (59, 119)],
    [(116, 90), (156, 198), (373, 326)],
]
INPUT_SIZE = 640
# Offsets of the head's logits, whose spread is about 1 on the calibration
# image. On real photos the spread follows their texture: home.jpg keeps
# about fifty boxes after the decoder, fruits.jpg none, baboon.jpg a thousand.
OBJECTNESS_BIAS = -2.0
CLASS_BIAS = -1.0
# Calibrating at the full input size keeps the deep layers' statistics (and
# the pooling windows' view of them) the same as on a real input.
CALIBRATION_SIZE = 640
SEED = 7


def conv2d(x, w, b, stride, pad):
    """Reference convolution of one C x H x W activation, for calibration.
    Double precision, so that the weights (stored as floats) come out the
    same whichever BLAS kernels the machine has."""
    k = w.shape[-1]
    x = np.pad(x, ((0, 0), (pad, pad), (pad, pad)))
    windows = np.lib.stride_tricks.sliding_window_view(x, (k, k), axis=(1, 2))[:, ::stride, ::stride]
    return np.tensordot(w, windows, axes=([1, 2, 3], [0, 3, 4])) + b[:, None, None]


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def max_pool5(x):
    padded = np.pad(x, ((0, 0), (2, 2), (2, 2)), constant_values=-np.inf)
    return np.lib.stride_tricks.sliding_window_view(padded, (5, 5), axis=(1, 2)).max(axis=(3, 4))


def calibration_image(rng, size):
    """A random colour image in [0, 1], 3 x size x size, with the 1/f
    spectrum of natural photos; it stands in for a photo while the weights
    are scaled."""
    fy = np.fft.fftfreq(size)[:, None]
    fx = np.fft.fftfreq(size)[None, :]
    falloff = 1.0 / np.maximum(np.hypot(fx, fy), 1.0 / size)
    channels = []
    for _ in range(3):
        spectrum = falloff * np.exp(2j * np.pi * rng.uniform(size=(size, size)))
        plane = np.real(np.fft.ifft2(spectrum))
        channels.append(0.45 + 0.25 * (plane - plane.mean()) / plane.std())
    return np.clip(np.stack(channels), 0, 1)


class Tensor:
    """A graph tensor's name with its value on the calibration image."""

    def __init__(self, name, value):
        self.name = name
        self.value = value


class Detector:
    """Builds the graph and, alongside, runs it in numpy on a calibration
    image, so that each convolution's weights can be scaled to
    give outputs of unit spread (as training would leave them). Without this
    the signal of random weights fades with depth and every score sits at
    its bias."""

    def __init__(self, seed):
        self.g = GraphBuilder("detector")
        self.rng = np.random.default_rng(seed)

    def conv(self, x, c_in, c_out, k, s, name):
        """Convolution (batch norm folded into weights and bias), then SiLU."""
        g = self.g
        p = (k - 1) // 2
        w = self.rng.standard_normal((c_out, c_in, k, k))
        # Batch norm with the calibration image's statistics: each output
        # channel gets mean 0 and spread 1 there.
        raw = conv2d(x.value, w, np.zeros(c_out), s, p)
        spread = raw.std(axis=(1, 2))
        w /= spread[:, None, None, None]
        b = -raw.mean(axis=(1, 2)) / spread
        y = conv2d(x.value, w, b, s, p)
        out = g.node("Conv", [x.name, g.const(name + ".weight", w), g.const(name + ".bias", b)], name,
                     kernel_shape=[k, k], strides=[s, s], pads=[p, p, p, p])
        sig = g.node("Sigmoid", [out], name + ".sigmoid")
        return Tensor(g.node("Mul", [out, sig], name + ".silu"), y * sigmoid(y))

    def bottleneck(self, x, c, shortcut, name):
        y = self.conv(x, c, c, 1, 1, name + ".cv1")
        y = self.conv(y, c, c, 3, 1, name + ".cv2")
        if not shortcut:
            return y
        return Tensor(self.g.node("Add", [x.name, y.name], name + ".add"), x.value + y.value)

    def concat(self, xs, name):
        return Tensor(self.g.node("Concat", [x.name for x in xs], name, axis=1),
                      np.concatenate([x.value for x in xs], axis=0))

    def c3(self, x, c_in, c_out, n, shortcut, name):
        """CSP block: two 1x1 branches, n bottlenecks on one, joined by a 1x1."""
        half = c_out // 2
        a = self.conv(x, c_in, half, 1, 1, name + ".cv1")
        for i in range(n):
            a = self.bottleneck(a, half, shortcut, "%s.m.%d" % (name, i))
        b = self.conv(x, c_in, half, 1, 1, name + ".cv2")
        return self.conv(self.concat([a, b], name + ".cat"), 2 * half, c_out, 1, 1, name + ".cv3")

    def sppf(self, x, c_in, c_out, name):
        """Pooling pyramid: three chained 5x5 max pools, all four joined."""
        half = c_in // 2
        y = [self.conv(x, c_in, half, 1, 1, name + ".cv1")]
        for i in range(3):
            pooled = self.g.node("MaxPool", [y[-1].name], "%s.pool%d" % (name, i),
                                 kernel_shape=[5, 5], strides=[1, 1], pads=[2, 2, 2, 2])
            y.append(Tensor(pooled, max_pool5(y[-1].value)))
        return self.conv(self.concat(y, name + ".cat"), 4 * half, c_out, 1, 1, name + ".cv2")

    def upsample(self, x, name):
        g = self.g
        roi = g.const(name + ".roi", np.zeros(0))
        scales = g.const(name + ".scales", [1, 1, 2, 2])
        out = g.node("Resize", [x.name, roi, scales], name, mode="nearest",
                     coordinate_transformation_mode="asymmetric", nearest_mode="floor")
        return Tensor(out, x.value.repeat(2, axis=1).repeat(2, axis=2))

    def head_level(self, x, c_in, level):
        """One stride of the head: a 1x1 conv to 3 x 85 maps, decoded to
        1 x (3*cells) x 85 rows of box, objectness and class scores."""
        g = self.g
        name = "head.p%d" % (level + 3)
        stride = STRIDES[level]
        cells_y = cells_x = INPUT_SIZE // stride
        cells = cells_y * cells_x
        w = self.rng.standard_normal((3 * ROW, c_in, 1, 1))
        w /= conv2d(x.value, w, np.zeros(3 * ROW), 1, 0).std()
        b = np.zeros((3, ROW))
        b[:, 4] = OBJECTNESS_BIAS
        b[:, 5:] = CLASS_BIAS
        y = g.node("Conv", [x.name, g.const(name + ".weight", w), g.const(name + ".bias", b.reshape(-1))],
                   name + ".conv", kernel_shape=[1, 1])                                # 1 x 255 x H x W
        y = g.node("Reshape", [y, g.const(name + ".shape", [1, 3, ROW, cells], np.int64)], name + ".split")
        y = g.node("Transpose", [y], name + ".rows", perm=[0, 1, 3, 2])              # 1 x 3 x HW x 85
        y = g.node("Sigmoid", [y], name + ".sigmoid")

        def columns(start, end, part):
            return g.node("Slice", [y, g.const("%s.%s.starts" % (name, part), [start], np.int64),
                                    g.const("%s.%s.ends" % (name, part), [end], np.int64),
                                    g.const("%s.%s.axes" % (name, part), [3], np.int64)], "%s.%s" % (name, part))

        # centre = (2 * s - 0.5 + cell index) * stride
        gy, gx = np.meshgrid(np.arange(cells_y), np.arange(cells_x), indexing="ij")
        grid = np.stack([gx.reshape(-1), gy.reshape(-1)], axis=-1) - 0.5        # HW x 2, (x, y)
        grid = np.broadcast_to(grid * stride, (1, 3, cells, 2))
        xy = columns(0, 2, "xy")
        xy = g.node("Mul", [xy, g.const(name + ".xy_scale", np.float32(2 * stride))], name + ".xy_scaled")
        xy = g.node("Add", [xy, g.const(name + ".grid", grid)], name + ".centre")
        # size = (2 * s)^2 * anchor
        anchors = np.asarray(ANCHORS[level], dtype=np.float32).reshape(1, 3, 1, 2)
        anchor_grid = np.broadcast_to(anchors * 4.0, (1, 3, cells, 2))
        wh = columns(2, 4, "wh")
        wh = g.node("Mul", [wh, wh], name + ".wh_squared")
        wh = g.node("Mul", [wh, g.const(name + ".anchor_grid", anchor_grid)], name + ".size")
        scores = columns(4, ROW, "scores")
        rows = g.node("Concat", [xy, wh, scores], name + ".decoded", axis=3)
        return g.node("Reshape", [rows, g.const(name + ".flat_shape", [1, 3 * cells, ROW], np.int64)],
                      name + ".flat")

    def build(self):
        x = Tensor(INPUT_NAME, calibration_image(self.rng, CALIBRATION_SIZE))
        x = self.conv(x, 3, 16, 6, 2, "backbone.0")                     # stride 2
        x = self.conv(x, 16, 32, 3, 2, "backbone.1")                    # 4
        x = self.c3(x, 32, 32, 1, True, "backbone.2")
        x = self.conv(x, 32, 64, 3, 2, "backbone.3")                    # 8
        p3 = self.c3(x, 64, 64, 2, True, "backbone.4")
        x = self.conv(p3, 64, 128, 3, 2, "backbone.5")                  # 16
        p4 = self.c3(x, 128, 128, 3, True, "backbone.6")
        x = self.conv(p4, 128, 256, 3, 2, "backbone.7")                 # 32
        x = self.c3(x, 256, 256, 1, True, "backbone.8")
        x = self.sppf(x, 256, 256, "backbone.9")

        top = self.conv(x, 256, 128, 1, 1, "neck.10")                   # 32
        x = self.concat([self.upsample(top, "neck.11"), p4], "neck.12")  # 16
        x = self.c3(x, 256, 128, 1, False, "neck.13")
        mid = self.conv(x, 128, 64, 1, 1, "neck.14")
        x = self.concat([self.upsample(mid, "neck.15"), p3], "neck.16")  # 8
        out3 = self.c3(x, 128, 64, 1, False, "neck.17")
        x = self.conv(out3, 64, 64, 3, 2, "neck.18")                    # 16
        x = self.concat([x, mid], "neck.19")
        out4 = self.c3(x, 128, 128, 1, False, "neck.20")
        x = self.conv(out4, 128, 128, 3, 2, "neck.21")                  # 32
        x = self.concat([x, top], "neck.22")
        out5 = self.c3(x, 256, 256, 1, False, "neck.23")

        levels = [self.head_level(out3, 64, 0), self.head_level(out4, 128, 1), self.head_level(out5, 256, 2)]
        out = self.g.node("Concat", levels, "output", axis=1)
        return self.g.model([(out, [1, 25200, ROW])])


def main(out_dir):
    save(Detector(SEED).build(), out_dir, "detector.onnx")


if __name__ == "__main__":
    main(sys.argv[1])
