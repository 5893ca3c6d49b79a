// The Whisper decoder step (with its key/value cache) timed by vocrin and by ONNX Runtime in one
// run, interleaved, for each geometry, weight type and thread count.
//
//   node decoder_peer.js PEER_EXE WORK_DIR [--geometry tiny,base] [--types f32,f16,q8_0]
//                        [--threads 1,2,4] [--iters 20] [--pos 64] [--busy N]
//
// PEER_EXE is the decoder_peer binary: it writes the model (random weights, a random encoder
// output and random tokens) and times vocrin's step at position POS. The torch step network of
// the same weights is exported to ONNX from that file and run with onnxruntime-node (intra-op
// threads = N, all graph optimisations) on torch's caches. For F16 weights ONNX Runtime runs the
// network in F32 with the same half-precision-rounded weights (its CPU back end has no faster
// form), for Q8_0 the F32 network the quantised one was made from. Both logits rows are compared
// with torch's logits of the whole sequence without cache, and their best tokens with torch's.
// --busy N times both beside N processes that each keep a CPU busy (they share the run's pinning).
'use strict';
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { ort, Peer, readF32, readI64, compare, timeAgainstOrt, machine } = require('./peer_util');

function parseArgs(argv) {
  const out = { exe: argv[0], dir: argv[1], geometry: ['tiny', 'base'], types: ['f32', 'f16', 'q8_0'], threads: [1, 2, 4],
                iters: 20, pos: 64, busy: 0 };
  for (let i = 2; i < argv.length; i += 2) {
    const v = argv[i + 1];
    if (argv[i] === '--geometry') out.geometry = v.split(',');
    else if (argv[i] === '--types') out.types = v.split(',');
    else if (argv[i] === '--threads') out.threads = v.split(',').map(Number);
    else if (argv[i] === '--iters') out.iters = Number(v);
    else if (argv[i] === '--pos') out.pos = Number(v);
    else if (argv[i] === '--busy') out.busy = Number(v);
    else throw new Error(`unknown option ${argv[i]}`);
  }
  if (!out.exe || !out.dir) throw new Error('usage: decoder_peer.js PEER_EXE WORK_DIR [options]');
  return out;
}

// ONNX Runtime's feeds from the export's files.
function feeds(dir, geometry) {
  const f = (n) => readF32(path.join(dir, `${n}.f32`));
  const { d, layers } = geometry;
  const past = f('past_k').length / (layers * d);
  const cross = f('cross_k').length / (layers * d);
  return {
    token: new ort.Tensor('int64', readI64(path.join(dir, 'token.i64')), [1]),
    pos: new ort.Tensor('int64', readI64(path.join(dir, 'pos.i64')), [1]),
    past_k: new ort.Tensor('float32', f('past_k'), [layers, past, d]),
    past_v: new ort.Tensor('float32', f('past_v'), [layers, past, d]),
    cross_k: new ort.Tensor('float32', f('cross_k'), [layers, cross, d]),
    cross_v: new ort.Tensor('float32', f('cross_v'), [layers, cross, d]),
  };
}

const GEOMETRY = { tiny: { d: 384, layers: 4 }, base: { d: 512, layers: 6 }, small: { d: 768, layers: 12 } };

async function main() {
  const a = parseArgs(process.argv.slice(2));
  console.log(machine());
  console.log(`decoder step at position ${a.pos} over 1500 encoder frames, ${a.iters} interleaved runs each` +
              (a.busy > 0 ? `, beside ${a.busy} busy processes` : ''));
  console.log('geometry | type | threads | vocrin min / median ms | ORT min / median ms | ORT / vocrin (median)');
  const rows = [];
  for (const geo of a.geometry) {
    for (const type of a.types) {
      const dir = path.join(a.dir, `${geo}-${type}`);
      fs.mkdirSync(dir, { recursive: true });
      const peer = new Peer(a.exe, [dir, geo, type, String(a.pos)]);
      const info = await peer.header(3);
      execFileSync('/usr/bin/python3', [path.join(__dirname, 'export_decoder_step.py'), info.case, dir],
        { encoding: 'utf8', stdio: ['ignore', 'ignore', 'inherit'] });
      const input = feeds(dir, GEOMETRY[geo]);
      const want = readF32(path.join(dir, 'torch_step.f32'));
      const pids = [process.pid, peer.child.pid];
      let ortOut = null;
      const busy = Array.from({ length: a.busy }, () => spawn('/bin/sh', ['-c', `while kill -0 ${process.pid} 2>/dev/null; do :; done`], { stdio: 'ignore' }));
      for (const n of a.threads) {
        const runVocrin = async () => Number((await peer.ask(`step ${n}`)).split(' ')[1]);
        const { sv, so, out } = await timeAgainstOrt(path.join(dir, 'decoder_step.onnx'), input, 'logits', n, a.iters, pids, runVocrin);
        ortOut = out;
        const ratio = so.median / sv.median;
        rows.push(ratio);
        console.log(`${geo} | ${type} | ${n} | ${sv.min.toFixed(2)} / ${sv.median.toFixed(2)} | ` +
                    `${so.min.toFixed(2)} / ${so.median.toFixed(2)} | ${ratio.toFixed(2)}x`);
      }
      for (const b of busy) b.kill('SIGKILL');
      await peer.ask(`dump ${path.join(dir, 'vocrin_step.f32')}`);
      // Half-precision caches (F16 and Q8_0 weights) round every key and value; Q8_0 weights are
      // compared with the F32 network they were rounded from.
      const tol = type === 'q8_0' ? [5e-2, 5e-2] : type === 'f16' ? [5e-3, 5e-3] : [2e-4, 1e-3];
      const got = readF32(path.join(dir, 'vocrin_step.f32'));
      const best = (xs) => xs.reduce((b, x, i) => (x > xs[b] ? i : b), 0);
      console.log(`  ${geo} ${type}: vocrin vs torch: ${compare(got, want, ...tol).text}; ` +
                  `best token ${best(got)} vs ${best(want)}`);
      console.log(`  ${geo} ${type}: ORT    vs torch: ${compare(ortOut, want, ...tol).text}; ` +
                  `best token ${best(ortOut)} vs ${best(want)}`);
      peer.quit();
    }
  }
  console.log(`lowest ORT / vocrin ratio: ${Math.min(...rows).toFixed(2)}x`);
}

main().catch((e) => { console.error(e); process.exit(1); });
