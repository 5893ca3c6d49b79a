// The speech-LLM families against ONNX Runtime on the same network, side by side in one process.
//
//   speech_llm_peer WORK_DIR [--families qwen3_asr,voxtral,canary_qwen,voxtral_realtime,moss]
//                   [--types f32,f16,q8_0] [--threads 1,2,4]
//                   [--iters 3] [--seconds 10] [--enc-layers 2] [--dec-layers 2] [--profile RUNS]
//                   [--encoder-only 1]
//
// Each family is written at its model's widths with random weights and the stated layer counts
// (F32, and F16 and Q8_0 from the same seed); its torch reference is exported to ONNX from the same
// weights (bench/peer/export_speech_llm.py: encoder, prompt prefill, cached one-token step; kept
// in WORK_DIR and reused while the inputs, layer counts and exporter stay the same). At
// each thread count, interleaved, vocrin's whole offline run (`vocrin_run`) is timed against
// ONNX Runtime's encoder over the library's features, the prefill of the same prompt and greedy
// steps through its cache (present keys and values fed back) until the end token or vocrin's
// budget:
//   enc   vocrin's encoder phase (encoder and projector) / ONNX Runtime's encoder graph
//   dec   vocrin's decoder phase (prompt, prefill, greedy steps) / ONNX Runtime's prefill + steps
//   run   enc + dec of each, their ratio, vocrin's real-time factor (its whole run, features included)
// ONNX Runtime always runs the F32 network (intra-op threads = N, all optimisations); the F16 and
// Q8_0 rows time vocrin's F16 and Q8_0 weights against it. vocrin keeps an F32 key/value cache
// here, so the F32 rows are the same network; "text" says whether both engines wrote the same text
// (F32 and F16 rows).
// Geometries (the widths of the released models):
//   qwen3_asr  Qwen3-ASR 0.6B class: encoder 896 wide, 14 heads, FFN 3584, 128 mels, 480 channels,
//              chunks of 100 frames, output 1024; decoder 1024 wide, 16/8 heads of 128, q/k norm,
//              FFN 3072, tied head of 151936 tokens. Full model: 18 + 28 layers.
//   voxtral    Voxtral Mini 3B: encoder 1280 wide, 20 heads, FFN 5120, 30 s windows (1500 positions),
//              adapter x4 to 3072; decoder 3072 wide, 32/8 heads of 128, FFN 8192, untied head.
//              Full model: 32 + 30 layers and 131072 tokens; here 32768 tokens, since the full
//              tables (3.2 GB at F32) do not fit here in vocrin, in both ONNX graphs and in the export.
// --encoder-only 1 times the encoders alone (a warm-up run, then --iters runs of each, interleaved):
//   vocrin's encode entry (features, encoder, projector) against ONNX Runtime's encoder graph.
// --profile RUNS prints, after each row, where the encoder's time goes (node by node).
//   canary_qwen  canary-qwen-2.5b: FastConformer encoder 1024 wide, 8 heads, FFN 4096, kernel 9,
//              256 subsampling channels, 8x subsampling, projected to 2048; decoder 2048 wide,
//              16/8 heads of 128, q/k norm, FFN 6144, tied head of 151936 tokens. Full model:
//              32 + 28 layers.
//   voxtral_realtime  voxtral-mini-4b-realtime-2602: causal encoder 1280 wide, 32 heads of 64, FFN
//              5120, sliding window 750, projector x4 to 3072; decoder 3072 wide, 32/8 heads of 128,
//              FFN 9216, time conditioning (ada 32) for 30 delay tokens, tied head; 32768 tokens as
//              Voxtral's. Audio row p is added to position p's token row; vocrin's offline run
//              (one proposal verified a step, its default) against ONNX Runtime's one-token steps.
//   moss       MOSS Transcribe Diarize, a stand-in of the catalog's 8B (its own sizes are not
//              published in anything we have): Whisper-large class encoder 1280 wide, 20 heads, FFN
//              5120, 30 s windows (1500 positions), 4 frames merged into each audio token (adaptor
//              input 5120); Qwen3-8B class decoder 4096 wide, 32/8 heads of 128, q/k norm, FFN 12288,
//              tied head; 32768 tokens as Voxtral's (Qwen3's 151936 would be 2.5 GB at F32, and each
//              ONNX graph must stay under protobuf's 2 GB). Full model: 32 + 36 layers. The prompt's
//              audio rows sit between its time markers; one window (--seconds 30 at most).
// Run it as the application runs: OMP_WAIT_POLICY=passive, pinned with taskset.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "node_profile.h"
#include "peer_util.h"
#include "session/session.h"
#include "../speech_llm_geometry.h"

