#!/usr/bin/python3
"""Small models with the RVM interface, for the README's demo run and the engine's tests.

Usage:
  rvm_models.py KIND OUTPUT_PATH   write one model
  rvm_models.py all OUTPUT_DIR     write every kind as OUTPUT_DIR/KIND.onnx
  rvm_models.py list               print the kinds

Interface: inputs src [1,3,H,W], r1i..r4i, downsample_ratio [1] (f32); outputs pha [1,1,h,w],
r1o..r4o, and for the *_fgr kinds fgr [1,3,h,w] (the subject's colour, for cutout runs). The working kinds compute their alpha with exactly rounded elementwise operations only,
so a test can predict every value bit for bit.
"""

import os
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
F32 = TensorProto.FLOAT
F16 = TensorProto.FLOAT16
STATE_IN = ["r1i", "r2i", "r3i", "r4i"]
STATE_OUT = ["r1o", "r2o", "r3o", "r4o"]


def free_shape(name):
    """Four symbolic dimensions of their own (a shared name would claim equal sizes)."""
    return [f"{name}_{axis}" for axis in range(4)]


class Graph:
    """Collects nodes, constants and the interface of one model."""

    def __init__(self):
        self.nodes = []
        self.inputs = []
        self.outputs = []
        self.count = 0

    def op(self, op_type, inputs, outputs=None, **attrs):
        if outputs is None:
            self.count += 1
            outputs = [f"{op_type.lower()}_{self.count}"]
        self.nodes.append(helper.make_node(op_type, inputs, outputs, **attrs))
        return outputs[0] if len(outputs) == 1 else outputs

    def const(self, values, dtype):
        self.count += 1
        name = f"const_{self.count}"
        array = np.array(values, dtype=dtype)
        self.nodes.append(
            helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array))
        )
        return name

    def tensor_input(self, name, elem, shape):
        self.inputs.append(helper.make_tensor_value_info(name, elem, shape))

    def tensor_output(self, name, elem, shape=None):
        self.outputs.append(helper.make_tensor_value_info(name, elem, shape or free_shape(name)))

    def model(self, doc, opset=OPSET):
        graph = helper.make_graph(self.nodes, "rvm_test", self.inputs, self.outputs)
        model = helper.make_model(
            graph, opset_imports=[helper.make_opsetid("", opset)], doc_string=doc
        )
        model.ir_version = IR_VERSION
        onnx.checker.check_model(model)
        return model


def rvm_interface(g, src=F32, state=F32, ratio=F32, skip=()):
    """Declares the RVM inputs (minus `skip`); returns nothing, names are fixed."""
    if "src" not in skip:
        g.tensor_input("src", src, [1, 3, "H", "W"])
    for name in STATE_IN:
        if name not in skip:
            g.tensor_input(name, state, free_shape(name))
    if "downsample_ratio" not in skip:
        g.tensor_input("downsample_ratio", ratio, [1])


def pass_state(g, elem, skip=()):
    """r?o = r?i for every state output not in `skip`."""
    for name_in, name_out in zip(STATE_IN, STATE_OUT):
        if name_out in skip:
            continue
        g.op("Identity", [name_in], [name_out])
        g.tensor_output(name_out, elem)


def channel_mean(g, src):
    """((R + G) + B) / 3 as [1,1,H,W]: three exactly rounded operations in the input's type."""
    r, gr, b = g.op("Split", [src], ["red", "green", "blue"], axis=1)
    total = g.op("Add", [g.op("Add", [r, gr]), b])
    return g.op("Div", [total, g.const([3.0], np.float32)]), r


