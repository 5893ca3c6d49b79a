// The Granite Speech encoder and Q-Former timed by vocrin and by ONNX Runtime in one run,
// interleaved, for each weight type and thread count, at the audio geometry taken for the 2B
// variant with random weights.
//
//   node granite_speech_peer.js PEER_EXE WORK_DIR [--types f32,q8_0] [--threads 1,2,4] [--iters 5]
//                                 [--seconds 10] [--level all]
//
// PEER_EXE (granite_speech_peer) writes the model and times vocrin's runs (stacked features, the
// encoder and projector graphs, the prefill of a stand-in decoder). The torch reference of the same
// network is exported to ONNX from the F32 case and run by onnxruntime-node on the library's own
// stacked features (intra-op threads = N); for Q8_0 weights ONNX Runtime runs the F32 network the
// quantized one was made from (graph optimisation level --level, default all). Both engines' audio
// embeddings are compared with torch's.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { ort, Peer, readF32, compare, timeAgainstOrt, machine } = require('./peer_util');

function parseArgs(argv) {
  const out = { exe: argv[0], dir: argv[1], types: ['f32', 'q8_0'], threads: [1, 2, 4], iters: 5, seconds: 10,
                level: 'all' };
  for (let i = 2; i < argv.length; i += 2) {
    const v = argv[i + 1];
    if (argv[i] === '--types') out.types = v.split(',');
    else if (argv[i] === '--threads') out.threads = v.split(',').map(Number);
    else if (argv[i] === '--iters') out.iters = Number(v);
    else if (argv[i] === '--seconds') out.seconds = Number(v);
    else if (argv[i] === '--level') out.level = v;
    else throw new Error(`unknown option ${argv[i]}`);
  }
  if (!out.exe || !out.dir) throw new Error('usage: granite_speech_peer.js PEER_EXE WORK_DIR [options]');
  return out;
}

async function main() {
  const a = parseArgs(process.argv.slice(2));
  console.log(machine());
  console.log(`audio ${a.seconds} s`);
  console.log('type | threads | vocrin encoder min / median ms | ORT min / median ms | ORT / vocrin (median) | ' +
              'vocrin RTF (whole run) | vocrin features / prefill ms');
  const ratios = [];
  for (const type of a.types) {
    const dir = path.join(a.dir, type);
    fs.mkdirSync(dir, { recursive: true });
    const peer = new Peer(a.exe, [dir, type, String(a.seconds)]);
    const info = await peer.header(6);
    execFileSync('/usr/bin/python3', [path.join(__dirname, 'export_granite_speech.py'), info.case, dir],
      { encoding: 'utf8', stdio: ['ignore', 'ignore', 'inherit'] });
    const T = Number(info.frames);
    const feeds = { feat: new ort.Tensor('float32', readF32(path.join(dir, 'feat.f32')), [T, 160]) };
    const want = readF32(path.join(dir, 'torch.f32'));
    const pids = [process.pid, peer.child.pid];
    let onnxOut = null;
    for (const n of a.threads) {
      let last = null;
      const runVocrin = async () => {
        last = (await peer.ask(`run ${n}`)).split(' ');
        return Number(last[5]);
      };
      const { sv, so, out } = await timeAgainstOrt(path.join(dir, 'granite_speech.onnx'), feeds, 'audio', n, a.iters,
        pids, runVocrin, a.level);
      onnxOut = out;
      ratios.push(so.median / sv.median);
      const rtf = Number(last[1]) / 1000 / a.seconds;
      console.log(`${type} | ${n} | ${sv.min.toFixed(1)} / ${sv.median.toFixed(1)} | ${so.min.toFixed(1)} / ` +
                  `${so.median.toFixed(1)} | ${(so.median / sv.median).toFixed(2)}x | ${rtf.toFixed(4)} | ` +
                  `${Number(last[3]).toFixed(1)} / ${Number(last[7]).toFixed(1)}`);
    }
    const [, total, anon, file] = (await peer.ask('rss')).split(' ').map(Number);
    console.log(`  ${type}: vocrin resident memory ${(info.rss_after_load / 1024).toFixed(1)} MiB after load, ` +
                `${(total / 1024).toFixed(1)} MiB after the runs (anonymous ${(anon / 1024).toFixed(1)}, ` +
                `file-backed ${(file / 1024).toFixed(1)})`);
    await peer.ask(`dump ${path.join(dir, 'vocrin.f32')}`);
    const got = readF32(path.join(dir, 'vocrin.f32'));
    const tol = type === 'q8_0' ? [5e-2, 5e-2] : [1e-3, 1e-3];
    console.log(`  ${type}: vocrin vs torch: ${compare(got, want, ...tol).text}`);
    console.log(`  ${type}: ORT    vs torch: ${compare(onnxOut, want, 1e-3, 1e-3).text}`);
    peer.quit();
  }
  console.log(`lowest ORT / vocrin ratio: ${Math.min(...ratios).toFixed(2)}x`);
}

main().catch((e) => { console.error(e); process.exit(1); });