namespace {

namespace fs = std::filesystem;
namespace q3 = vocrin::qwen3_asr;
namespace vx = vocrin::voxtral;
namespace cq = vocrin::canary_qwen;
namespace vr = vocrin::voxtral_realtime;
namespace ms = vocrin::moss;

struct Options {
  std::string dir;
  std::vector<std::string> families = {"qwen3_asr", "voxtral", "canary_qwen", "voxtral_realtime", "moss"};
  std::vector<std::string> types = {"f32", "f16", "q8_0"};
  std::vector<int> threads = {1, 2, 4};
  int iters = 3, seconds = 10, enc_layers = 2, dec_layers = 2;
  int profile = 0;  // runs of the encoder profiled node by node after each row (0: none)
  bool encoder_only = false;  // the encoders alone: no decoder phases, no text
};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) out.push_back(part);
  return out;
}

bool parse(int argc, char** argv, Options* o) {
  if (argc < 2 || argc % 2 != 0) return false;
  o->dir = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--families") o->families = split(v);
    else if (k == "--types") o->types = split(v);
    else if (k == "--threads") {
      o->threads.clear();
      for (const auto& t : split(v)) o->threads.push_back(std::atoi(t.c_str()));
    } else if (k == "--iters") o->iters = std::max(1, std::atoi(v.c_str()));
    else if (k == "--seconds") o->seconds = std::max(1, std::atoi(v.c_str()));
    else if (k == "--enc-layers") o->enc_layers = std::max(1, std::atoi(v.c_str()));
    else if (k == "--dec-layers") o->dec_layers = std::max(1, std::atoi(v.c_str()));
    else if (k == "--profile") o->profile = std::max(0, std::atoi(v.c_str()));
    else if (k == "--encoder-only") o->encoder_only = v == "1";
    else return false;
  }
  return true;
}

// What the ONNX side needs from a vocrin run: the features, the prompt with its audio span, the
// greedy budget and the end token.
struct Prompt {
  std::vector<float> mel;  // [mels][frames]
  int32_t mels = 0, frames = 0;
  std::vector<int32_t> ids;
  int32_t audio_at = 0, n_audio = 0, budget = 0, eos = -1;
  std::vector<int32_t> audio_rows;  // the audio's rows when not one span from audio_at on
  // Audio row p added to position p's token row (the step graph reads the audio too); greedy steps
  // until the end token (not kept) or the last audio row.
  bool added = false;
  std::vector<std::pair<std::string, int>> keys;  // cfg.* keys the family's reference reads
};

struct Family {
  std::string name;
  std::function<void(vocrin_kit::ModelWriter&, ggml_type)> write;  // keys and weights
  std::function<bool(vocrin_session*, Prompt*)> prompt;             // after a run of the session
  // The encoder alone over the audio (null: not profiled).
  std::function<bool(vocrin_session*, const std::vector<float>&)> encode;
};

Family qwen3_family(const Options& o) {
  auto geometry = [o](ggml_type t) {
    return speech_llm_bench::qwen3_asr_geometry(o.enc_layers, o.dec_layers, 151936 - qwen3_asr_test::kVocab, t);
  };
  Family f;
  f.name = "qwen3_asr";
  f.write = [geometry](vocrin_kit::ModelWriter& w, ggml_type t) {
    qwen3_asr_test::write_keys(w, geometry(t));
    qwen3_asr_test::write_weights(w, geometry(t));
  };
  f.prompt = [](vocrin_session* session, Prompt* p) {
    auto* s = static_cast<q3::QwenAsrSession*>(session);
    const auto* m = static_cast<const q3::QwenAsrModel*>(s->model);
    const q3::HParams& hp = m->hparams;
    p->mels = hp.fe.num_mels;
    p->mel = s->mel;
    p->frames = int32_t(s->mel.size() / size_t(p->mels));
    p->n_audio = q3::plan_chunks(p->frames, hp).n_tokens;
    std::vector<int64_t> at;
    q3::build_prompt(hp, m->chat, p->n_audio, nullptr, &p->ids, &at);
    if (at.empty()) return false;
    p->audio_at = int32_t(at.front());
    const int32_t ctx = hp.dec.max_position_embeddings;
    p->budget = q3::generation_budget(m->ms_per_audio_token, p->n_audio, ctx - int32_t(p->ids.size()));
    p->eos = m->eos;
    return true;
  };
  f.encode = [](vocrin_session* session, const std::vector<float>& pcm) {
    auto* s = static_cast<q3::QwenAsrSession*>(session);
    int32_t T = 0;
    return q3::encode(s, static_cast<const q3::QwenAsrModel*>(s->model), pcm.data(), int32_t(pcm.size()), &T) ==
           VOCRIN_STATUS_OK;
  };
  return f;
}