def mean_model(half_size=False, f16=False, f32_alpha=False, foreground=False):
    g = Graph()
    elem = F16 if f16 else F32
    rvm_interface(g, src=elem, state=elem)
    src = g.op("Cast", ["src"], to=F32) if f16 else "src"
    alpha, _ = channel_mean(g, src)
    if half_size:
        # Every other row and column, starting at 0: an exact subsample.
        big = np.iinfo(np.int64).max
        alpha = g.op(
            "Slice",
            [alpha, g.const([0, 0], np.int64), g.const([big, big], np.int64),
             g.const([2, 3], np.int64), g.const([2, 2], np.int64)],
        )
    if f16 and not f32_alpha:
        alpha = g.op("Cast", [alpha], to=F16)
    g.op("Identity", [alpha], ["pha"])
    g.tensor_output("pha", F32 if f32_alpha else elem, [1, 1, "h", "w"])
    if foreground:
        # The subject's colour: every channel inverted, 1 - src, exact in either precision.
        one = g.const([1.0], np.float16 if f16 else np.float32)
        fgr = g.op("Sub", [one, "src"])
        if half_size:
            big = np.iinfo(np.int64).max
            fgr = g.op(
                "Slice",
                [fgr, g.const([0, 0], np.int64), g.const([big, big], np.int64),
                 g.const([2, 3], np.int64), g.const([2, 2], np.int64)],
            )
        g.op("Identity", [fgr], ["fgr"])
        g.tensor_output("fgr", elem, [1, 3, "h", "w"])
    pass_state(g, elem)
    doc = "alpha = mean of the three channels" + (" at half size" if half_size else "")
    return g.model(doc + (", fgr = 1 - src" if foreground else ""))


RAMP_WIDTH, RAMP_HEIGHT = 64, 48


def ramp_arrays():
    """The fixed planes of the "ramp_fgr" model, for a 64x48 frame (tests rebuild them).

    pha[y][x] = ((x + 64 y) mod 1024) / 1023: every 10-bit alpha code, each exact after scaling.
    fgr: smooth ramps, as a subject's colours mostly are: red x / 50 - 0.1 (below 0 on the left,
    above 1 on the right, which the output clamps), green y / 47, blue 1 - (x + y) / 110.
    """
    y, x = np.mgrid[0:RAMP_HEIGHT, 0:RAMP_WIDTH].astype(np.float32)
    pha = np.mod(x + 64 * y, 1024) / np.float32(1023)
    red = x / np.float32(50) - np.float32(0.1)
    green = y / np.float32(47)
    blue = np.float32(1) - (x + y) / np.float32(110)
    fgr = np.stack([red, green, blue]).astype(np.float32)
    return (pha.astype(np.float32).reshape(1, 1, RAMP_HEIGHT, RAMP_WIDTH),
            fgr.reshape(1, 3, RAMP_HEIGHT, RAMP_WIDTH))


def ramp_model():
    """Fixed alpha and colour planes whatever the frame (which must be 64x48)."""
    g = Graph()
    rvm_interface(g)
    pha, fgr = ramp_arrays()
    g.op("Identity", [g.const(pha, np.float32)], ["pha"])
    g.tensor_output("pha", F32, [1, 1, RAMP_HEIGHT, RAMP_WIDTH])
    g.op("Identity", [g.const(fgr, np.float32)], ["fgr"])
    g.tensor_output("fgr", F32, [1, 3, RAMP_HEIGHT, RAMP_WIDTH])
    pass_state(g, F32)
    return g.model("fixed alpha ramp and block colours, 64x48")


def foreground_variant(kind):
    """A model with a mean alpha and an fgr output that a cutout cannot use."""
    g = Graph()
    rvm_interface(g)
    mean, _ = channel_mean(g, "src")
    g.op("Identity", [mean], ["pha"])
    g.tensor_output("pha", F32, [1, 1, "H", "W"])
    if kind == "fgr_f16":
        g.op("Cast", ["src"], ["fgr"], to=F16)
        g.tensor_output("fgr", F16, [1, 3, "H", "W"])
    elif kind == "fgr_one_channel":
        g.op("Identity", [mean], ["fgr"])
        g.tensor_output("fgr", F32, [1, 1, "H", "W"])
    else:
        raise KeyError(kind)
    pass_state(g, F32)
    return g.model(kind)


def counter_model(f16=False):
    """r1o = r1i + 1; alpha = r1i * 0.125 everywhere, plus NaN where the red channel is 0."""
    g = Graph()
    elem = F16 if f16 else F32
    dtype = np.float16 if f16 else np.float32
    rvm_interface(g, src=elem, state=elem)
    red = g.op("Split", ["src"], ["red", "green", "blue"], axis=1)[0]
    level = g.op("Mul", ["r1i", g.const([0.125], dtype)])
    broadcast = g.op("Expand", [level, g.op("Shape", [red])])
    # (R - R) / R is 0 for a lit pixel and NaN for a black one: a frame-dependent failure.
    poison = g.op("Div", [g.op("Sub", [red, red]), red])
    g.op("Add", [broadcast, poison], ["pha"])
    g.tensor_output("pha", elem, [1, 1, "H", "W"])
    g.op("Add", ["r1i", g.const([1.0], dtype)], ["r1o"])
    g.tensor_output("r1o", elem)
    for name_in, name_out in zip(STATE_IN[1:], STATE_OUT[1:]):
        g.op("Identity", [name_in], [name_out])
        g.tensor_output(name_out, elem)
    return g.model("r1o = r1i + 1, alpha = r1i / 8 (NaN on black red channel)")


