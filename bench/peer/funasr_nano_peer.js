// The FunASR-Nano encoder and adaptor timed by vocrin and by ONNX Runtime in one run, at
// Fun-ASR-Nano-2512's sizes with random weights (the options are family_peer.js's). The decoder is
// the causal speech-LLM decoder of causal_peer.js at the same widths.
//
//   node funasr_nano_peer.js PEER_EXE WORK_DIR [options]
//
// PEER_EXE (funasr_nano_peer) writes the model and times vocrin's runs (features, encoder and
// adaptor graphs; no decode); ONNX Runtime runs the exported torch network on the library's own
// features. Both adaptor outputs are compared with torch's.
'use strict';
const { main, tensorOf } = require('./family_peer');

main({
  name: 'funasr_nano', exportScript: 'export_funasr_nano.py', onnx: 'funasr_nano.onnx', output: 'audio',
  feeds: (dir, info) => ({ features: tensorOf(dir, 'features.f32', [Number(info.frames), 560]) }),
  features: 'fbank', decode: 'decode', ctcFirst: null,
});