Family voxtral_family(const Options& o) {
  auto geometry = [o](ggml_type t) {  // 32768 tokens: see the head of the file
    return speech_llm_bench::voxtral_geometry(o.enc_layers, o.dec_layers, 32768 - voxtral_test::kVocab, t);
  };
  Family f;
  f.name = "voxtral";
  f.write = [geometry](vocrin_kit::ModelWriter& w, ggml_type t) {
    voxtral_test::write_keys(w, geometry(t));
    voxtral_test::write_weights(w, geometry(t));
  };
  f.prompt = [](vocrin_session* session, Prompt* p) {
    auto* s = static_cast<vx::VoxtralSession*>(session);
    const auto* m = static_cast<const vx::VoxtralModel*>(s->model);
    const vx::Hparams& hp = m->hparams;
    const vx::Windows win = vx::windows_of(hp);
    p->mels = hp.enc.num_mel_bins;
    p->frames = int32_t(s->mel.size() / size_t(p->mels));
    p->n_audio = int32_t(s->audio.size() / size_t(hp.dec.hidden_size));
    const int32_t windows = p->n_audio / win.tokens;
    // The reference reads whole windows of the features.
    p->mel.resize(size_t(p->mels) * size_t(windows) * size_t(win.frames));
    for (int32_t b = 0; b < p->mels; ++b)
      std::copy_n(s->mel.begin() + long(size_t(b) * size_t(p->frames)), size_t(windows) * size_t(win.frames),
                  p->mel.begin() + long(size_t(b) * size_t(windows) * size_t(win.frames)));
    p->frames = windows * win.frames;
    int32_t P = 0, S = 0;
    if (vx::build_transcribe_prompt(*m, nullptr, p->n_audio, &p->ids, &P, &S) != VOCRIN_STATUS_OK) return false;
    p->audio_at = P;
    p->budget = vx::generation_budget(p->n_audio, hp.dec.max_position_embeddings, int32_t(p->ids.size()));
    p->eos = m->ctl.eos;
    p->keys = {{"cfg.frames", win.frames}, {"cfg.windows", windows}};
    return true;
  };
  f.encode = [](vocrin_session* session, const std::vector<float>& pcm) {
    auto* s = static_cast<vx::VoxtralSession*>(session);
    int32_t A = 0;
    return vx::encode(s, static_cast<const vx::VoxtralModel*>(s->model), pcm.data(), int32_t(pcm.size()), &A) ==
           VOCRIN_STATUS_OK;
  };
  return f;
}

Family canary_qwen_family(const Options& o) {
  auto geometry = [o](ggml_type t) {
    return speech_llm_bench::canary_qwen_geometry(o.enc_layers, o.dec_layers, 151936 - canary_qwen_test::kVocab, t);
  };
  Family f;
  f.name = "canary_qwen";
  f.write = [geometry](vocrin_kit::ModelWriter& w, ggml_type t) {
    canary_qwen_test::write_keys(w, geometry(t));
    canary_qwen_test::write_weights(w, geometry(t));
  };
  f.prompt = [](vocrin_session* session, Prompt* p) {
    auto* s = static_cast<cq::CanaryQwenSession*>(session);
    const auto* m = static_cast<const cq::CanaryQwenModel*>(s->model);
    const cq::Hparams& hp = m->hparams;
    p->mels = hp.fe.num_mels;
    p->mel = s->mel;
    p->frames = int32_t(s->mel.size() / size_t(p->mels));
    p->n_audio = int32_t(s->audio.size() / size_t(hp.dec.hidden_size));
    p->ids = m->prefix;
    p->ids.insert(p->ids.end(), size_t(p->n_audio), hp.audio_locator_id);
    p->ids.insert(p->ids.end(), m->suffix.begin(), m->suffix.end());
    p->audio_at = int32_t(m->prefix.size());
    p->budget = vocrin::causal_lm::generation_budget(m->ms_per_audio_token, p->n_audio,
                                                     cq::context_limit(s, hp) - int32_t(p->ids.size()));
    p->eos = hp.eos;
    return true;
  };
  f.encode = [](vocrin_session* session, const std::vector<float>& pcm) {
    int32_t T = 0;
    return cq::encode_audio(session, pcm.data(), int32_t(pcm.size()), &T) == VOCRIN_STATUS_OK;
  };
  return f;
}