def ratio_model():
    """alpha = downsample_ratio everywhere: shows the ratio the engine fed as the mask level."""
    g = Graph()
    rvm_interface(g)
    red = g.op("Split", ["src"], ["red", "green", "blue"], axis=1)[0]
    ratio = g.op("Reshape", ["downsample_ratio", g.const([1, 1, 1, 1], np.int64)])
    g.op("Expand", [ratio, g.op("Shape", [red])], ["pha"])
    g.tensor_output("pha", F32, [1, 1, "H", "W"])
    pass_state(g, F32)
    return g.model("alpha = downsample_ratio")


def demo_model():
    """Something plausible for a demo run: bright, saturated regions count as foreground."""
    g = Graph()
    rvm_interface(g)
    weights = g.const(np.array([0.299, 0.587, 0.114], np.float32).reshape(1, 3, 1, 1), np.float32)
    luma = g.op("Conv", ["src", weights])
    centred = g.op("Sub", [luma, g.const([0.45], np.float32)])
    g.op("Sigmoid", [g.op("Mul", [centred, g.const([12.0], np.float32)])], ["pha"])
    g.tensor_output("pha", F32, [1, 1, "H", "W"])
    g.op("Identity", ["src"], ["fgr"])  # the frame's own colours, for a cutout
    g.tensor_output("fgr", F32, [1, 3, "H", "W"])
    pass_state(g, F32)
    return g.model("demo: alpha from brightness, colours as they are")


def alpha_variant(kind):
    """An f32 model whose alpha output breaks one per-frame rule."""
    g = Graph()
    rvm_interface(g)
    mean, _ = channel_mean(g, "src")
    shape = [1, 1, "H", "W"]
    elem = F32
    if kind == "alpha_f16":
        alpha = g.op("Cast", [mean], to=F16)
        elem = F16
    elif kind == "alpha_3d":
        alpha = g.op("Squeeze", [mean, g.const([0], np.int64)])
        shape = [1, "H", "W"]
    elif kind == "alpha_zero_height":
        alpha = g.op(
            "Slice",
            [mean, g.const([0], np.int64), g.const([0], np.int64), g.const([2], np.int64)],
        )
        shape = [1, 1, 0, "W"]
    elif kind == "alpha_two_channels":
        alpha = g.op("Concat", [mean, mean], axis=1)
        shape = [1, 2, "H", "W"]
    elif kind == "alpha_nan":
        alpha = g.op("Add", [mean, g.const([np.nan], np.float32)])
    elif kind == "alpha_constant":
        # Fixed values whatever the frame: the quantisation's worked examples, for a 7x1 frame.
        alpha = g.const(
            np.array([0.5, 0.001, 0.002, 1.2, -0.3, -0.5, 1.5], np.float32).reshape(1, 1, 1, 7),
            np.float32,
        )
        shape = [1, 1, 1, 7]
    else:
        raise KeyError(kind)
    g.op("Identity", [alpha], ["pha"])
    g.tensor_output("pha", elem, shape)
    pass_state(g, F32)
    return g.model(kind)


def contract_variant(skip=(), src=F32, state=F32, ratio=F32, sequence=()):
    """A model that breaks the construction contract: ports left out (`skip`), other element
    types, or ports of sequence type (`sequence`). Outputs are constants; inputs go unused."""
    g = Graph()
    if "src" not in skip:
        g.tensor_input("src", src, [1, 3, "H", "W"])
    for name in STATE_IN:
        if name in skip:
            continue
        if name in sequence:
            g.inputs.append(helper.make_tensor_sequence_value_info(name, state, free_shape(name)))
        else:
            g.tensor_input(name, state, free_shape(name))
    if "downsample_ratio" not in skip:
        g.tensor_input("downsample_ratio", ratio, [1])
    for name in ["pha"] + STATE_OUT:
        if name in skip:
            continue
        value = g.const(np.zeros((1, 1, 1, 1), np.float32), np.float32)
        if name in sequence:
            g.op("SequenceConstruct", [value], [name])
            g.outputs.append(helper.make_tensor_sequence_value_info(name, F32, free_shape(name)))
        else:
            g.op("Identity", [value], [name])
            g.tensor_output(name, F32)
    return g.model("contract variant")


