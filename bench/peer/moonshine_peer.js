// The Moonshine encoder (convolution stem and rotary layers over 5 s) timed by vocrin and by ONNX
// Runtime in one run, interleaved, for each geometry, weight type and thread count; vocrin's whole
// run over the same 5 s beside it.
//
//   node moonshine_peer.js PEER_EXE WORK_DIR [--geometry tiny,base] [--types f32,f16]
//                          [--threads 1,2,4] [--iters 10]
//
// The torch reference of the same network is exported to ONNX from the peer's model file and run
// with onnxruntime-node (intra-op threads = N, basic graph optimisations: its extended passes end
// the process on this graph, as on the streaming encoder's); for F16 weights ONNX
// Runtime runs the network in F32 with the same half-precision-rounded weights. Both outputs are
// compared with torch's. The load time and the process's first encoder call are printed beside the
// median of the later ones.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { ort, Peer, readF32, compare, timeAgainstOrt, stats, machine } = require('./peer_util');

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
  console.log('geometry | type | threads | vocrin min / median ms | ORT min / median ms | ORT / vocrin (median) | vocrin whole run median ms');
  const ratios = [];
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
      const first = Number((await peer.ask(`enc ${a.threads[0]}`)).split(' ')[1]);
      let later = null;
      let onnxOut = null;
      for (const n of a.threads) {
        const runVocrin = async () => Number((await peer.ask(`enc ${n}`)).split(' ')[1]);
        const { sv, so, out } = await timeAgainstOrt(path.join(dir, 'encoder.onnx'), feeds, 'enc', n, a.iters, pids,
          runVocrin, 'basic');
        onnxOut = out;
        if (later === null) later = sv.median;
        const runs = [];
        for (let i = 0; i < 3; ++i) runs.push(Number((await peer.ask(`run ${n}`)).split(' ')[1]));
        ratios.push(so.median / sv.median);
        console.log(`${geo} | ${type} | ${n} | ${sv.min.toFixed(1)} / ${sv.median.toFixed(1)} | ${so.min.toFixed(1)} / ` +
                    `${so.median.toFixed(1)} | ${(so.median / sv.median).toFixed(2)}x | ${stats(runs).median.toFixed(1)}`);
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
      peer.quit();
    }
  }
  console.log(`lowest ORT / vocrin ratio: ${Math.min(...ratios).toFixed(2)}x`);
}

main().catch((e) => { console.error(e); process.exit(1); });
