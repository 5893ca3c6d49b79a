// Speech probabilities of the Silero v4 model for 480-sample frames of 16 kHz audio.
// Usage: node silero_probs.js MODEL SAMPLES.f32  -> JSON array of probabilities on stdout.
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
  const [model, samplesPath] = process.argv.slice(2);
  const bytes = fs.readFileSync(samplesPath);
  const samples = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: 1, interOpNumThreads: 1, graphOptimizationLevel: 'all',
  });
  const frame = 480;
  let h = new ort.Tensor('float32', new Float32Array(128), [2, 1, 64]);
  let c = new ort.Tensor('float32', new Float32Array(128), [2, 1, 64]);
  const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), [1]);
  const probs = [];
  for (let off = 0; off + frame <= samples.length; off += frame) {
    const input = new ort.Tensor('float32', samples.slice(off, off + frame), [1, frame]);
    const out = await session.run({ input, sr, h, c });
    probs.push(out.output.data[0]);
    h = out.hn;
    c = out.cn;
  }
  process.stdout.write(JSON.stringify(probs));
}

main().catch((e) => { console.error(e); process.exit(1); });
