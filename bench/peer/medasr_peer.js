// The MedASR encoder timed by vocrin and by ONNX Runtime in one run, at a stand-in geometry of
// about 100M parameters with random weights (the options are family_peer.js's, without --level).
//
//   node medasr_peer.js PEER_EXE WORK_DIR [options]
//
// PEER_EXE (medasr_peer) writes the model and times vocrin's runs (mel frames, encoder graph,
// CTC decode); ONNX Runtime runs the exported torch network on the library's own mel frames.
// ONNX Runtime runs with its basic graph optimisations: its extended and full ones crash while
// building this graph's session. CTC ids 1-3 are never emitted.
'use strict';
const { main, tensorOf } = require('./family_peer');

main({
  name: 'medasr', exportScript: 'export_medasr.py', onnx: 'medasr.onnx', output: 'logits',
  feeds: (dir, info) => ({ mel: tensorOf(dir, 'mel.f32', [Number(info.frames), 128]) }),
  features: 'mel', decode: 'decode', level: 'basic', ctcFirst: 4,
});
