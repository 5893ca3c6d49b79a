// The Cohere encoder timed by vocrin and by ONNX Runtime in one run, at real widths with random
// weights and a few of its layers (cohere_peer.cpp states the geometry; the options are
// family_peer.js's, --layers 4 by default):
//
//   node cohere_peer.js PEER_EXE WORK_DIR [options]
//
// PEER_EXE (cohere_peer) writes the model and times vocrin's runs (mel frames, encoder graph and
// its projection to the decoder width, a one-step decode); ONNX Runtime runs the same torch
// encoder (tests/vocrin/kit/ref_cohere.py) exported to ONNX on the library's own mel frames.
'use strict';
const { main, tensorOf } = require('./family_peer');

main({
  name: 'cohere', exportScript: 'export_cohere.py', onnx: 'cohere_encoder.onnx', output: 'encoder_out',
  feeds: (dir, info) => ({ mel: tensorOf(dir, 'mel.f32', [128, Number(info.frames)]) }),
  features: 'mel', decode: 'decode', variants: { option: 'layers', values: ['4'] }, ctcFirst: null,
});