Family voxtral_realtime_family(const Options& o) {
  auto geometry = [o](ggml_type t) {  // 32768 tokens, as Voxtral
    return speech_llm_bench::voxtral_realtime_geometry(o.enc_layers, o.dec_layers, 32768 - voxtral_realtime_test::kVocab, t);
  };
  Family f;
  f.name = "voxtral_realtime";
  f.write = [geometry](vocrin_kit::ModelWriter& w, ggml_type t) {
    voxtral_realtime_test::write_keys(w, geometry(t));
    voxtral_realtime_test::write_weights(w, geometry(t));
  };
  f.prompt = [](vocrin_session* session, Prompt* p) {
    auto* s = static_cast<vr::Session*>(session);
    const auto* m = static_cast<const vr::Model*>(s->model);
    const vr::Hparams& hp = m->hparams;
    p->mels = hp.enc.num_mel_bins;
    p->mel = s->mel;
    p->frames = int32_t(s->mel.size() / size_t(p->mels));
    // The encoder's audio rows (the run may keep spare rows after them).
    p->n_audio = ((p->frames - 2) / 2 + 1) / hp.proj.downsample_factor;
    if (s->audio.size() < size_t(p->n_audio) * size_t(hp.dec.hidden_size)) return false;
    // The offline prompt: the start token, then the left pads and the delay as pad tokens.
    p->ids.assign(size_t(1 + m->left_pad_tokens + vr::kOfflineDelay), m->pad);
    p->ids[0] = m->bos;
    p->audio_at = 0;
    p->added = true;
    p->budget = p->n_audio - int32_t(p->ids.size()) + 1;
    p->eos = m->eos;
    p->keys = {{"cfg.added", 1}, {"cfg.delay", vr::kOfflineDelay}};
    return p->budget >= 1;
  };
  f.encode = [](vocrin_session* session, const std::vector<float>& pcm) {
    auto* s = static_cast<vr::Session*>(session);
    const auto* m = static_cast<const vr::Model*>(s->model);
    int32_t frames = 0, n_audio = 0;
    return vr::features(s, m, pcm.data(), int32_t(pcm.size()), vr::kOfflineDelay, &frames) == VOCRIN_STATUS_OK &&
           vr::encode(s, m, frames, &n_audio) == VOCRIN_STATUS_OK;
  };
  return f;
}

Family moss_family(const Options& o) {
  auto geometry = [o](ggml_type t) {  // 32768 tokens: see the head of the file
    return speech_llm_bench::moss_geometry(o.enc_layers, o.dec_layers, 32768 - moss_test::kVocab, t);
  };
  Family f;
  f.name = "moss";
  f.write = [geometry](vocrin_kit::ModelWriter& w, ggml_type t) {
    moss_test::write_keys(w, geometry(t));
    moss_test::write_weights(w, geometry(t));
  };
  f.prompt = [](vocrin_session* session, Prompt* p) {
    auto* s = static_cast<ms::MossSession*>(session);
    const auto* m = static_cast<const ms::MossModel*>(s->model);
    const ms::HParams& hp = m->hparams;
    p->mels = hp.fe.num_mels;
    p->mel = s->mel;  // the last window's features: the only one
    p->frames = int32_t(s->mel.size() / size_t(p->mels));
    p->n_audio = int32_t(s->audio.size() / size_t(hp.dec.hidden_size));
    if (p->n_audio * hp.audio_merge_size > p->frames / 2) {
      std::fprintf(stderr, "speech_llm_peer: moss: more than one window of audio\n");
      return false;
    }
    std::vector<int64_t> at;
    ms::build_prompt(hp, p->n_audio, &p->ids, &at);
    if (at.empty()) return false;
    p->audio_at = int32_t(at.front());
    p->audio_rows.assign(at.begin(), at.end());
    const int32_t ctx = s->n_ctx > 0 && s->n_ctx < hp.dec.max_position_embeddings ? s->n_ctx
                                                                                  : hp.dec.max_position_embeddings;
    p->budget = ms::generation_budget(p->n_audio, ctx - int32_t(p->ids.size()));
    p->eos = m->eos;
    p->keys = {{"cfg.windows", 1}, {"cfg.keep_0", p->n_audio * hp.audio_merge_size}};
    return true;
  };
  f.encode = [](vocrin_session* session, const std::vector<float>& pcm) {
    auto* s = static_cast<ms::MossSession*>(session);
    int32_t A = 0;
    return ms::encode(s, static_cast<const ms::MossModel*>(s->model), pcm.data(), int32_t(pcm.size()), &A) ==
           VOCRIN_STATUS_OK;
  };
  return f;
}

