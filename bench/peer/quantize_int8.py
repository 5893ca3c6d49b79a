"""ONNX Runtime's dynamic int8 quantisation of an F32 export, as its users make their int8 models.

    python quantize_int8.py IN.onnx OUT.onnx

Weights of MatMul and Gemm nodes become signed 8-bit per tensor; the activations are quantised at
run time (DynamicQuantizeLinear). The exports keep their weights in Constant nodes, which the
quantiser does not take: they become initializers first. The output is written beside a
temporary name first.
"""
import os
import sys

import onnx
from onnxruntime.quantization import QuantType, quantize_dynamic


def constants_as_initializers(model):
    graph = model.graph
    kept = []
    for node in graph.node:
        if node.op_type == "Constant" and len(node.attribute) == 1 and node.attribute[0].name == "value":
            tensor = onnx.TensorProto()
            tensor.CopyFrom(node.attribute[0].t)
            tensor.name = node.output[0]
            graph.initializer.append(tensor)
        else:
            kept.append(node)
    del graph.node[:]
    graph.node.extend(kept)


def main():
    src, dst = sys.argv[1], sys.argv[2]
    model = onnx.load(src)
    constants_as_initializers(model)
    plain = dst + ".f32.tmp.onnx"
    onnx.save(model, plain)
    tmp = dst + ".tmp.onnx"
    try:
        quantize_dynamic(plain, tmp, weight_type=QuantType.QInt8, op_types_to_quantize=["MatMul", "Gemm"])
    finally:
        os.remove(plain)
    os.replace(tmp, dst)


if __name__ == "__main__":
    main()
