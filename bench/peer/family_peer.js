// What the family peer runners share: a family's network timed by vocrin (its peer program, see
// family_peer.h) and by ONNX Runtime on the same torch network exported to ONNX, interleaved, for
// each weight type, variant and thread count, then memory and both outputs against torch's.
//
//   node <family>_peer.js PEER_EXE WORK_DIR [--types f32,f16,q8_0] [--threads 1,2,4] [--iters 5]
//                         [--seconds 10] [--level all] [--<variants> a,b]
//
// A later run on the same WORK_DIR reuses an export whose case file has not changed.
//
// For F16 and Q8_0 weights ONNX Runtime runs the F32 network the rounded one was made from; for
// Q8_0 also its own int8 form of that network (quantize_dynamic), in rows "q8_0 / ORT int8", when
// run.sh made the quantiser's environment (PEER_INT8_PYTHON).
'use strict';
const { execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { ort, Peer, readF32, compare, weightTolerance, timeAgainstOrt, machine, int8Model } = require('./peer_util');

// Greedy CTC: per row the first maximum; blank 0 resets, a repeat waits for a blank, ids below
// `first` are never emitted.
function greedyCtc(rows, V, first = 1) {
  const ids = [];
  let prev = -1;
  for (let r = 0; r * V < rows.length; ++r) {
    let best = 0;
    for (let v = 1; v < V; ++v) if (rows[r * V + v] > rows[r * V + best]) best = v;
    if (best === 0) { prev = -1; continue; }
    if (best === prev) continue;
    prev = best;
    if (best >= first) ids.push(best);
  }
  return ids;
}

// SHA-256 of a file, read in 16 MiB pieces.
function digest(file) {
  const h = crypto.createHash('sha256');
  const fd = fs.openSync(file, 'r');
  const buf = Buffer.alloc(1 << 24);
  for (let n; (n = fs.readSync(fd, buf, 0, buf.length, null)) > 0;) h.update(buf.subarray(0, n));
  fs.closeSync(fd);
  return h.digest('hex');
}

// Exports the torch network of the case file into `dir`, unless the folder already holds the
// export of a case file with the same contents (a later run on the same WORK_DIR).
function exportCase(family, caseFile, dir) {
  const stamp = path.join(dir, 'export.sha256');
  const sum = digest(caseFile);
  if (fs.existsSync(path.join(dir, family.onnx)) && fs.existsSync(stamp) && fs.readFileSync(stamp, 'utf8') === sum) {
    return;
  }
  if (fs.existsSync(stamp)) fs.unlinkSync(stamp);
  execFileSync('/usr/bin/python3', [path.join(__dirname, family.exportScript), caseFile, dir],
    { encoding: 'utf8', stdio: ['ignore', 'ignore', 'inherit'] });
  fs.writeFileSync(stamp, sum);
}

// A float32 input of the export folder as an ONNX Runtime tensor.
function tensorOf(dir, file, dims) {
  return new ort.Tensor('float32', readF32(path.join(dir, file)), dims);
}

function parseArgs(argv, family) {
  const out = { exe: argv[0], dir: argv[1], types: ['f32', 'f16', 'q8_0'], threads: [1, 2, 4], iters: 5, seconds: 10,
                level: family.level || 'all', variants: family.variants ? family.variants.values : [null] };
  for (let i = 2; i < argv.length; i += 2) {
    const v = argv[i + 1];
    if (argv[i] === '--types') out.types = v.split(',');
    else if (argv[i] === '--threads') out.threads = v.split(',').map(Number);
    else if (argv[i] === '--iters') out.iters = Number(v);
    else if (argv[i] === '--seconds') out.seconds = Number(v);
    else if (argv[i] === '--level' && !family.level) out.level = v;
    else if (family.variants && argv[i] === `--${family.variants.option}`) out.variants = v.split(',');
    else throw new Error(`unknown option ${argv[i]}`);
  }
  if (!out.exe || !out.dir) throw new Error(`usage: ${family.name}_peer.js PEER_EXE WORK_DIR [options]`);
  return out;
}

// family: { name, exportScript, onnx, output, feeds(dir, info), features ('mel', ...), decode
// ('decode', 'head'), level (a fixed graph optimisation level, else --level), variants ({ option,
// values }: one more peer argument before the seconds), ctcFirst (null: no token comparison) }.
async function runFamilyPeer(family) {
  const a = parseArgs(process.argv.slice(2), family);
  const variantColumn = family.variants ? ` ${family.variants.option.replace(/s$/, '')} |` : '';
  console.log(machine());
  console.log(`audio ${a.seconds} s`);
  console.log(`type |${variantColumn} threads | vocrin encoder min / median ms | ORT min / median ms | ` +
              `ORT / vocrin (median) | vocrin RTF (whole run) | vocrin ${family.features} / ${family.decode} ms`);
  const ratios = [];
  for (const type of a.types) {
    for (const variant of a.variants) {
      const label = variant ? `${type} ${variant}` : type;
      const dir = path.join(a.dir, variant ? `${type}_${variant}` : type);
      fs.mkdirSync(dir, { recursive: true });
      const peer = new Peer(a.exe, [dir, type, ...(variant ? [variant] : []), String(a.seconds)]);
      const info = await peer.header(6);
      exportCase(family, info.case, dir);
      const feeds = family.feeds(dir, info);
      const want = readF32(path.join(dir, 'torch.f32'));
      const pids = [process.pid, peer.child.pid];
      let onnxOut = null, int8Out = null;
      const int8 = type === 'q8_0' ? int8Model(path.join(dir, family.onnx)) : null;
      for (const n of a.threads) {
        let last = null;
        const runVocrin = async () => {
          last = (await peer.ask(`run ${n}`)).split(' ');
          return Number(last[5]);
        };
        const { sv, so, out } = await timeAgainstOrt(path.join(dir, family.onnx), feeds, family.output, n, a.iters,
          pids, runVocrin, a.level);
        onnxOut = out;
        ratios.push(so.median / sv.median);
        const rtf = Number(last[1]) / 1000 / a.seconds;
        console.log(`${type} |${variant ? ` ${variant} |` : ''} ${n} | ${sv.min.toFixed(1)} / ` +
                    `${sv.median.toFixed(1)} | ${so.min.toFixed(1)} / ${so.median.toFixed(1)} | ` +
                    `${(so.median / sv.median).toFixed(2)}x | ${rtf.toFixed(4)} | ${Number(last[3]).toFixed(1)} / ` +
                    `${Number(last[7]).toFixed(1)}`);
        if (int8 !== null) {
          const q = await timeAgainstOrt(int8, feeds, family.output, n, a.iters, pids, runVocrin, a.level);
          int8Out = q.out;
          ratios.push(q.so.median / q.sv.median);
          console.log(`${type} / ORT int8 |${variant ? ` ${variant} |` : ''} ${n} | ${q.sv.min.toFixed(1)} / ` +
                      `${q.sv.median.toFixed(1)} | ${q.so.min.toFixed(1)} / ${q.so.median.toFixed(1)} | ` +
                      `${(q.so.median / q.sv.median).toFixed(2)}x | - | -`);
        }
      }
      const [, total, anon, file] = (await peer.ask('rss')).split(' ').map(Number);
      console.log(`  ${label}: vocrin resident memory ${(info.rss_after_load / 1024).toFixed(1)} MiB after load, ` +
                  `${(total / 1024).toFixed(1)} MiB after the runs (anonymous ${(anon / 1024).toFixed(1)}, ` +
                  `file-backed ${(file / 1024).toFixed(1)})`);
      await peer.ask(`dump ${path.join(dir, 'vocrin.f32')}`);
      const got = readF32(path.join(dir, 'vocrin.f32'));
      const tol = weightTolerance(type);
      console.log(`  ${label}: vocrin vs torch: ${compare(got, want, ...tol).text}`);
      console.log(`  ${label}: ORT    vs torch: ${compare(onnxOut, want, 1e-3, 1e-3).text}`);
      if (int8Out !== null) console.log(`  ${label}: ORT int8 vs torch: ${compare(int8Out, want, ...tol).text}`);
      if (family.ctcFirst != null) {
        const V = Number(info.vocab);
        const tv = greedyCtc(got, V, family.ctcFirst), to = greedyCtc(onnxOut, V, family.ctcFirst);
        const same = tv.length === to.length && tv.every((x, i) => x === to[i]);
        console.log(`  ${label}: CTC tokens: vocrin ${tv.length}, ORT ${to.length}, ${same ? 'identical' : 'DIFFERENT'}`);
      }
      peer.quit();
    }
  }
  console.log(`lowest ORT / vocrin ratio: ${Math.min(...ratios).toFixed(2)}x`);
}

function main(family) {
  runFamilyPeer(family).catch((e) => { console.error(e); process.exit(1); });
}

module.exports = { main, greedyCtc, tensorOf };
