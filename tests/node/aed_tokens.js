// Greedy tokens of exported Cohere graphs (tests/vocrin/kit/export_aed_onnx.py) run by ONNX
// Runtime after a given prompt.
// Usage: node aed_tokens.js cohere DIR WAVE.f32 PROMPT_IDS END_ID MAX_NEW -> JSON array of
// the generated ids on stdout (the first maximum of the last position each step; the end id
// stops without being kept; at most MAX_NEW ids). PROMPT_IDS is a comma-separated list.
const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');

const options = { intraOpNumThreads: 1, interOpNumThreads: 1 };

function argmaxLast(logits) {
  const V = logits.dims[logits.dims.length - 1];
  const rows = logits.data.length / V;
  const at = (rows - 1) * V;
  let best = 0;
  for (let v = 1; v < V; ++v) if (logits.data[at + v] > logits.data[at + best]) best = v;
  return best;
}

const ids = (list) => new ort.Tensor('int64', BigInt64Array.from(list.map(BigInt)), [1, list.length]);

async function cohere(dir, wave, prompt, end, maxNew) {
  const encoder = await ort.InferenceSession.create(path.join(dir, 'cohere-encoder.int8.onnx'), options);
  const decoder = await ort.InferenceSession.create(path.join(dir, 'cohere-decoder.int8.onnx'), options);
  const enc = await encoder.run({ [encoder.inputNames[0]]: new ort.Tensor('float32', wave, [1, wave.length]) });
  const shape = [8, 1, 8, 1024, 128];
  const zeros = () => new ort.Tensor('float32', new Float32Array(shape.reduce((a, b) => a * b)), shape);
  let k = zeros(), v = zeros();
  let fed = prompt, offset = 0;
  const out = [];
  while (out.length < maxNew) {
    const r = await decoder.run({
      tokens: ids(fed), in_n_layer_self_k_cache: k, in_n_layer_self_v_cache: v,
      n_layer_cross_k: enc.n_layer_cross_k, n_layer_cross_v: enc.n_layer_cross_v,
      offset: new ort.Tensor('int64', BigInt64Array.from([BigInt(offset)]), []),
    });
    const next = argmaxLast(r.logits);
    if (next === end) break;
    out.push(next);
    k = r.out_n_layer_self_k_cache;
    v = r.out_n_layer_self_v_cache;
    offset += fed.length;
    fed = [next];
  }
  return out;
}

async function main() {
  const [family, dir, wavePath, promptText, end, maxNew] = process.argv.slice(2);
  const bytes = fs.readFileSync(wavePath);
  const wave = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
  const prompt = promptText.split(',').map(Number);
  if (family !== 'cohere') throw new Error(`unknown family ${family}`);
  process.stdout.write(JSON.stringify(await cohere(dir, wave, prompt, Number(end), Number(maxNew))));
}

main().catch((e) => { console.error(e); process.exit(1); });