struct Stats {
  std::vector<double> v;
  double median() const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

vocrin_model* load_vocrin(const std::string& path) {
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  vocrin_model* m = nullptr;
  return vocrin_model_load_file(path.c_str(), &lp, &m) == VOCRIN_STATUS_OK ? m : nullptr;
}

vocrin_session* open_session(vocrin_model* m, int threads) {
  vocrin_session_params sp;
  vocrin_session_params_init(&sp);
  sp.n_threads = threads;
  sp.kv_type = 1;  // F32 keys and values, as the exported network keeps them
  vocrin_session* s = nullptr;
  return vocrin_session_init(m, &sp, &s) == VOCRIN_STATUS_OK ? s : nullptr;
}

// A node's label: its operation, with the shapes of a product's or convolution's operands.
std::string label(const ggml_tensor* t) {
  std::string op = ggml_op_desc(t);
  if (t->op == GGML_OP_MUL_MAT || t->op == GGML_OP_IM2COL || t->op == GGML_OP_CUSTOM) {
    char shape[96];
    std::snprintf(shape, sizeof shape, " %lldx%lld by %lld", (long long)t->src[0]->ne[0], (long long)t->src[0]->ne[1],
                  (long long)(t->src[1] != nullptr ? t->src[1]->ne[1] : 0));
    op += shape;
  }
  return op;
}

// The encoder's nodes over `runs` runs, summed by label, on stdout.
void profile_encoder(const Family& fam, vocrin_session* s, const std::vector<float>& pcm, int runs) {
  if (!fam.encode || runs < 1 || !fam.encode(s, pcm)) return;
  NodeProfile prof{label};
  ggml_backend_sched_set_eval_callback(s->sched, NodeProfile::step, &prof);
  for (int r = 0; r < runs; ++r) {
    prof.at = 0;
    fam.encode(s, pcm);
  }
  ggml_backend_sched_set_eval_callback(s->sched, nullptr, nullptr);
  std::vector<std::pair<double, std::string>> rows;
  double total = 0;
  for (const auto& [name, v] : prof.by_op()) {
    rows.emplace_back(v.second, name + " (" + std::to_string(v.first) + ")");
    total += v.second;
  }
  std::sort(rows.rbegin(), rows.rend());
  std::printf("  encoder profile (shortest of %d runs, node by node): %.1f ms\n", runs, total);
  for (size_t i = 0; i < rows.size() && i < 12; ++i)
    std::printf("    %8.1f ms %4.1f%%  %s\n", rows[i].first, 100.0 * rows[i].first / total, rows[i].second.c_str());
}

int32_t first_max(const std::vector<float>& v) {
  int32_t best = 0;
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] > v[size_t(best)]) best = int32_t(i);
  return best;
}

