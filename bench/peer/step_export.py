"""Writes one traced step of a torch network for step_peer.js: OUT_DIR/<onnx_name>, its inputs as
OUT_DIR/<input>.f32 (read from the case as in.<input>), torch's outputs as
OUT_DIR/torch_<output>.f32, and OUT_DIR/step.json naming them."""
import json
import os

import torch


def export_step(case, out_dir, model, inputs, outputs, onnx_name):
    values = [case.w("in." + n).clone() for n in inputs]
    model = model.eval()
    want = model(*values)
    torch.onnx.export(model, tuple(values), os.path.join(out_dir, onnx_name), input_names=inputs,
                      output_names=outputs, opset_version=17, do_constant_folding=True)
    for n, t in zip(inputs, values):
        t.numpy().tofile(os.path.join(out_dir, n + ".f32"))
    for n, t in zip(outputs, want):
        t.contiguous().numpy().tofile(os.path.join(out_dir, "torch_" + n + ".f32"))
    with open(os.path.join(out_dir, "step.json"), "w") as f:
        json.dump({"onnx": onnx_name, "inputs": [{"name": n, "dims": list(t.shape)} for n, t in zip(inputs, values)],
                   "outputs": outputs}, f)
