// One Sortformer chunk (its speaker cache and FIFO in front of it) timed by vocrin and by ONNX
// Runtime in one run, at the 4-speaker streaming model's geometry with random weights, for the
// high- and low-latency presets:
//
//   node sortformer_peer.js PEER_EXE WORK_DIR [--presets 2,3] [--seconds 40] [step_peer.js options]
//
// PEER_EXE (sortformer_peer) writes the model, runs the chunked pass and captures the first chunk
// with a full speaker cache; both engines then run that chunk's network (pre-encode, conformer,
// transformer, head) on the same inputs. vocrin's ms is the chunk as the pass pays it: warm_ms with the
// graph kept when the next chunk has the same shapes, else cold_ms with it built and allocated;
// upd_ms is vocrin's FIFO and cache update after the chunk.
'use strict';
const { main } = require('./step_peer');

main({
  name: 'sortformer', exportScript: 'export_sortformer_stream.py', variants: { option: 'presets', values: ['2', '3'] },
  options: ['seconds'], timed: 'ms', fields: ['ms', 'warm_ms', 'cold_ms', 'build_ms', 'alloc_ms', 'upd_ms'],
});
