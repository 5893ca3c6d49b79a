// The Moonshine streaming encoder (frame embedder and sliding-window layers over 5 s) timed by
// vocrin and by ONNX Runtime in one run, interleaved, for each weight type and thread count.
//
//   node mss_encoder_peer.js PEER_EXE WORK_DIR [--types f32,f16,q8_0] [--threads 1,2,4] [--iters 10]
//
// The torch reference of the same network is exported to ONNX from the peer's model file and run
// with onnxruntime-node (intra-op threads = N, basic graph optimisations: its extended passes
// end the process on this graph); for F16 and Q8_0 weights ONNX Runtime runs the network in F32
// with the same weights widened back to F32. Both outputs are compared with torch's.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { ort, Peer, readF32, compare, timeAgainstOrt, machine } = require('./peer_util');

function parseArgs(argv) {
  const out = { exe: argv[0], dir: argv[1], types: ['f32', 'f16', 'q8_0'], threads: [1, 2, 4], iters: 10 };
  for (let i = 2; i < argv.length; i += 2) {
    const v = argv[i + 1];
    if (argv[i] === '--types') out.types = v.split(',');
    else if (argv[i] === '--threads') out.threads = v.split(',').map(Number);
    else if (argv[i] === '--iters') out.iters = Number(v);
    else throw new Error(`unknown option ${argv[i]}`);
  }
  if (!out.exe || !out.dir) throw new Error('usage: mss_encoder_peer.js PEER_EXE WORK_DIR [options]');
  return out;
}

async function main() {
  const a = parseArgs(process.argv.slice(2));
  console.log(machine());
  console.log('type | threads | vocrin min / median ms | ORT min / median ms | ORT / vocrin (median) | vocrin RTF');
  const ratios = [];
  for (const type of a.types) {
    const dir = path.join(a.dir, type);
    fs.mkdirSync(dir, { recursive: true });
    const peer = new Peer(a.exe, [dir, type]);
    const info = await peer.header(4);
    execFileSync('/usr/bin/python3', [path.join(__dirname, 'export_mss_encoder.py'), info.model, dir],
      { encoding: 'utf8', stdio: ['ignore', 'ignore', 'inherit'] });
    const audio = readF32(path.join(dir, 'audio.f32'));
    const want = readF32(path.join(dir, 'torch.f32'));
    const feeds = { audio: new ort.Tensor('float32', audio, [audio.length]) };
    const pids = [process.pid, peer.child.pid];
    let onnxOut = null;
    for (const n of a.threads) {
      const runVocrin = async () => Number((await peer.ask(`enc ${n}`)).split(' ')[1]);
      const { sv, so, out } = await timeAgainstOrt(path.join(dir, 'encoder.onnx'), feeds, 'enc', n, a.iters, pids, runVocrin,
        'basic');
      onnxOut = out;
      ratios.push(so.median / sv.median);
      console.log(`${type} | ${n} | ${sv.min.toFixed(1)} / ${sv.median.toFixed(1)} | ${so.min.toFixed(1)} / ` +
                  `${so.median.toFixed(1)} | ${(so.median / sv.median).toFixed(2)}x | ${(sv.median / 5000).toFixed(4)}`);
    }
    const [, total] = (await peer.ask('rss')).split(' ').map(Number);
    console.log(`  ${type}: vocrin resident memory ${(info.rss_after_load / 1024).toFixed(1)} MiB after load, ` +
                `${(total / 1024).toFixed(1)} MiB after the runs`);
    await peer.ask(`dump ${path.join(dir, 'vocrin.f32')}`);
    const tol = { f32: [2e-4, 1e-3], f16: [2e-2, 2e-2] }[type] || [1e-1, 1e-1];
    console.log(`  ${type}: vocrin vs torch: ${compare(readF32(path.join(dir, 'vocrin.f32')), want, ...tol).text}`);
    console.log(`  ${type}: ORT    vs torch: ${compare(onnxOut, want, ...tol).text}`);
    peer.quit();
  }
  console.log(`lowest ORT / vocrin ratio: ${Math.min(...ratios).toFixed(2)}x`);
}

main().catch((e) => { console.error(e); process.exit(1); });
