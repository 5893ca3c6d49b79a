// Greedy CTC tokens of an exported SenseVoice network run by ONNX Runtime on given features.
// Usage: node sensevoice_tokens.js MODEL FEATURES.f32 T D  -> JSON array of token ids on stdout
// (per row the first maximum; blank 0; an id that differs from the previous row's).
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
  const [model, featuresPath, T, D] = process.argv.slice(2);
  const bytes = fs.readFileSync(featuresPath);
  const feats = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
  const session = await ort.InferenceSession.create(model, { intraOpNumThreads: 1, interOpNumThreads: 1 });
  const out = await session.run({ features: new ort.Tensor('float32', feats, [Number(T), Number(D)]) });
  const lp = out.log_probs;
  const [rows, V] = lp.dims;
  const ids = [];
  let prev = -1;
  for (let r = 0; r < rows; ++r) {
    let best = 0;
    for (let v = 1; v < V; ++v) if (lp.data[r * V + v] > lp.data[r * V + best]) best = v;
    if (best !== prev && best !== 0) ids.push(best);
    prev = best;
  }
  process.stdout.write(JSON.stringify(ids));
}

main().catch((e) => { console.error(e); process.exit(1); });
