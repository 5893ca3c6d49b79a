// The Moonshine encoder (convolution stem and rotary layers over 5 s) and the whole run (encoder,
// cross-attention cache and greedy decode) timed by vocrin and by ONNX Runtime in one run,
// interleaved, for each geometry, weight type and thread count.
//
//   node moonshine_peer.js PEER_EXE WORK_DIR [--geometry tiny,base] [--types f32,f16]
//                          [--threads 1,2,4] [--iters 10]
//
// The torch reference of the same network is exported to ONNX from the peer's model file and run
// with onnxruntime-node (intra-op threads = N, basic graph optimisations for the encoder and the
// decoder step: its extended passes end the process on these graphs, as on the streaming
// encoder's); for F16 weights ONNX
// Runtime runs the network in F32 with the same half-precision-rounded weights. Both outputs are
// compared with torch's. ONNX Runtime's whole run is the encoder, the cross cache and the exported
// decoder step fed its growing self cache, token by token, greedily until the end token or the
// position cap, as vocrin's run decodes; its tokens, and the text of vocrin's run, are compared with
// torch's greedy tokens, and its step logits with torch's. The load time and the process's first
// encoder call are printed beside the median of the later ones.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { ort, Peer, readF32, readI64, compare, interleave, timeAgainstOrt, stats, machine } = require('./peer_util');

const OPTIONS = (n, level) => ({ intraOpNumThreads: n, interOpNumThreads: 1, graphOptimizationLevel: level,
                                 executionMode: 'sequential' });

// ONNX Runtime's whole greedy run at n threads: run() -> its time in ms; `last` keeps the tokens
// and every step's logits of the last run.
async function ortRun(dir, audio, n) {
  const meta = JSON.parse(fs.readFileSync(path.join(dir, 'decode.json'), 'utf8'));
  const enc = await ort.InferenceSession.create(path.join(dir, 'encoder.onnx'), OPTIONS(n, 'basic'));
  const cross = await ort.InferenceSession.create(path.join(dir, 'cross.onnx'), OPTIONS(n, 'all'));
  // The step, like the encoder, with the basic passes only: the extended ones end the process on it.
  const step = await ort.InferenceSession.create(path.join(dir, 'decoder_step.onnx'), OPTIONS(n, 'basic'));
  const { layers: L, d: D } = meta;
  const last = { tokens: [], logits: [] };
  const run = async () => {
    const t0 = process.hrtime.bigint();
    const e = (await enc.run({ audio: new ort.Tensor('float32', audio, [audio.length]) })).enc;
    const c = await cross.run({ enc: e });
    let P = 0;
    let pastK = new Float32Array(0), pastV = new Float32Array(0);
    const fed = [meta.start], out = [], rows = [];
    for (;;) {
      const r = await step.run({
        token: new ort.Tensor('int64', BigInt64Array.from([BigInt(fed[fed.length - 1])]), [1]),
        pos: new ort.Tensor('int64', BigInt64Array.from([BigInt(P)]), [1]),
        past_k: new ort.Tensor('float32', pastK, [L, P, D]),
        past_v: new ort.Tensor('float32', pastV, [L, P, D]),
        cross_k: c.cross_k, cross_v: c.cross_v,
      });
      // The cache grows by the step's row in every layer.
      const grow = (past, row) => {
        const g = new Float32Array(L * (P + 1) * D);
        for (let l = 0; l < L; ++l) {
          g.set(past.subarray(l * P * D, (l + 1) * P * D), l * (P + 1) * D);
          g.set(row.subarray(l * D, (l + 1) * D), (l * (P + 1) + P) * D);
        }
        return g;
      };
      pastK = grow(pastK, r.new_k.data);
      pastV = grow(pastV, r.new_v.data);
      ++P;
      const logits = r.logits.data;
      rows.push(logits);
      let tok = 0;
      for (let i = 1; i < logits.length; ++i) if (logits[i] > logits[tok]) tok = i;
      if (tok === meta.eos) break;
      out.push(tok);
      if (fed.length >= meta.max_pos) break;
      fed.push(tok);
    }
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    last.tokens = out;
    last.logits = rows;
    return ms;
  };
  const release = async () => { await enc.release(); await cross.release(); await step.release(); };
  return { run, last, release, meta };
}

function parseArgs(argv) {
  const out = { exe: argv[0], dir: argv[1], geometry: ['tiny', 'base'], types: ['f32', 'f16'], threads: [1, 2, 4],
                iters: 10 };
  for (let i = 2; i < argv.length; i += 2) {
    const v = argv[i + 1];
    if (argv[i] === '--geometry') out.geometry = v.split(',');
    else if (argv[i] === '--types') out.types = v.split(',');
    else if (argv[i] === '--threads') out.threads = v.split(',').map(Number);
    else if (argv[i] === '--iters') out.iters = Number(v);
    else throw new Error(`unknown option ${argv[i]}`);
  }
  if (!out.exe || !out.dir) throw new Error('usage: moonshine_peer.js PEER_EXE WORK_DIR [options]');
  return out;
}

