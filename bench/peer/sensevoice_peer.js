// The SenseVoice network timed by vocrin and by ONNX Runtime in one run, at SenseVoice Small's
// geometry with random weights (the options are family_peer.js's).
//
//   node sensevoice_peer.js PEER_EXE WORK_DIR [options]
//
// PEER_EXE (sensevoice_peer) writes the model and times vocrin's runs (features, encoder graph,
// CTC decode); ONNX Runtime runs the exported torch network on the library's own features. Both
// log-probabilities are compared with torch's.
'use strict';
const { main, tensorOf } = require('./family_peer');

main({
  name: 'sensevoice', exportScript: 'export_sensevoice.py', onnx: 'sensevoice.onnx', output: 'log_probs',
  feeds: (dir, info) => ({ features: tensorOf(dir, 'features.f32', [Number(info.frames), 560]) }),
  features: 'fbank', decode: 'decode', ctcFirst: 1,
});