def shape_slice(g, tensor, start, end):
    """Shape(tensor)[start:end] as int64, the exporters' way."""
    return g.op("Slice", [g.op("Shape", [tensor]), g.const([start], np.int64),
                          g.const([end], np.int64), g.const([0], np.int64)])


def refiner_head(g, style):
    """src scaled down by downsample_ratio: sizes from Shape/Floor (opset 17 style, pytorch
    half-pixel) or scales [1, 1, ratio, ratio] (opset 12 style, half-pixel)."""
    if style == "opset17":
        hw = g.op("Cast", [shape_slice(g, "src", 2, 4)], to=F32)
        scaled = g.op("Floor", [g.op("Mul", [hw, "downsample_ratio"])])
        size = g.op("Cast", [g.op("Max", [scaled, g.const([1.0], np.float32)])],
                    to=TensorProto.INT64)
        sizes = g.op("Concat", [shape_slice(g, "src", 0, 2), size], axis=0)
        empty = g.const(np.zeros(0, np.float32), np.float32)
        return g.op("Resize", ["src", empty, empty, sizes], mode="linear",
                    coordinate_transformation_mode="pytorch_half_pixel")
    scales = g.op("Concat", [g.const([1.0, 1.0], np.float32), "downsample_ratio",
                             "downsample_ratio"], axis=0)
    roi = g.const(np.zeros(0, np.float32), np.float32)
    return g.op("Resize", ["src", roi, scales], mode="linear",
                coordinate_transformation_mode="half_pixel", nearest_mode="floor")


def refiner_upsample(g, low, style, mode="linear", coordinates="half_pixel"):
    """low [1, 4, h, w] to the frame's size, sizes built as each exporter builds them."""
    if style == "opset17":
        shape = g.op("Shape", ["src"])
        dims = [g.op("Unsqueeze", [g.op("Gather", [shape, g.const(axis, np.int64)], axis=0),
                                   g.const([0], np.int64)]) for axis in (2, 3)]
        hw = g.op("Cast", [g.op("Concat", dims, axis=0)], to=TensorProto.INT64)
        sizes = g.op("Concat", [shape_slice(g, low, 0, 2), hw], axis=0)
        return g.op("Resize", [low, "", "", sizes], mode=mode,
                    coordinate_transformation_mode=coordinates, cubic_coeff_a=-0.75,
                    nearest_mode="floor")
    sizes = g.op("Concat", [shape_slice(g, low, 0, 2), shape_slice(g, "src", 2, 4)], axis=0)
    empty = g.const(np.zeros(0, np.float32), np.float32)  # roi and scales are required here
    return g.op("Resize", [low, empty, empty, sizes], mode=mode,
                coordinate_transformation_mode="half_pixel")


