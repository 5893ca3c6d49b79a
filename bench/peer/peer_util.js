// What the peer runners share: the line protocol with vocrin's peer program, the wait for idle
// workers between timed runs, statistics and the output comparison.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const readline = require('readline');

const ROOT = path.resolve(__dirname, '..', '..');
const ort = require(path.join(ROOT, 'tests', 'node', 'node_modules', 'onnxruntime-node'));

// One request line, one answer line.
class Peer {
  constructor(exe, args) {
    // OpenMP workers wait passively, as in the application.
    const env = { ...process.env };
    if (!env.OMP_WAIT_POLICY && !env.GOMP_SPINCOUNT) env.OMP_WAIT_POLICY = 'passive';
    this.child = spawn(exe, args, { stdio: ['pipe', 'pipe', 'inherit'], env });
    this.lines = [];
    this.waiting = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (l) => {
      const w = this.waiting.shift();
      if (w) w(l); else this.lines.push(l);
    });
  }
  next() {
    return this.lines.length ? Promise.resolve(this.lines.shift()) : new Promise((r) => this.waiting.push(r));
  }
  async ask(cmd) {
    this.child.stdin.write(cmd + '\n');
    const answer = await this.next();
    if (answer.startsWith('error')) throw new Error(`peer: ${cmd}: ${answer}`);
    return answer;
  }
  // "key value" lines printed before the first command.
  async header(n) {
    const info = {};
    for (let i = 0; i < n; ++i) {
      const [k, v] = (await this.next()).split(' ');
      info[k] = v;
    }
    return info;
  }
  quit() { this.child.stdin.end('quit\n'); }
}

// Threads of process `pid` (all but its main thread) that are running or runnable.
function busyThreads(pid) {
  let n = 0;
  let tasks = [];
  try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch (e) { return 0; }
  for (const t of tasks) {
    if (t === String(pid)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8');
      if (stat[stat.lastIndexOf(')') + 2] === 'R') ++n;
    } catch (e) { /* the thread ended */ }
  }
  return n;
}

// Waits (at most 2 s) until neither engine has a worker thread still running from its last run:
// ONNX Runtime's workers spin for a while after a run, and on pinned cores they would take a
// core from whichever engine runs next. Each timed run then starts with the other engine idle.
async function settle(pids) {
  const deadline = Date.now() + 2000;
  while (pids.some((p) => busyThreads(p) > 0) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 1));
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return { min: s[0], median: s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2 };
};

function readF32(file) {
  const b = fs.readFileSync(file);
  return new Float32Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.length));
}

function readI64(file) {
  const b = fs.readFileSync(file);
  return new BigInt64Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.length));
}

// Worst error against the reference and how many values lie outside atol + rtol * |want|.
function compare(got, want, atol = 2e-4, rtol = 1e-3) {
  if (got.length !== want.length) return { text: `size ${got.length} vs ${want.length}`, bad: 1 };
  let worst = 0, bad = 0;
  for (let i = 0; i < got.length; ++i) {
    const e = Math.abs(got[i] - want[i]);
    worst = Math.max(worst, e);
    if (!(e <= atol + rtol * Math.abs(want[i]))) ++bad;
  }
  return { text: `max abs err ${worst.toExponential(2)}, ${bad} of ${got.length} outside atol ${atol} rtol ${rtol}`, bad };
}

// Runs `a` and `b` in turn, each after both engines are idle, alternating which goes first;
// returns their times in ms.
// The [atol, rtol] vocrin's output meets against torch's for a weight type of the family peers:
// half-precision weights round the activations they meet, Q8_0 ones round them to 8 bits.
function weightTolerance(type) {
  if (type === 'q8_0') return [5e-2, 5e-2];
  if (type === 'f16') return [2e-2, 2e-2];
  return [1e-3, 1e-3];
}

async function interleave(iters, pids, a, b) {
  const ta = [], tb = [];
  await settle(pids);
  await a();
  await settle(pids);
  await b();
  for (let i = 0; i < iters; ++i) {
    const first = i % 2 === 0 ? [a, ta, b, tb] : [b, tb, a, ta];
    await settle(pids);
    first[1].push(await first[0]());
    await settle(pids);
    first[3].push(await first[2]());
  }
  return [ta, tb];
}

// One thread count of one network: vocrin's `runVocrin` and ONNX Runtime's session of `onnx` on
// `feeds` (intra-op threads = n, all graph optimisations), interleaved. The times' statistics and
// ONNX Runtime's last value of output `outName`. `level` lowers the graph optimisations for a
// network that ONNX Runtime's extended passes cannot take.
async function timeAgainstOrt(onnx, feeds, outName, n, iters, pids, runVocrin, level = 'all') {
  const session = await ort.InferenceSession.create(onnx, {
    intraOpNumThreads: n, interOpNumThreads: 1, graphOptimizationLevel: level, executionMode: 'sequential',
  });
  let out = null;
  const runOrt = async () => {
    const t0 = process.hrtime.bigint();
    const r = await session.run(feeds);
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    out = r[outName].data;
    return ms;
  };
  const [tv, to] = await interleave(iters, pids, runVocrin, runOrt);
  await session.release();
  return { sv: stats(tv), so: stats(to), out };
}

// The vector instruction sets the products choose between, from the processor's flags.
function instructionSet() {
  let flags = [];
  try {
    const line = fs.readFileSync('/proc/cpuinfo', 'utf8').split('\n').find((l) => /^(flags|Features)\s*:/.test(l));
    if (line) flags = line.split(':')[1].trim().split(/\s+/);
  } catch (e) { return 'unknown'; }
  const names = [['avx512f', 'AVX-512'], ['avx512_vnni', 'VNNI'], ['avx2', 'AVX2'], ['fma', 'FMA'], ['f16c', 'F16C'],
                 ['asimd', 'NEON'], ['asimddp', 'dot products']];
  const have = names.filter(([f]) => flags.includes(f)).map(([, n]) => n);
  return have.length ? have.join('+') : 'none of AVX2, AVX-512, NEON';
}

// One line on the machine: cores, pinning, load, instruction set, and one core's FMA peak when the
// runner measured it (PEER_FMA_PEAK, GFLOP/s, from kernel_bench's BM_FmaPeak).
function machine() {
  const os = require('os');
  const peak = process.env.PEER_FMA_PEAK ? `, one core's FMA peak ${process.env.PEER_FMA_PEAK} GFLOP/s` : '';
  return `cpus ${os.cpus().length}${process.env.PEER_CPUS ? ` (pinned to ${process.env.PEER_CPUS})` : ''}, ` +
         `load ${os.loadavg().map((x) => x.toFixed(1)).join(' ')}, ${instructionSet()}${peak}`;
}

// ONNX Runtime's own int8 form of the F32 export `onnx` (quantize_dynamic, through the Python of
// PEER_INT8_PYTHON, a virtual environment run.sh makes from requirements-int8.txt), made once
// beside it and again when the export is newer; null without that Python.
function int8Model(onnx) {
  const python = process.env.PEER_INT8_PYTHON;
  if (!python) return null;
  const out = onnx.replace(/\.onnx$/, '') + '.int8.onnx';
  if (!fs.existsSync(out) || fs.statSync(out).mtimeMs < fs.statSync(onnx).mtimeMs) {
    require('child_process').execFileSync(python, [path.join(__dirname, 'quantize_int8.py'), onnx, out],
      { encoding: 'utf8', stdio: ['ignore', 'ignore', 'inherit'] });
  }
  return out;
}

module.exports = { ort, Peer, settle, stats, readF32, readI64, compare, weightTolerance, interleave, timeAgainstOrt,
                   machine, int8Model };
