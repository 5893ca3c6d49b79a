// The causal speech-LLM decoder step (0.6B widths, its key/value cache) timed by vocrin and by
// ONNX Runtime in one run, interleaved, for each weight type and thread count.
//
//   node causal_peer.js PEER_EXE WORK_DIR [--types f32,f16] [--layers 4] [--threads 1,2,4]
//                       [--iters 20] [--pos 128]
//
// PEER_EXE is the causal_peer binary: it writes the model (random weights, random tokens) and
// times vocrin's step at position POS over an F16 cache, as the families decode. The torch step
// of the same weights is exported to ONNX and run with onnxruntime-node (intra-op threads = N,
// all graph optimisations) on torch's F32 caches; for F16 and Q8_0 weights it runs the F32 network
// the rounded one was made from. Both logits rows are compared with torch's logits of the whole
// sequence without cache. q8_0 is taken too, but not by default: this head's logits reach some
// hundreds, beyond what the 5e-2 bound of Q8_0 weights is meant for.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { ort, Peer, readF32, readI64, compare, timeAgainstOrt, machine } = require('./peer_util');

function parseArgs(argv) {
  const out = { exe: argv[0], dir: argv[1], types: ['f32', 'f16'], layers: 4, threads: [1, 2, 4], iters: 20,
                pos: 128 };
  for (let i = 2; i < argv.length; i += 2) {
    const v = argv[i + 1];
    if (argv[i] === '--types') out.types = v.split(',');
    else if (argv[i] === '--layers') out.layers = Number(v);
    else if (argv[i] === '--threads') out.threads = v.split(',').map(Number);
    else if (argv[i] === '--iters') out.iters = Number(v);
    else if (argv[i] === '--pos') out.pos = Number(v);
    else throw new Error(`unknown option ${argv[i]}`);
  }
  if (!out.exe || !out.dir) throw new Error('usage: causal_peer.js PEER_EXE WORK_DIR [options]');
  return out;
}

async function main() {
  const a = parseArgs(process.argv.slice(2));
  console.log(machine());
  console.log(`causal decoder step, ${a.layers} layers of 1024 (16/8 heads of 128, FFN 3072, 151936-token head), ` +
              `position ${a.pos}, ${a.iters} interleaved runs each`);
  console.log('type | threads | vocrin min / median ms | ORT min / median ms | ORT / vocrin (median)');
  fs.mkdirSync(a.dir, { recursive: true });
  const rows = [];
  let exported = false, input = null, want = null;
  for (const type of a.types) {
    const peer = new Peer(a.exe, [a.dir, String(a.layers), String(a.pos), type]);
    const info = await peer.header(3);
    // Every type's case file holds the same F32 weights and tokens: one export serves them all.
    if (!exported) {
      execFileSync('/usr/bin/python3', [path.join(__dirname, 'export_causal_step.py'), info.case, a.dir],
        { encoding: 'utf8', stdio: ['ignore', 'ignore', 'inherit'] });
      exported = true;
      const f = (n) => readF32(path.join(a.dir, `${n}.f32`));
      const past = f('past_k').length / (a.layers * 1024);
      input = {
        token: new ort.Tensor('int64', readI64(path.join(a.dir, 'token.i64')), [1]),
        pos: new ort.Tensor('int64', readI64(path.join(a.dir, 'pos.i64')), [1]),
        past_k: new ort.Tensor('float32', f('past_k'), [a.layers, past, 1024]),
        past_v: new ort.Tensor('float32', f('past_v'), [a.layers, past, 1024]),
      };
      want = f('torch_step');
    }
    const pids = [process.pid, peer.child.pid];
    let ortOut = null;
    for (const n of a.threads) {
      const runVocrin = async () => Number((await peer.ask(`step ${n}`)).split(' ')[1]);
      const { sv, so, out } = await timeAgainstOrt(path.join(a.dir, 'causal_step.onnx'), input, 'logits', n, a.iters,
        pids, runVocrin);
      ortOut = out;
      const ratio = so.median / sv.median;
      rows.push(ratio);
      console.log(`${type} | ${n} | ${sv.min.toFixed(2)} / ${sv.median.toFixed(2)} | ${so.min.toFixed(2)} / ` +
                  `${so.median.toFixed(2)} | ${ratio.toFixed(2)}x`);
    }
    await peer.ask(`dump ${path.join(a.dir, 'vocrin_step.f32')}`);
    // vocrin's cache holds half-precision keys and values, whatever the weights.
    const tol = type === 'q8_0' ? [5e-2, 5e-2] : [2e-2, 2e-2];
    console.log(`  ${type}: vocrin vs torch: ` +
                `${compare(readF32(path.join(a.dir, 'vocrin_step.f32')), want, ...tol).text}`);
    console.log(`  ${type}: ORT    vs torch: ${compare(ortOut, want, 2e-4, 1e-3).text}`);
    peer.quit();
  }
  console.log(`lowest ORT / vocrin ratio: ${Math.min(...rows).toFixed(2)}x`);
}

main().catch((e) => { console.error(e); process.exit(1); });
