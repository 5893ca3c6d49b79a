// The Granite Speech NAR network timed by vocrin and by ONNX Runtime in one run, interleaved, for
// each weight type and thread count, at the stand-in geometry of bench/peer/granite_nar_peer.cpp
// with random weights.
//
//   node granite_nar_peer.js PEER_EXE WORK_DIR [--types f32,f16,q8_0] [--threads 1,2,4] [--iters 3]
//                                [--seconds 10] [--decoder-layers 40] [--encoder-layers 16] [--vocab 100352]
//                                [--level all]
//
// PEER_EXE (granite_nar_peer) writes the model and times vocrin's runs (stacked features, encoder
// graph, pooled CTC, projector and the one decoder pass). The torch reference of the same network is
// exported to ONNX in two parts from the F32 case: the encoder (stacked features to BPE logits and
// captures) and the tail (captures and the run's text slots to the slots' logits: projector and
// decoder). onnxruntime-node runs them on the library's own features and slots (intra-op threads =
// N); for F16 and Q8_0 weights ONNX Runtime runs the F32 network the rounded one was made from.
// vocrin's encoder time is set against ORT's encoder, vocrin's run after its encoder (pooled CTC,
// projector, decoder) against ORT's tail. vocrin's BPE logits and audio tokens are compared with torch's, and
// ORT's outputs with torch's.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { ort, Peer, readF32, readI64, compare, weightTolerance, timeAgainstOrt, machine } = require('./peer_util');

function parseArgs(argv) {
  const out = { exe: argv[0], dir: argv[1], types: ['f32', 'f16', 'q8_0'], threads: [1, 2, 4], iters: 3, seconds: 10,
                decoderLayers: 40, encoderLayers: 16, vocab: 100352, level: 'all' };
  for (let i = 2; i < argv.length; i += 2) {
    const v = argv[i + 1];
    if (argv[i] === '--types') out.types = v.split(',');
    else if (argv[i] === '--threads') out.threads = v.split(',').map(Number);
    else if (argv[i] === '--iters') out.iters = Number(v);
    else if (argv[i] === '--seconds') out.seconds = Number(v);
    else if (argv[i] === '--decoder-layers') out.decoderLayers = Number(v);
    else if (argv[i] === '--encoder-layers') out.encoderLayers = Number(v);
    else if (argv[i] === '--vocab') out.vocab = Number(v);
    else if (argv[i] === '--level') out.level = v;
    else throw new Error(`unknown option ${argv[i]}`);
  }
  if (!out.exe || !out.dir) throw new Error('usage: granite_nar_peer.js PEER_EXE WORK_DIR [options]');
  return out;
}

async function main() {
  const a = parseArgs(process.argv.slice(2));
  console.log(machine());
  console.log(`audio ${a.seconds} s, encoder layers ${a.encoderLayers}, decoder layers ${a.decoderLayers}, ` +
              `vocabulary ${a.vocab}`);
  console.log('type | threads | part | vocrin min / median ms | ORT min / median ms | ORT / vocrin (median) | ' +
              'vocrin RTF (whole run)');
  const ratios = [];
  for (const type of a.types) {
    const dir = path.join(a.dir, type);
    fs.mkdirSync(dir, { recursive: true });
    const peer = new Peer(a.exe, [dir, type, String(a.seconds), String(a.decoderLayers), String(a.encoderLayers),
      String(a.vocab)]);
    const info = await peer.header(7);
    execFileSync('/usr/bin/python3', [path.join(__dirname, 'export_granite_nar.py'), info.case, dir],
      { encoding: 'utf8', stdio: ['ignore', 'ignore', 'inherit'] });
    // The F32 case is as large as the model: only the export reads it.
    fs.unlinkSync(info.case);
    const T = Number(info.frames), S = Number(info.slots);
    const captures = readF32(path.join(dir, 'captures.f32'));
    const encFeeds = { feat: new ort.Tensor('float32', readF32(path.join(dir, 'feat.f32')), [T, 160]) };
    const tailFeeds = {
      captures: new ort.Tensor('float32', captures, [T, captures.length / T]),
      ids: new ort.Tensor('int64', readI64(path.join(dir, 'ids.i64')), [S]),
    };
    const pids = [process.pid, peer.child.pid];
    let ortBpe = null, ortLogits = null;
    for (const n of a.threads) {
      let last = null;
      const run = async () => { last = (await peer.ask(`run ${n}`)).split(' ').map(Number); };
      const encoder = async () => { await run(); return last[5]; };
      const tail = async () => { await run(); return last[1] - last[3] - last[5]; };
      const e = await timeAgainstOrt(path.join(dir, 'granite_nar_encoder.onnx'), encFeeds, 'bpe', n, a.iters, pids,
        encoder, a.level);
      ortBpe = e.out;
      const t = await timeAgainstOrt(path.join(dir, 'granite_nar_tail.onnx'), tailFeeds, 'logits', n, a.iters, pids,
        tail, a.level);
      ortLogits = t.out;
      const rtf = last[1] / 1000 / a.seconds;
      for (const [part, r] of [['encoder', e], ['projector + decoder', t]]) {
        ratios.push(r.so.median / r.sv.median);
        console.log(`${type} | ${n} | ${part} | ${r.sv.min.toFixed(1)} / ${r.sv.median.toFixed(1)} | ` +
                    `${r.so.min.toFixed(1)} / ${r.so.median.toFixed(1)} | ${(r.so.median / r.sv.median).toFixed(2)}x | ` +
                    `${rtf.toFixed(4)}`);
      }
      console.log(`  ${type} ${n} threads: vocrin decoder graph alone ${last[7].toFixed(1)} ms, features ` +
                  `${last[3].toFixed(1)} ms`);
    }
    const [, total, peak] = (await peer.ask('rss')).split(' ').map(Number);
    console.log(`  ${type}: vocrin resident memory ${(info.rss_after_load / 1024).toFixed(1)} MiB after load, ` +
                `${(total / 1024).toFixed(1)} MiB after the runs, peak ${(peak / 1024).toFixed(1)} MiB`);
    await peer.ask(`dump ${dir}`);
    const tol = weightTolerance(type);
    console.log(`  ${type}: vocrin BPE logits vs torch: ` +
                `${compare(readF32(path.join(dir, 'vocrin_bpe.f32')), readF32(path.join(dir, 'torch_bpe.f32')), ...tol).text}`);
    console.log(`  ${type}: vocrin audio tokens vs torch: ` +
                `${compare(readF32(path.join(dir, 'vocrin_audio.f32')), readF32(path.join(dir, 'torch_audio.f32')), ...tol).text}`);
    console.log(`  ${type}: ORT BPE logits vs torch: ${compare(ortBpe, readF32(path.join(dir, 'torch_bpe.f32')), 1e-3, 1e-3).text}`);
    console.log(`  ${type}: ORT slot logits vs torch: ` +
                `${compare(ortLogits, readF32(path.join(dir, 'torch_logits.f32')), 1e-3, 1e-3).text}`);
    peer.quit();
  }
  console.log(`lowest ORT / vocrin ratio: ${Math.min(...ratios).toFixed(2)}x`);
}

main().catch((e) => { console.error(e); process.exit(1); });
