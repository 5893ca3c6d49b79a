// The Granite Speech encoder and Q-Former timed by vocrin and by ONNX Runtime in one run, at the
// audio geometry taken for the 2B variant with random weights (the options are family_peer.js's).
//
//   node granite_speech_peer.js PEER_EXE WORK_DIR [options]
//
// PEER_EXE (granite_speech_peer) writes the model and times vocrin's runs (stacked features, the
// encoder and projector graphs, the prefill of a stand-in decoder); ONNX Runtime runs the exported
// torch network on the library's own stacked features. Both engines' audio embeddings are compared
// with torch's.
'use strict';
const { main, tensorOf } = require('./family_peer');

main({
  name: 'granite_speech', exportScript: 'export_granite_speech.py', onnx: 'granite_speech.onnx', output: 'audio',
  feeds: (dir, info) => ({ feat: tensorOf(dir, 'feat.f32', [Number(info.frames), 160]) }),
  features: 'features', decode: 'prefill', ctcFirst: null,
});
