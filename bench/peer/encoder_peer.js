// The Whisper encoder timed by vocrin and by ONNX Runtime in one run, interleaved, for each
// geometry and weight type.
//
//   node encoder_peer.js PEER_EXE WORK_DIR [--geometry base,small] [--types f32,f16,q8_0,q4_k,q5_k,q6_k]
//                        [--threads 1,2,4] [--iters 10]
//
// PEER_EXE is the encoder_peer binary: it writes the model (random weights) and times vocrin's
// encoder. The torch reference of the same network is exported to ONNX from that file and run
// with onnxruntime-node (intra-op threads = N, all graph optimisations); for F16 weights ONNX
// Runtime runs the network in F32 with the same half-precision-rounded weights, for Q8_0 the F32
// network the quantised one was made from, and (rows "q8_0 / ORT int8") ONNX Runtime's own int8
// form of it (quantize_dynamic), when run.sh made the quantiser's environment. The outputs are
// compared with torch's. The load time
// and the process's first encoder call are printed beside the median of the later ones.

'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { ort, Peer, readF32, compare, timeAgainstOrt, machine, int8Model } = require('./peer_util');

const GEOMETRY = { tiny: { d: 384, layers: 4 }, base: { d: 512, layers: 6 }, small: { d: 768, layers: 12 } };

function parseArgs(argv) {
  const out = { exe: argv[0], dir: argv[1], geometry: ['base', 'small'], types: ['f32', 'f16', 'q8_0'], threads: [1, 2, 4],
                iters: 10 };
  for (let i = 2; i < argv.length; i += 2) {
    const v = argv[i + 1];
    if (argv[i] === '--geometry') out.geometry = v.split(',');
    else if (argv[i] === '--types') out.types = v.split(',');
    else if (argv[i] === '--threads') out.threads = v.split(',').map(Number);
    else if (argv[i] === '--iters') out.iters = Number(v);
    else throw new Error(`unknown option ${argv[i]}`);
  }
  if (!out.exe || !out.dir) throw new Error('usage: encoder_peer.js PEER_EXE WORK_DIR [options]');
  return out;
}

// Multiply-adds x 2 of one 3000-frame window: the two convolutions, then per layer the four
// projections and the feed-forward over 1500 frames and the attention's two products.
function gflop({ d, layers }) {
  const T = 1500;
  const conv = 2 * (3000 * 80 * 3 * d + T * d * 3 * d);
  return (conv + layers * (2 * T * 12 * d * d + 4 * T * T * d)) / 1e9;
}

