// The GigaAM encoder timed by vocrin and by ONNX Runtime in one run, for each head, at the v3
// geometry with random weights (the options are family_peer.js's, with --heads ctc,rnnt).
//
//   node gigaam_peer.js PEER_EXE WORK_DIR [options]
//
// PEER_EXE (gigaam_peer) writes the model and times vocrin's runs (mel frames, encoder graph, the
// host head); ONNX Runtime runs the exported torch encoder on the library's own mel frames. Both
// engines' encoder rows are compared with torch's.
'use strict';
const { main, tensorOf } = require('./family_peer');

main({
  name: 'gigaam', exportScript: 'export_gigaam.py', onnx: 'gigaam.onnx', output: 'encoded',
  feeds: (dir, info) => ({ mel: tensorOf(dir, 'mel.f32', [64, Number(info.frames)]) }),
  features: 'mel', decode: 'head', variants: { option: 'heads', values: ['ctc', 'rnnt'] }, ctcFirst: null,
});
