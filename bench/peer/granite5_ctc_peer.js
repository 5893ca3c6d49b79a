// The Granite 5 CTC encoder timed by vocrin and by ONNX Runtime in one run, at a stand-in geometry
// of about 440M parameters with random weights (the options are family_peer.js's).
//
//   node granite5_ctc_peer.js PEER_EXE WORK_DIR [options]
//
// PEER_EXE (granite5_ctc_peer) writes the model and times vocrin's runs (stacked features, encoder
// graph, CTC decode); ONNX Runtime runs the exported torch network on the library's own stacked
// features.
'use strict';
const { main, tensorOf } = require('./family_peer');

main({
  name: 'granite5_ctc', exportScript: 'export_granite5_ctc.py', onnx: 'granite5_ctc.onnx', output: 'logits',
  feeds: (dir, info) => ({ feat: tensorOf(dir, 'feat.f32', [Number(info.frames), 320]) }),
  features: 'features', decode: 'decode', ctcFirst: 1,
});