async function main() {
  const a = parseArgs(process.argv.slice(2));
  console.log(machine());
  console.log('geometry | type | threads | encoder: vocrin min / median ms | ORT min / median ms | ORT / vocrin (median) ' +
              '| whole run: vocrin min / median ms | ORT min / median ms | ORT / vocrin (median)');
  const ratios = [], whole = [];
  for (const geo of a.geometry) {
    for (const type of a.types) {
      const dir = path.join(a.dir, `${geo}-${type}`);
      fs.mkdirSync(dir, { recursive: true });
      const peer = new Peer(a.exe, [dir, geo, type]);
      const info = await peer.header(5);
      execFileSync('/usr/bin/python3', [path.join(__dirname, 'export_moonshine.py'), info.model, dir],
        { encoding: 'utf8', stdio: ['ignore', 'ignore', 'inherit'] });
      const audio = readF32(path.join(dir, 'audio.f32'));
      const want = readF32(path.join(dir, 'torch.f32'));
      const feeds = { audio: new ort.Tensor('float32', audio, [audio.length]) };
      const pids = [process.pid, peer.child.pid];
      const wantTokens = Array.from(readI64(path.join(dir, 'torch_tokens.i64')), Number);
      const wantLogits = readF32(path.join(dir, 'torch_logits.f32'));
      let ortLast = null;
      const first = Number((await peer.ask(`enc ${a.threads[0]}`)).split(' ')[1]);
      let later = null;
      let onnxOut = null;
      for (const n of a.threads) {
        const runVocrin = async () => Number((await peer.ask(`enc ${n}`)).split(' ')[1]);
        const { sv, so, out } = await timeAgainstOrt(path.join(dir, 'encoder.onnx'), feeds, 'enc', n, a.iters, pids,
          runVocrin, 'basic');
        onnxOut = out;
        if (later === null) later = sv.median;
        const o = await ortRun(dir, audio, n);
        const [tv, to] = await interleave(a.iters, pids, async () => Number((await peer.ask(`run ${n}`)).split(' ')[1]),
          o.run);
        await o.release();
        ortLast = o.last;
        const [wv, wo] = [stats(tv), stats(to)];
        ratios.push(so.median / sv.median);
        whole.push(wo.median / wv.median);
        console.log(`${geo} | ${type} | ${n} | ${sv.min.toFixed(1)} / ${sv.median.toFixed(1)} | ${so.min.toFixed(1)} / ` +
                    `${so.median.toFixed(1)} | ${(so.median / sv.median).toFixed(2)}x | ` +
                    `${wv.min.toFixed(1)} / ${wv.median.toFixed(1)} | ${wo.min.toFixed(1)} / ${wo.median.toFixed(1)} | ` +
                    `${(wo.median / wv.median).toFixed(2)}x`);
      }
      console.log(`  ${geo} ${type}: load ${Number(info.load_ms).toFixed(0)} ms; first encoder call ${first.toFixed(1)} ms, ` +
                  `later ones ${later.toFixed(1)} ms (median, ${a.threads[0]} thread(s))`);
      const [, total] = (await peer.ask('rss')).split(' ').map(Number);
      console.log(`  ${geo} ${type}: vocrin resident memory ${(info.rss_after_load / 1024).toFixed(1)} MiB after load, ` +
                  `${(total / 1024).toFixed(1)} MiB after the runs`);
      await peer.ask(`enc ${a.threads[0]}`);
      await peer.ask(`dump ${path.join(dir, 'vocrin.f32')}`);
      const tol = type === 'f16' ? [2e-3, 2e-3] : [2e-4, 1e-3];
      console.log(`  ${geo} ${type}: vocrin vs torch: ${compare(readF32(path.join(dir, 'vocrin.f32')), want, ...tol).text}`);
      console.log(`  ${geo} ${type}: ORT    vs torch: ${compare(onnxOut, want, ...tol).text}`);
      // The whole run: tokens (vocrin's through its text) and ONNX Runtime's step logits.
      const text = (await peer.ask('text')).slice(4);
      const torchText = (await peer.ask(`detok ${wantTokens.join(',')}`)).slice(4);
      const ortText = (await peer.ask(`detok ${ortLast.tokens.join(',')}`)).slice(4);
      const same = (x, y) => (x === y ? 'equal' : 'DIFFERENT');
      console.log(`  ${geo} ${type}: ${wantTokens.length} greedy tokens; vocrin's text vs torch's: ${same(text, torchText)}; ` +
                  `ORT's tokens vs torch's: ${same(ortLast.tokens.join(','), wantTokens.join(','))}`);
      const ortLogits = new Float32Array(ortLast.logits.reduce((n, row) => n + row.length, 0));
      ortLast.logits.reduce((at, row) => (ortLogits.set(row, at), at + row.length), 0);
      console.log(`  ${geo} ${type}: ORT step logits vs torch: ${compare(ortLogits, wantLogits, ...tol).text}`);
      peer.quit();
    }
  }
  console.log(`lowest ORT / vocrin ratio: encoder ${Math.min(...ratios).toFixed(2)}x, whole run ${Math.min(...whole).toFixed(2)}x`);
}

main().catch((e) => { console.error(e); process.exit(1); });