// The exported network at `threads` intra-op threads.
struct Onnx {
  std::optional<ort::Session> enc, prefill, step;
  std::optional<ort::Value> mel, ids;
  bool open(const fs::path& dir, unsigned threads, const Prompt& p) {
    auto e = asr_onnx::session::create_session(dir / "encoder.onnx", threads);
    auto f = asr_onnx::session::create_session(dir / "prefill.onnx", threads);
    auto s = asr_onnx::session::create_session(dir / "step.onnx", threads);
    if (!e || !f || !s) {
      std::fprintf(stderr, "speech_llm_peer: an ONNX session failed to open: %s\n",
                   (!e ? e.error() : !f ? f.error() : s.error()).c_str());
      return false;
    }
    enc.emplace(std::move(*e));
    prefill.emplace(std::move(*f));
    step.emplace(std::move(*s));
    const int64_t mel_shape[] = {p.mels, p.frames};
    std::vector<int64_t> ids64(p.ids.begin(), p.ids.end());
    const int64_t ids_shape[] = {int64_t(ids64.size())};
    auto m = ort::Value::tensor_f32(mel_shape, p.mel);
    auto i = ort::Value::tensor_i64(ids_shape, ids64);
    if (!m || !i) return false;
    mel.emplace(std::move(*m));
    ids.emplace(std::move(*i));
    return true;
  }
  // The encoder alone; its time.
  bool encode(double* enc_ms) const {
    const double t0 = now_ms();
    const ort::Value* enc_in[] = {&*mel};
    auto audio = enc->run({"mel"}, enc_in, {"audio"});
    *enc_ms = now_ms() - t0;
    return bool(audio);
  }
  // The encoder, then the prefill and greedy steps; the tokens (end token kept) and both times.
  bool run(const Prompt& p, std::vector<int32_t>* tokens, double* enc_ms, double* dec_ms) const {
    const double t0 = now_ms();
    const ort::Value* enc_in[] = {&*mel};
    auto audio = enc->run({"mel"}, enc_in, {"audio"});
    if (!audio) return false;
    const double t1 = now_ms();
    const ort::Value* pre_in[] = {&*ids, &(*audio)[0]};
    auto out = prefill->run({"ids", "audio"}, pre_in, {"logits", "present_k", "present_v"});
    if (!out) return false;
    tokens->clear();
    auto logits = (*out)[0].to_f32();
    if (!logits) return false;
    tokens->push_back(first_max(*logits));
    std::vector<ort::Value> cache = std::move(*out);
    const int64_t one[] = {1};
    std::vector<std::string> names = {"token", "pos", "past_k", "past_v"};
    if (p.added) names.push_back("audio");
    for (int64_t pos = int64_t(p.ids.size()); int32_t(tokens->size()) < p.budget && tokens->back() != p.eos; ++pos) {
      const int64_t tok = tokens->back();
      auto t = ort::Value::tensor_i64(one, std::span<const int64_t>(&tok, 1));
      auto ps = ort::Value::tensor_i64(one, std::span<const int64_t>(&pos, 1));
      if (!t || !ps) return false;
      const ort::Value* in[] = {&*t, &*ps, &cache[1], &cache[2], &(*audio)[0]};
      auto next = step->run(names, std::span<const ort::Value* const>(in, names.size()),
                            {"logits", "present_k", "present_v"});
      if (!next) {
        std::fprintf(stderr, "speech_llm_peer: ONNX step: %s\n", next.error().c_str());
        return false;
      }
      auto l = (*next)[0].to_f32();
      if (!l) return false;
      const int32_t got = first_max(*l);
      if (p.added && got == p.eos) break;  // the end token closes the run, unkept
      tokens->push_back(got);
      cache = std::move(*next);
    }
    const double t2 = now_ms();
    *enc_ms = t1 - t0;
    *dec_ms = t2 - t1;
    return true;
  }
};