def refiner_model(style="opset17", f16=False, variant=""):
    """A tiny network with RVM's two full-size ends, as two exporter generations write them.

    The head scales src down by downsample_ratio; a 3x3 and a 1x1 convolution over the small
    image and the state r1 give the refiner's coefficients A and b ([1, 4, h, w]); r1o carries a
    running blend of the small image. The tail is the refiner's: A and b upsampled to the frame,
    out = A * (src, mean of src) + b, split [3, 1], fgr = clip(out[:3] + src), pha = clip(out[3]).

    Variants (opset 17 style, f32): "nearest_tail" and "align_corners_tail" upsample otherwise,
    "max_guide" takes the channels' maximum instead of their mean, "body_reads_src" lets r2o read
    the full-size src: none of them may split. "clip_bounds" clamps to other bounds and
    "ratio_in_body" makes r3o depend on downsample_ratio: both split. "state_first" adds r1 * 0 to
    the small image before anything else, so that nothing of the network runs without the state. "nan_alpha" splits and its
    alpha is NaN everywhere.
    """
    opset = 17 if style == "opset17" else 12
    g = Graph()
    elem = F16 if f16 else F32
    dtype = np.float16 if f16 else np.float32
    rvm_interface(g, src=elem, state=elem)
    small = refiner_head(g, style)
    small32 = g.op("Cast", [small], to=F32) if f16 else small
    r1 = g.op("Cast", ["r1i"], to=F32) if f16 else "r1i"
    if variant == "state_first":
        small32 = g.op("Add", [small32, g.op("Mul", [r1, g.const([0.0], np.float32)])])
    half = g.const([0.5], np.float32)
    blend = g.op("Add", [g.op("Mul", [small32, half]), g.op("Mul", [r1, half])])
    g.op("Cast", [blend], ["r1o"], to=F16) if f16 else g.op("Identity", [blend], ["r1o"])
    g.tensor_output("r1o", elem)
    features = g.op("Concat", [small32, blend], axis=1)
    rng = np.random.default_rng(23)
    weights_a = g.const(rng.normal(0, 0.12, (4, 6, 3, 3)).astype(np.float32), np.float32)
    bias_a = g.const(np.array([0.2, -0.1, 0.3, 0.6], np.float32), np.float32)
    weights_b = g.const(rng.normal(0, 0.25, (4, 6, 1, 1)).astype(np.float32), np.float32)
    alpha_bias = np.nan if variant == "nan_alpha" else 0.15
    bias_b = g.const(np.array([0.1, 0.0, -0.1, alpha_bias], np.float32), np.float32)
    a_low = g.op("Conv", [features, weights_a, bias_a], kernel_shape=[3, 3], pads=[1, 1, 1, 1])
    b_low = g.op("Conv", [features, weights_b, bias_b], kernel_shape=[1, 1])
    refiner_tail(g, a_low, b_low, style, f16, variant)
    for name_in, name_out in zip(STATE_IN[1:], STATE_OUT[1:]):
        if variant == "body_reads_src" and name_out == "r2o":
            g.op("Add", [name_in, g.op("ReduceMean", ["src"], keepdims=1)], [name_out])
        elif variant == "ratio_in_body" and name_out == "r3o":
            g.op("Add", [name_in, "downsample_ratio"], [name_out])
        else:
            g.op("Identity", [name_in], [name_out])
        g.tensor_output(name_out, elem)
    return g.model(f"refiner ends, {style} export", opset=opset)


def refiner_tail(g, a_low, b_low, style, f16, variant=""):
    """The refiner's full-size end over the coefficients A and b: fgr and pha as outputs."""
    elem = F16 if f16 else F32
    dtype = np.float16 if f16 else np.float32
    if f16:
        a_low = g.op("Cast", [a_low], to=F16)
        b_low = g.op("Cast", [b_low], to=F16)
    tail_mode = "nearest" if variant == "nearest_tail" else "linear"
    coordinates = "align_corners" if variant == "align_corners_tail" else "half_pixel"
    a_full = refiner_upsample(g, a_low, style, tail_mode, coordinates)
    b_full = refiner_upsample(g, b_low, style, tail_mode, coordinates)
    mean = g.op("ReduceMax" if variant == "max_guide" else "ReduceMean", ["src"], axes=[1],
                keepdims=1)
    guide = g.op("Concat", ["src", mean], axis=1)
    if style == "opset17":
        out = g.op("Add", [g.op("Mul", [a_full, guide]), b_full])
        residual, alpha = g.op("Split", [out, g.const([3, 1], np.int64)], ["residual", "alpha"],
                               axis=1)
    else:
        out = g.op("Add", [b_full, g.op("Mul", [guide, a_full])])
        residual, alpha = g.op("Split", [out], ["residual", "alpha"], axis=1, split=[3, 1])
    bounds = (0.1, 0.9, 0.05, 0.95) if variant == "clip_bounds" else (0.0, 1.0, 0.0, 1.0)
    low, high, alpha_low, alpha_high = (g.const([v], dtype) for v in bounds)
    g.op("Clip", [g.op("Add", [residual, "src"]), low, high], ["fgr"])
    g.tensor_output("fgr", elem, [1, 3, "H", "W"])
    g.op("Clip", [alpha, alpha_low, alpha_high], ["pha"])
    g.tensor_output("pha", elem, [1, 1, "H", "W"])


