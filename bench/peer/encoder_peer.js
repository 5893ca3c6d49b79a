// The Whisper-tiny-geometry encoder timed by vocrin and by ONNX Runtime in one run, interleaved.
//
//   node encoder_peer.js PEER_EXE WORK_DIR [--threads 1,2,4] [--iters 10]
//
// PEER_EXE is the encoder_peer binary: it writes the model (random F32 weights) and times
// vocrin's encoder. The torch reference of the same network is exported to ONNX from that file
// and run with onnxruntime-node (intra-op threads = N, all graph optimisations). Both outputs
// are compared with torch's.
'use strict';
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const readline = require('readline');

const ROOT = path.resolve(__dirname, '..', '..');
const ort = require(path.join(ROOT, 'tests', 'node', 'node_modules', 'onnxruntime-node'));

function parseArgs(argv) {
  const out = { exe: argv[0], dir: argv[1], threads: [1, 2, 4], iters: 10 };
  for (let i = 2; i < argv.length; i += 2) {
    if (argv[i] === '--threads') out.threads = argv[i + 1].split(',').map(Number);
    else if (argv[i] === '--iters') out.iters = Number(argv[i + 1]);
    else throw new Error(`unknown option ${argv[i]}`);
  }
  if (!out.exe || !out.dir) throw new Error('usage: encoder_peer.js PEER_EXE WORK_DIR [--threads 1,2,4] [--iters N]');
  return out;
}

// One request line, one answer line.
class Peer {
  constructor(exe, dir) {
    // OpenMP workers wait passively, as in the application (which restarts itself that way).
    const env = { ...process.env };
    if (!env.OMP_WAIT_POLICY && !env.GOMP_SPINCOUNT) env.OMP_WAIT_POLICY = 'passive';
    this.child = spawn(exe, [dir], { stdio: ['pipe', 'pipe', 'inherit'], env });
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
  return new Float32Array(b.buffer, b.byteOffset, b.length / 4);
}

// Worst error against the reference and whether every value is within atol + rtol * |want|.
function compare(got, want, atol = 2e-4, rtol = 1e-3) {
  if (got.length !== want.length) return `size ${got.length} vs ${want.length}`;
  let worst = 0, bad = 0;
  for (let i = 0; i < got.length; ++i) {
    const e = Math.abs(got[i] - want[i]);
    worst = Math.max(worst, e);
    if (!(e <= atol + rtol * Math.abs(want[i]))) ++bad;
  }
  return `max abs err ${worst.toExponential(2)}, ${bad} of ${got.length} outside atol ${atol} rtol ${rtol}`;
}

async function main() {
  const a = parseArgs(process.argv.slice(2));
  fs.mkdirSync(a.dir, { recursive: true });
  const peer = new Peer(a.exe, a.dir);
  const info = {};
  for (let i = 0; i < 4; ++i) {
    const [k, v] = (await peer.next()).split(' ');
    info[k] = v;
  }
  execFileSync('/usr/bin/python3', [path.join(__dirname, 'export_encoder.py'), info.model, a.dir],
    { encoding: 'utf8', stdio: ['ignore', 'ignore', 'inherit'] });
  const sgemm = [];
  for (const n of a.threads) {
    const [, stock, packed] = (await peer.ask(`sgemm ${n}`)).split(' ');
    sgemm.push(['sgemm', String(n), String(Math.max(Number(stock), Number(packed))), stock, packed]);
  }
  const mel = readF32(path.join(a.dir, 'mel.f32'));
  const want = readF32(path.join(a.dir, 'torch.f32'));
  const feeds = { mel: new ort.Tensor('float32', mel, [3000, 80]) };
  const gflop = 37.0;

  console.log(`cpus ${require('os').cpus().length}${process.env.PEER_CPUS ? ` (pinned to ${process.env.PEER_CPUS})` : ''}, load ${require('os').loadavg().map((x) => x.toFixed(1)).join(' ')}`);
  console.log(`vocrin: thread default ${info.threads_default}; resident memory ${(info.rss_before_load / 1024).toFixed(1)}` +
              ` MiB before load, ${(info.rss_after_load / 1024).toFixed(1)} MiB after`);
  for (const [, n, , stock, packed] of sgemm) {
    console.log(`sgemm peak (2048^3 F32 product, best of 6) at ${n} thread(s): tensor library ${stock}, ` +
                `our packed linear ${packed} GFLOP/s`);
  }
  console.log('threads | vocrin min / median ms | ORT min / median ms | ORT / vocrin (median) | vocrin % of sgemm peak');
  let onnxOut = null;
  const pids = [process.pid, peer.child.pid];
  for (const n of a.threads) {
    const session = await ort.InferenceSession.create(path.join(a.dir, 'encoder.onnx'), {
      intraOpNumThreads: n, interOpNumThreads: 1, graphOptimizationLevel: 'all', executionMode: 'sequential',
    });
    const runOrt = async () => {
      await settle(pids);
      const t0 = process.hrtime.bigint();
      const r = await session.run(feeds);
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      onnxOut = r.enc.data;
      return ms;
    };
    const runVocrin = async () => {
      await settle(pids);
      return Number((await peer.ask(`enc ${n}`)).split(' ')[1]);
    };
    await runOrt();
    await runVocrin();
    const tv = [], to = [];
    for (let i = 0; i < a.iters; ++i) {
      if (i % 2 === 0) { tv.push(await runVocrin()); to.push(await runOrt()); }
      else { to.push(await runOrt()); tv.push(await runVocrin()); }
    }
    await session.release();
    const sv = stats(tv), so = stats(to);
    const peak = sgemm.find((s) => Number(s[1]) === n);
    const pct = peak ? `${(100 * gflop / (sv.median / 1000) / Number(peak[2])).toFixed(0)}%` : '-';
    console.log(`${n} | ${sv.min.toFixed(1)} / ${sv.median.toFixed(1)} | ${so.min.toFixed(1)} / ${so.median.toFixed(1)}` +
                ` | ${(so.median / sv.median).toFixed(2)}x | ${pct}`);
  }
  const [, total, anon, file] = (await peer.ask('rss')).split(' ').map(Number);
  console.log(`vocrin resident memory after the runs: ${(total / 1024).toFixed(1)} MiB (anonymous ` +
              `${(anon / 1024).toFixed(1)}, file-backed ${(file / 1024).toFixed(1)})`);
  await peer.ask(`dump ${path.join(a.dir, 'vocrin.f32')}`);
  console.log(`vocrin vs torch: ${compare(readF32(path.join(a.dir, 'vocrin.f32')), want)}`);
  console.log(`ORT    vs torch: ${compare(onnxOut, want)}`);
  peer.child.stdin.end('quit\n');
}

main().catch((e) => { console.error(e); process.exit(1); });
