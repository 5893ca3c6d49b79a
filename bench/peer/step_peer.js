// What the stream-step peer runners share: one step of a streaming network (its caches in and
// out) timed by vocrin's peer program and by ONNX Runtime on the same torch step exported to ONNX,
// interleaved, for each weight type, variant and thread count; then memory, and every output of
// both engines against torch's on the step the peer captured.
//
//   node <name>_peer.js PEER_EXE WORK_DIR [--types f32,f16,q8_0] [--threads 1,2,4] [--iters 9]
//                       [--<variants> a,b] [--<peer option> value]
//
// The peer program (PEER_EXE DIR TYPE [VARIANT] [extra...]) answers "run N" with "name value"
// pairs in ms, prints "key value" lines up to
// "ready" ("case" names the file the export script reads, "chunk_ms" the audio one step covers)
// and writes DIR/vocrin_<output>.f32; the export script writes DIR/step.json, the inputs and
// DIR/torch_<output>.f32. For F16 and Q8_0 weights ONNX Runtime runs the F32 network the rounded one
// was made from.
'use strict';
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { ort, Peer, stats, readF32, compare, weightTolerance, timeAgainstOrt, machine } = require('./peer_util');

function parseArgs(argv, family) {
  const out = { exe: argv[0], dir: argv[1], types: ['f32', 'f16', 'q8_0'], threads: [1, 2, 4], iters: 9,
                variants: family.variants ? family.variants.values : [null], extra: {} };
  for (let i = 2; i < argv.length; i += 2) {
    const k = argv[i], v = argv[i + 1];
    if (k === '--types') out.types = v.split(',');
    else if (k === '--threads') out.threads = v.split(',').map(Number);
    else if (k === '--iters') out.iters = Number(v);
    else if (family.variants && k === `--${family.variants.option}`) out.variants = v.split(',');
    else if ((family.options || []).includes(k.slice(2))) out.extra[k.slice(2)] = v;
    else throw new Error(`unknown option ${k}`);
  }
  if (!out.exe || !out.dir) throw new Error(`usage: ${family.name}_peer.js PEER_EXE WORK_DIR [options]`);
  return out;
}

async function readyHeader(peer) {
  const info = {};
  for (;;) {
    const line = await peer.next();
    if (line === 'ready') return info;
    const at = line.indexOf(' ');
    info[line.slice(0, at)] = line.slice(at + 1);
  }
}

// family: { name, exportScript, variants ({ option, values }: the peer's argument after the type),
// options (names of peer arguments after it, in order, from --<name>), timed (the field of the
// peer's "run" answer set against ONNX Runtime's time), fields (the answer's fields shown as
// medians), tolerances(type) -> [atol, rtol] (default peer_util's weightTolerance) }.
async function runStepPeer(family) {
  const a = parseArgs(process.argv.slice(2), family);
  console.log(machine());
  const vcol = family.variants ? ` ${family.variants.option.replace(/s$/, '')} |` : '';
  console.log(`type |${vcol} threads | vocrin ${family.timed} min / median | ORT min / median ms | ` +
              `ORT / vocrin (median) | vocrin RTF of the step | vocrin medians (${family.fields.join(', ')})`);
  const ratios = [];
  for (const type of a.types) {
    for (const variant of a.variants) {
      const label = variant != null ? `${type} ${variant}` : type;
      const dir = path.join(a.dir, variant != null ? `${type}_${variant}` : type);
      fs.mkdirSync(dir, { recursive: true });
      const extra = (family.options || []).filter((o) => a.extra[o] != null).map((o) => a.extra[o]);
      const peer = new Peer(a.exe, [dir, type, ...(variant != null ? [variant] : []), ...extra]);
      const info = await readyHeader(peer);
      const shown = Object.entries(info).filter(([k]) => !['model', 'case'].includes(k) && !k.startsWith('rss'));
      console.log(`  ${label}: ${shown.map(([k, v]) => `${k} ${v}`).join(', ')}`);
      execFileSync('/usr/bin/python3', [path.join(__dirname, family.exportScript), info.case, dir],
        { encoding: 'utf8', stdio: ['ignore', 'ignore', 'inherit'], env: { ...process.env, PYTHONWARNINGS: 'ignore' } });
      const spec = JSON.parse(fs.readFileSync(path.join(dir, 'step.json'), 'utf8'));
      const feeds = {};
      for (const inp of spec.inputs)
        feeds[inp.name] = new ort.Tensor('float32', readF32(path.join(dir, `${inp.name}.f32`)), inp.dims);
      const onnx = path.join(dir, spec.onnx);
      const pids = [process.pid, peer.child.pid];
      const chunkMs = Number(info.chunk_ms);
      for (const n of a.threads) {
        const fields = {};
        const runVocrin = async () => {
          const r = (await peer.ask(`run ${n}`)).split(' ');
          const got = {};
          for (let i = 0; i + 1 < r.length; i += 2) got[r[i]] = Number(r[i + 1]);
          for (const f of family.fields) (fields[f] = fields[f] || []).push(got[f]);
          return got[family.timed];
        };
        const { sv, so } = await timeAgainstOrt(onnx, feeds, spec.outputs[0], n, a.iters, pids, runVocrin, 'all');
        ratios.push(so.median / sv.median);
        const medians = family.fields.map((f) => stats(fields[f]).median.toFixed(1)).join(' / ');
        console.log(`${type} |${variant != null ? ` ${variant} |` : ''} ${n} | ${sv.min.toFixed(1)} / ` +
                    `${sv.median.toFixed(1)} | ${so.min.toFixed(1)} / ${so.median.toFixed(1)} | ` +
                    `${(so.median / sv.median).toFixed(2)}x | ${(sv.median / chunkMs).toFixed(4)} | ${medians}`);
      }
      const [, total, anon, file] = (await peer.ask('rss')).split(' ').map(Number);
      console.log(`  ${label}: vocrin resident memory ${(info.rss_after_load / 1024).toFixed(1)} MiB after load, ` +
                  `${(total / 1024).toFixed(1)} MiB after the runs (anonymous ${(anon / 1024).toFixed(1)}, ` +
                  `file-backed ${(file / 1024).toFixed(1)}); ${info.chunk_ms} ms of audio a step`);
      // Every output of both engines on the captured step, against torch's.
      const session = await ort.InferenceSession.create(onnx, { intraOpNumThreads: 1, graphOptimizationLevel: 'all' });
      const got = await session.run(feeds);
      await session.release();
      const tol = (family.tolerances || weightTolerance)(type);
      for (const out of spec.outputs) {
        const want = readF32(path.join(dir, `torch_${out}.f32`));
        const ours = readF32(path.join(dir, `vocrin_${out}.f32`));
        console.log(`  ${label}: ${out}: vocrin vs torch: ${compare(ours, want, ...tol).text}`);
        console.log(`  ${label}: ${out}: ORT    vs torch: ${compare(got[out].data, want, 1e-3, 1e-3).text}`);
      }
      peer.quit();
    }
  }
  console.log(`lowest ORT / vocrin ratio: ${Math.min(...ratios).toFixed(2)}x`);
}

function main(family) {
  runStepPeer(family).catch((e) => { console.error(e); process.exit(1); });
}

module.exports = { main };