def crop_to(g, x, skip):
    """x[:, :, :skip.size(2), :skip.size(3)], as the exporter writes the decoder's crops."""
    for axis in (2, 3):
        extent = g.op("Gather", [g.op("Shape", [skip]), g.const(axis, np.int64)], axis=0)
        end = g.op("Unsqueeze", [extent, g.const([0], np.int64)])
        x = g.op("Slice", [x, g.const([0], np.int64), end, g.const([axis], np.int64),
                           g.const([1], np.int64)])
    return x


def gru_blend(g, x, state_name, f16, dtype=np.float32):
    """The state broadcast to x's shape and blended with it, as the decoder's recurrent step."""
    state = g.op("Cast", [state_name], to=F32) if f16 and dtype == np.float32 else state_name
    state = g.op("Expand", [state, g.op("Shape", [x])])
    half = g.const([0.5], dtype)
    return g.op("Add", [g.op("Mul", [x, half]), g.op("Mul", [state, half])])


def decoder_model(f16=False, half_decoder=False):
    """RVM's decoder in small between the refiner's two full-size ends (opset 17 style).

    Skips by ceil-mode average pooling of the small image (h/2, h/4, rounded up), features by
    stride-2 convolutions (the same sizes); the decoder upsamples by 2 and crops to the skip it is
    concatenated with, at h/2 and at h: crops that cut nothing where the extents divide evenly.
    r1o and r2o carry blends of the decoder's features; r3o and r4o pass through. With
    `half_decoder` (an f16 model) everything between the ends computes in half precision, as the
    f16 export of the real network does.
    """
    g = Graph()
    elem = F16 if f16 else F32
    dtype = np.float16 if half_decoder else np.float32
    rvm_interface(g, src=elem, state=elem)
    small = refiner_head(g, "opset17")
    x0 = g.op("Cast", [small], to=F32) if f16 and not half_decoder else small
    rng = np.random.default_rng(29)

    def conv(x, outputs, inputs, kernel, stride=1):
        weights = g.const(rng.normal(0, 0.3, (outputs, inputs, kernel, kernel)).astype(dtype),
                          dtype)
        pad = kernel // 2
        return g.op("Conv", [x, weights], kernel_shape=[kernel, kernel], strides=[stride, stride],
                    pads=[pad] * 4)

    def pool(x):
        return g.op("AveragePool", [x], kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1,
                    count_include_pad=0)

    s1 = pool(x0)
    f1 = g.op("Relu", [conv(x0, 4, 3, 3, 2)])
    f2 = g.op("Relu", [conv(f1, 4, 4, 3, 2)])
    r2 = gru_blend(g, f2, "r2i", f16, dtype)
    x2 = g.op("Concat", [f2, r2], axis=1)
    scales = g.const([1.0, 1.0, 2.0, 2.0], np.float32)
    up1 = g.op("Resize", [x2, "", scales], mode="linear", coordinate_transformation_mode="half_pixel")
    d1 = g.op("Relu", [conv(g.op("Concat", [crop_to(g, up1, s1), f1, s1], axis=1), 4, 15, 3)])
    r1 = gru_blend(g, d1, "r1i", f16, dtype)
    x1 = g.op("Concat", [d1, r1], axis=1)
    up0 = g.op("Resize", [x1, "", scales], mode="linear", coordinate_transformation_mode="half_pixel")
    c0 = g.op("Concat", [crop_to(g, up0, x0), x0], axis=1)
    a_low, b_low = conv(c0, 4, 11, 3), conv(c0, 4, 11, 1)
    if half_decoder:
        a_low, b_low = (g.op("Cast", [low], to=F32) for low in (a_low, b_low))
    refiner_tail(g, a_low, b_low, "opset17", f16)
    for state, name_out in ((r1, "r1o"), (r2, "r2o")):
        if f16 and not half_decoder:
            g.op("Cast", [state], [name_out], to=F16)
        else:
            g.op("Identity", [state], [name_out])
        g.tensor_output(name_out, elem)
    for name_in, name_out in (("r3i", "r3o"), ("r4i", "r4o")):
        g.op("Identity", [name_in], [name_out])
        g.tensor_output(name_out, elem)
    return g.model("decoder crops between the refiner's ends")


