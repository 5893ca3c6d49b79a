// The Parakeet cache-aware stream step timed by vocrin and by ONNX Runtime in one run, at the 0.6B
// cache-aware widths with random weights, for right contexts 1 and 13 (70 frames of left context):
//
//   node parakeet_stream_peer.js PEER_EXE WORK_DIR [--rights 1,13] [--layers 8] [step_peer.js options]
//
// PEER_EXE (parakeet_stream_peer) writes the model, brings a stream to its steady state (the
// attention cache full) and times one step at a time; ONNX Runtime runs the exported torch step on
// the inputs of the step the peer captured (mel window, key, value and convolution caches, mask).
'use strict';
const { main } = require('./step_peer');

main({
  name: 'parakeet_stream', exportScript: 'export_parakeet_stream.py', variants: { option: 'rights', values: ['1', '13'] },
  options: ['layers'], timed: 'enc_ms', fields: ['ms', 'enc_ms', 'dec_ms'],
});