async function main() {
  const a = parseArgs(process.argv.slice(2));
  console.log(machine());
  const sgemm = [];
  const rows = [];
  for (const geo of a.geometry) {
    for (const type of a.types) {
      const dir = path.join(a.dir, `${geo}-${type}`);
      fs.mkdirSync(dir, { recursive: true });
      const peer = new Peer(a.exe, [dir, geo, type]);
      const info = await peer.header(6);
      // The export (minutes for small) is kept beside the model and reused while the model's bytes are the same.
      const digest = require('crypto').createHash('sha256').update(fs.readFileSync(info.case)).digest('hex');
      const stamp = path.join(dir, 'export.sha256');
      const kept = ['encoder.onnx', 'mel.f32', 'torch.f32'].every((f) => fs.existsSync(path.join(dir, f))) &&
                   fs.existsSync(stamp) && fs.readFileSync(stamp, 'utf8') === digest;
      if (!kept) {
        execFileSync('/usr/bin/python3', [path.join(__dirname, 'export_encoder.py'), info.case, dir],
          { encoding: 'utf8', stdio: ['ignore', 'ignore', 'inherit'] });
        fs.writeFileSync(stamp, digest);
      }
      if (sgemm.length === 0) {
        for (const n of a.threads) {
          const [, stock, packed] = (await peer.ask(`sgemm ${n}`)).split(' ');
          sgemm.push([n, Math.max(Number(stock), Number(packed)), stock, packed]);
          console.log(`sgemm peak (2048^3 F32 product, best of 6) at ${n} thread(s): tensor library ${stock}, ` +
                      `our packed linear ${packed} GFLOP/s`);
        }
        console.log('geometry | type | threads | vocrin min / median ms | ORT min / median ms | ORT / vocrin (median) | vocrin % of sgemm peak');
      }
      const mel = readF32(path.join(dir, 'mel.f32'));
      const want = readF32(path.join(dir, 'torch.f32'));
      const feeds = { mel: new ort.Tensor('float32', mel, [3000, 80]) };
      const pids = [process.pid, peer.child.pid];
      let onnxOut = null, int8Out = null;
      const int8 = type === 'q8_0' ? int8Model(path.join(dir, 'encoder.onnx')) : null;
      const first = Number((await peer.ask(`enc ${a.threads[0]}`)).split(' ')[1]);
      let later = null;
      for (const n of a.threads) {
        const runVocrin = async () => Number((await peer.ask(`enc ${n}`)).split(' ')[1]);
        const { sv, so, out } = await timeAgainstOrt(path.join(dir, 'encoder.onnx'), feeds, 'enc', n, a.iters, pids, runVocrin);
        onnxOut = out;
        const peak = sgemm.find((s) => s[0] === n);
        const pct = peak ? `${(100 * gflop(GEOMETRY[geo]) / (sv.median / 1000) / peak[1]).toFixed(0)}%` : '-';
        rows.push(so.median / sv.median);
        if (later === null) later = sv.median;
        console.log(`${geo} | ${type} | ${n} | ${sv.min.toFixed(1)} / ${sv.median.toFixed(1)} | ` +
                    `${so.min.toFixed(1)} / ${so.median.toFixed(1)} | ${(so.median / sv.median).toFixed(2)}x | ${pct}`);
        if (int8 !== null) {
          const q = await timeAgainstOrt(int8, feeds, 'enc', n, a.iters, pids, runVocrin);
          int8Out = q.out;
          rows.push(q.so.median / q.sv.median);
          console.log(`${geo} | ${type} / ORT int8 | ${n} | ${q.sv.min.toFixed(1)} / ${q.sv.median.toFixed(1)} | ` +
                      `${q.so.min.toFixed(1)} / ${q.so.median.toFixed(1)} | ${(q.so.median / q.sv.median).toFixed(2)}x | -`);
        }
      }
      console.log(`  ${geo} ${type}: load ${Number(info.load_ms).toFixed(0)} ms; first encoder call ${first.toFixed(1)} ms, ` +
                  `later ones ${later.toFixed(1)} ms (median, ${a.threads[0]} thread(s))`);
      const [, total, anon, file] = (await peer.ask('rss')).split(' ').map(Number);
      console.log(`  ${geo} ${type}: vocrin resident memory ${(info.rss_after_load / 1024).toFixed(1)} MiB after load, ` +
                  `${(total / 1024).toFixed(1)} MiB after the runs (anonymous ${(anon / 1024).toFixed(1)}, ` +
                  `file-backed ${(file / 1024).toFixed(1)})`);
      await peer.ask(`dump ${path.join(dir, 'vocrin.f32')}`);
      const tol = ['q8_0', 'q4_k', 'q5_k', 'q6_k'].includes(type) ? [5e-2, 5e-2] : type === 'f16' ? [2e-3, 2e-3] : [2e-4, 1e-3];
      console.log(`  ${geo} ${type}: vocrin vs torch: ${compare(readF32(path.join(dir, 'vocrin.f32')), want, ...tol).text}`);
      console.log(`  ${geo} ${type}: ORT    vs torch: ${compare(onnxOut, want, ...tol).text}`);
      if (int8Out !== null) console.log(`  ${geo} ${type}: ORT int8 vs torch: ${compare(int8Out, want, ...tol).text}`);
      peer.quit();
    }
  }
  console.log(`lowest ORT / vocrin ratio: ${Math.min(...rows).toFixed(2)}x`);
}

main().catch((e) => { console.error(e); process.exit(1); });