int run_family(const Options& o, const Family& fam, double* lowest) {
  const fs::path work = fs::path(o.dir) / fam.name;
  fs::create_directories(work / "onnx");
  const int samples = o.seconds * 16000;
  const std::vector<float> pcm = vocrin_kit::chirp(samples);
  const uint32_t seed = 11;
  auto model_path = [&](ggml_type t) { return (work / (std::string("model_") + ggml_type_name(t) + ".gguf")).string(); };
  auto write = [&](ggml_type t) {
    vocrin_kit::ModelWriter w(seed);
    fam.write(w, t);
    return w.write(model_path(t));
  };
  if (!write(GGML_TYPE_F32)) return 1;
  // One run gives the features and the prompt the export and ONNX Runtime use.
  Prompt p;
  {
    vocrin_model* m = load_vocrin(model_path(GGML_TYPE_F32));
    vocrin_session* s = m != nullptr ? open_session(m, 4) : nullptr;
    const vocrin_status st = s != nullptr ? vocrin_run(s, pcm.data(), samples, nullptr) : VOCRIN_STATUS_INVALID_ARGUMENT;
    const bool ok = (st == VOCRIN_STATUS_OK || st == VOCRIN_STATUS_OUTPUT_TRUNCATED) && fam.prompt(s, &p);
    if (s != nullptr) vocrin_session_free(s);
    if (m != nullptr) vocrin_model_free(m);
    if (!ok) {
      std::fprintf(stderr, "speech_llm_peer: %s: the first vocrin run failed (%d)\n", fam.name.c_str(), int(st));
      return 1;
    }
  }
  // The export's inputs (features, prompt, audio span); the weights come from the F32 model file.
  const fs::path onnx_dir = work / "onnx", case_path = work / "inputs.gguf", kept = onnx_dir / "inputs.gguf";
  {
    vocrin_kit::ModelWriter w(seed);
    w.add_values("in.mel", {p.frames, p.mels}, p.mel);
    w.add_i32("in.prompt", {int64_t(p.ids.size())}, p.ids);
    if (!p.audio_rows.empty()) w.add_i32("in.audio_rows", {int64_t(p.audio_rows.size())}, p.audio_rows);
    w.set_u32("cfg.audio_at", uint32_t(p.audio_at));
    w.set_u32("cfg.enc_layers", uint32_t(o.enc_layers));
    w.set_u32("cfg.dec_layers", uint32_t(o.dec_layers));
    for (const auto& [k, v] : p.keys) w.set_u32(k.c_str(), uint32_t(v));
    if (!w.write(case_path.string())) return 1;
  }
  std::printf("%s: %d + %d layers, %d s of audio (%d feature frames), %d audio tokens, prompt %zu, budget %d\n",
              fam.name.c_str(), o.enc_layers, o.dec_layers, o.seconds, p.frames, p.n_audio, p.ids.size(), p.budget);
  std::fflush(stdout);
  // A kept export of the same inputs and layer counts by the same exporter is the same network
  // (same seed, same widths).
  const fs::path script = TIVOK_SOURCE_DIR "/bench/peer/export_speech_llm.py", kept_script = onnx_dir / "exporter.py";
  if (!fs::exists(kept) || read_file(kept) != read_file(case_path) || read_file(kept_script) != read_file(script)) {
    fs::remove(kept);
    fs::remove(kept_script);
    const double t0 = now_ms();
    const std::string cmd = "/usr/bin/python3 " TIVOK_SOURCE_DIR "/bench/peer/export_speech_llm.py " + fam.name +
                            " '" + model_path(GGML_TYPE_F32) + "' '" + case_path.string() + "' '" +
                            onnx_dir.string() + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "speech_llm_peer: %s: the export failed\n", fam.name.c_str());
      return 1;
    }
    fs::rename(case_path, kept);
    fs::copy_file(script, kept_script);
    std::printf("  exported the torch network in %.0f s\n", (now_ms() - t0) / 1000.0);
  } else {
    fs::remove(case_path);
    std::printf("  the kept export of the same network is reused\n");
  }
  std::printf("type | threads | enc ms vocrin / ORT | dec ms vocrin / ORT (tokens) | run ms vocrin / ORT | "
              "ORT/vocrin run | vocrin RTF | text\n");
  for (const std::string& type : o.types) {
    ggml_type t = GGML_TYPE_F32;
    if (!peer::weight_type(type, &t)) {
      std::printf("%s: not a weight type of this benchmark, skipped\n", type.c_str());
      continue;
    }
    if (t != GGML_TYPE_F32 && !write(t)) return 1;
    const long before = peer::status_kib("VmRSS");
    vocrin_model* model = load_vocrin(model_path(t));
    if (model == nullptr) return 1;
    const long after = peer::status_kib("VmRSS");
    const auto& tok = *model->tokenizer();
    for (int n : o.threads) {
      Onnx onnx;
      if (!onnx.open(work / "onnx", unsigned(n), p)) return 1;
      vocrin_session* s = open_session(model, n);
      if (s == nullptr) return 1;
      Stats ve, vd, vw, oe, od;
      std::vector<int32_t> onnx_tokens;
      std::string vocrin_text;
      if (o.encoder_only) {
        if (!fam.encode) {
          std::printf("%s | %d | no encoder entry\n", type.c_str(), n);
          vocrin_session_free(s);
          continue;
        }
        for (int it = 0; it < o.iters + 1; ++it) {  // the first of each is a warm-up
          const double t0 = now_ms();
          if (!fam.encode(s, pcm)) return 1;
          const double v = now_ms() - t0;
          double e = 0;
          if (!onnx.encode(&e)) return 1;
          if (it == 0) continue;
          ve.v.push_back(v);
          oe.v.push_back(e);
        }
        *lowest = std::min(*lowest, oe.median() / ve.median());
        std::printf("%s | %d | %.0f / %.0f | %.2fx (encoder alone, features included on the vocrin side)\n",
                    type.c_str(), n, ve.median(), oe.median(), oe.median() / ve.median());
        std::fflush(stdout);
        profile_encoder(fam, s, pcm, o.profile);
        vocrin_session_free(s);
        continue;
      }
      for (int it = 0; it < o.iters; ++it) {
        const double t0 = now_ms();
        const vocrin_status st = vocrin_run(s, pcm.data(), samples, nullptr);
        vw.v.push_back(now_ms() - t0);
        if (st != VOCRIN_STATUS_OK && st != VOCRIN_STATUS_OUTPUT_TRUNCATED) {
          std::fprintf(stderr, "speech_llm_peer: %s vocrin run failed (%d)\n", fam.name.c_str(), int(st));
          return 1;
        }
        vocrin_timings tm;
        vocrin_timings_init(&tm);
        vocrin_get_timings(s, &tm);
        ve.v.push_back(tm.t2_ms);
        vd.v.push_back(tm.t3_ms);
        vocrin_text = s->raw_text;
        double e = 0, d = 0;
        if (!onnx.run(p, &onnx_tokens, &e, &d)) {
          std::fprintf(stderr, "speech_llm_peer: %s ONNX run failed\n", fam.name.c_str());
          return 1;
        }
        oe.v.push_back(e);
        od.v.push_back(d);
      }
      std::vector<int32_t> kept = onnx_tokens;
      if (!p.added && !kept.empty() && kept.back() == p.eos) kept.pop_back();
      const std::string onnx_text = tok.decode(kept.data(), kept.size());
      size_t same = 0;
      while (same < onnx_text.size() && same < vocrin_text.size() && onnx_text[same] == vocrin_text[same]) ++same;
      const double v_run = ve.median() + vd.median(), o_run = oe.median() + od.median();
      *lowest = std::min(*lowest, o_run / v_run);
      char text[96];
      if (t == GGML_TYPE_Q8_0) std::snprintf(text, sizeof text, "-");
      else if (onnx_text == vocrin_text) std::snprintf(text, sizeof text, "equal (%zu bytes)", onnx_text.size());
      else std::snprintf(text, sizeof text, "DIFFERENT after %zu of %zu bytes", same, onnx_text.size());
      std::printf("%s | %d | %.0f / %.0f | %.0f / %.0f (%zu) | %.0f / %.0f | %.2fx | %.4f | %s\n", type.c_str(), n,
                  ve.median(), oe.median(), vd.median(), od.median(), onnx_tokens.size(), v_run, o_run, o_run / v_run,
                  vw.median() / (1000.0 * o.seconds), text);
      std::fflush(stdout);
      profile_encoder(fam, s, pcm, o.profile);
      vocrin_session_free(s);
    }
    std::printf("  %s %s: resident %.0f MiB before the vocrin load, %.0f after it; peak so far %.0f MiB\n",
                fam.name.c_str(), type.c_str(), before / 1024.0, after / 1024.0, peak_kib() / 1024.0);
    vocrin_model_free(model);
    if (t != GGML_TYPE_F32) fs::remove(model_path(t));
  }
  fs::remove(model_path(GGML_TYPE_F32));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: speech_llm_peer WORK_DIR [--families qwen3_asr,voxtral,canary_qwen,voxtral_realtime,moss] "
                 "[--types f32,f16,q8_0] "
                 "[--threads 1,2,4] [--iters 3] [--seconds 10] [--enc-layers 2] [--dec-layers 2] [--profile RUNS] "
                 "[--encoder-only 1]\n");
    return 2;
  }
  double lowest = 1e9;
  for (const std::string& name : o.families) {
    Family f;
    if (name == "qwen3_asr") f = qwen3_family(o);
    else if (name == "voxtral") f = voxtral_family(o);
    else if (name == "canary_qwen") f = canary_qwen_family(o);
    else if (name == "voxtral_realtime") f = voxtral_realtime_family(o);
    else if (name == "moss") f = moss_family(o);
    else {
      std::fprintf(stderr, "speech_llm_peer: no family %s\n", name.c_str());
      return 2;
    }
    if (int rc = run_family(o, f, &lowest); rc != 0) return rc;
  }
  std::printf("lowest ORT / vocrin run ratio: %.2fx\n", lowest);
  return 0;
}