KINDS = {
    "demo": demo_model,
    "mean": lambda: mean_model(),
    "mean_half": lambda: mean_model(half_size=True),
    "mean_f16": lambda: mean_model(f16=True),
    "mean_half_f16": lambda: mean_model(half_size=True, f16=True),
    "mean_fgr": lambda: mean_model(foreground=True),
    "mean_half_fgr": lambda: mean_model(half_size=True, foreground=True),
    "mean_fgr_f16": lambda: mean_model(f16=True, foreground=True),
    "ramp_fgr": ramp_model,
    "fgr_f16": lambda: foreground_variant("fgr_f16"),
    "fgr_one_channel": lambda: foreground_variant("fgr_one_channel"),
    "refiner_opset17": lambda: refiner_model("opset17"),
    "refiner_opset12": lambda: refiner_model("opset12"),
    "refiner_opset17_f16": lambda: refiner_model("opset17", f16=True),
    "refiner_opset12_f16": lambda: refiner_model("opset12", f16=True),
    "refiner_nearest_tail": lambda: refiner_model(variant="nearest_tail"),
    "refiner_align_corners_tail": lambda: refiner_model(variant="align_corners_tail"),
    "refiner_max_guide": lambda: refiner_model(variant="max_guide"),
    "refiner_body_reads_src": lambda: refiner_model(variant="body_reads_src"),
    "refiner_clip_bounds": lambda: refiner_model(variant="clip_bounds"),
    "refiner_ratio_in_body": lambda: refiner_model(variant="ratio_in_body"),
    "refiner_nan_alpha": lambda: refiner_model(variant="nan_alpha"),
    "refiner_state_first": lambda: refiner_model(variant="state_first"),
    "decoder_crops": lambda: decoder_model(),
    "decoder_crops_f16": lambda: decoder_model(f16=True),
    "decoder_crops_half": lambda: decoder_model(f16=True, half_decoder=True),
    "counter": lambda: counter_model(),
    "counter_f16": lambda: counter_model(f16=True),
    "ratio": ratio_model,
    "alpha_f16": lambda: alpha_variant("alpha_f16"),
    "alpha_f32_in_f16": lambda: mean_model(f16=True, f32_alpha=True),
    "alpha_3d": lambda: alpha_variant("alpha_3d"),
    "alpha_zero_height": lambda: alpha_variant("alpha_zero_height"),
    "alpha_two_channels": lambda: alpha_variant("alpha_two_channels"),
    "alpha_nan": lambda: alpha_variant("alpha_nan"),
    "alpha_constant": lambda: alpha_variant("alpha_constant"),
    "no_src": lambda: contract_variant(skip=("src",)),
    "no_r3i": lambda: contract_variant(skip=("r3i", "r2o")),
    "no_downsample_ratio": lambda: contract_variant(skip=("downsample_ratio",)),
    "no_pha": lambda: contract_variant(skip=("pha",)),
    "no_r2o": lambda: contract_variant(skip=("r2o",)),
    "sequence_r2i": lambda: contract_variant(sequence=("r2i",)),
    "sequence_r4o": lambda: contract_variant(sequence=("r4o",)),
    "f16_ratio_u8_src": lambda: contract_variant(src=TensorProto.UINT8, ratio=F16),
    "u8_src": lambda: contract_variant(src=TensorProto.UINT8),
    "f64_src": lambda: contract_variant(src=TensorProto.DOUBLE),
    "bf16_src": lambda: contract_variant(src=TensorProto.BFLOAT16),
    "f16_src_f32_state": lambda: contract_variant(src=F16, state=F32),
}


def write(model, path):
    """Writes atomically, so that concurrent test processes never read half a file."""
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    fd, temp = tempfile.mkstemp(dir=directory, suffix=".tmp")
    with os.fdopen(fd, "wb") as out:
        out.write(model.SerializeToString())
    umask = os.umask(0)
    os.umask(umask)
    os.chmod(temp, 0o666 & ~umask)  # mkstemp makes the file private; a model is not
    os.replace(temp, path)


def main(argv):
    if len(argv) == 2 and argv[1] == "list":
        print("\n".join(KINDS))
        return 0
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    kind, path = argv[1], argv[2]
    if kind == "all":
        for name, build in KINDS.items():
            write(build(), os.path.join(path, name + ".onnx"))
        return 0
    if kind not in KINDS:
        print(f"unknown model kind {kind}; kinds: {', '.join(KINDS)}", file=sys.stderr)
        return 2
    write(KINDS[kind](), path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
