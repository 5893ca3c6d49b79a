// vocrin's side of the decoder step peer benchmark (bench/peer/decoder_peer.js drives it).
//
//   decoder_peer DIR GEOMETRY TYPE [POS]
//                         GEOMETRY tiny, base or small; TYPE f32, f16 or q8_0 (the weight matrices).
//                         Writes DIR/decoder.gguf (random weights, a random encoder output
//                         "in.enc" and POS + 1 random tokens "in.tokens", with the keys the torch
//                         reference reads; for q8_0 also DIR/decoder_f32.gguf, the F32 network it
//                         was quantised from, for the reference), loads it and answers one command
//                         per line:
//     step N              one decoder step at N threads (0: the library default): the last token
//                         at position POS over the self cache of the POS tokens before it and the
//                         cross cache of the encoder output, as the transcription run does it ->
//                         "ms <t> build_ms <b> alloc_ms <a> compute_ms <c> cpu_ms <processor time>"
//     dump PATH           the last step's logits as raw float32 -> "ok"
//     prof N [R]          R steps (default 1) at N threads node by node; per operation the summed
//                         shortest times of its nodes on standard error -> "ok"
//     quit
// Before the first command it prints "model <path>", "case <the reference's file>" and
// "threads_default <n>". The caches of a
// thread count are filled on its first step and kept; the session's trials of its thread count
// run then too, untimed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "node_profile.h"
#include "peer_util.h"
#include "whisper/whisper.h"

namespace {

using namespace vocrin::whisper;

constexpr int kEncFrames = 1500;

struct Case {
  whisper_test::Geometry g;
  ggml_type type = GGML_TYPE_F32;
  int pos = 64;
  std::vector<float> enc;      // [kEncFrames][d]
  std::vector<int32_t> tokens;  // pos + 1
};

bool write_case(const std::string& path, Case& c, ggml_type type) {
  std::mt19937 rng(17);
  std::normal_distribution<float> n(0.0f, 1.0f);
  c.enc.resize(size_t(kEncFrames) * size_t(c.g.d));
  for (float& x : c.enc) x = n(rng);
  std::uniform_int_distribution<int32_t> t(0, whisper_test::kVocab - 1);
  c.tokens.resize(size_t(c.pos) + 1);
  for (int32_t& x : c.tokens) x = t(rng);
  vocrin_kit::ModelWriter w(11);
  whisper_test::write_keys(w, c.g);
  whisper_test::write_weights(w, c.g, type);
  w.set_u32("cfg.dec_heads", c.g.heads);
  w.set_u32("cfg.dec_layers", c.g.dec_layers);
  w.add_values("in.enc", {c.g.d, kEncFrames}, c.enc);
  w.add_i32("in.tokens", {int64_t(c.tokens.size())}, c.tokens);
  return w.write(path);
}

void fill_mask(ggml_tensor* t, int visible) {
  if (t == nullptr) return;
  std::vector<float> v(size_t(ggml_nelements(t)));
  for (int64_t i = 0; i < t->ne[1]; ++i)
    for (int64_t j = 0; j < t->ne[0]; ++j) v[size_t(i * t->ne[0] + j)] = j < visible ? 0.0f : -1e9f;
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// A session with the window's cross cache and the self cache of the tokens before `pos`.
struct Stepper {
  vocrin_session* session = nullptr;
  WhisperSession* s = nullptr;
  const WhisperModel* m = nullptr;
  std::vector<float> logits;
  vocrin::graph::GraphTimes times;

  ~Stepper() {
    if (session != nullptr) vocrin_session_free(session);
  }

  bool open(vocrin_model* model, int threads, const Case& c) {
    vocrin_session_params sp;
    vocrin_session_params_init(&sp);
    sp.n_threads = threads;
    if (vocrin_session_init(model, &sp, &session) != VOCRIN_STATUS_OK) return false;
    s = static_cast<WhisperSession*>(session);
    m = static_cast<const WhisperModel*>(model);
    const WhisperHParams& hp = m->hparams;
    logits.resize(size_t(hp.dec.vocab_size));
    if (!enc_out_init(&s->encoder_out, m->placement.primary, c.g.d, kEncFrames)) return false;
    ggml_backend_tensor_set(s->encoder_out.tensor, c.enc.data(), 0, c.enc.size() * sizeof(float));
    s->T_enc = kEncFrames;
    if (!kv_cache_init(&s->kv, m->placement.primary, hp.dec.max_target_positions, kEncFrames, hp.dec.d_model,
                       hp.dec.n_layers, kv_element_type(s, m)))
      return false;
    CrossKvGraph cg;
    vocrin::graph::GraphStep cross;
    cross.ctx_bytes = 8 << 20;
    cross.build = [&](ggml_context* ctx, const vocrin::graph::Tap&, ggml_cgraph*& graph) {
      build_cross_kv_graph(&cg, ctx, m->weights, hp, s->kv, s->encoder_out.tensor, kEncFrames);
      graph = cg.graph;
      return VOCRIN_STATUS_OK;
    };
    if (vocrin::graph::run_step(s, cross) != VOCRIN_STATUS_OK) return false;
    s->kv.cross_filled = true;
    DecoderKvGraph pg;
    vocrin::graph::GraphStep prompt;
    prompt.ctx_bytes = 16 << 20;
    prompt.build = [&](ggml_context* ctx, const vocrin::graph::Tap& tap, ggml_cgraph*& graph) {
      build_decoder_kv_graph(&pg, ctx, m->weights, hp, s->kv, c.pos, 0, kEncFrames, 1, true, s->decoder_use_flash,
                             tap);
      graph = pg.out != nullptr ? pg.graph : nullptr;
      return VOCRIN_STATUS_OK;
    };
    prompt.inputs = [&] {
      ggml_backend_tensor_set(pg.token_ids, c.tokens.data(), 0, size_t(c.pos) * sizeof(int32_t));
      std::vector<int32_t> pos(size_t(c.pos));
      for (size_t i = 0; i < pos.size(); ++i) pos[i] = int32_t(i);
      ggml_backend_tensor_set(pg.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
      if (pg.causal_mask != nullptr) {
        std::vector<float> v(size_t(ggml_nelements(pg.causal_mask)));
        const int64_t w = pg.causal_mask->ne[0];
        for (int64_t i = 0; i < pg.causal_mask->ne[1]; ++i)
          for (int64_t j = 0; j < w; ++j) v[size_t(i * w + j)] = j <= i ? 0.0f : -1e9f;
        ggml_backend_tensor_set(pg.causal_mask, v.data(), 0, v.size() * sizeof(float));
      }
      fill_mask(pg.cross_mask, kEncFrames);
    };
    if (vocrin::graph::run_step(s, prompt) != VOCRIN_STATUS_OK) return false;
    s->kv.n_past = s->kv.n_kv = c.pos;
    return true;
  }

  // The run's one-token step: a graph for position p built, allocated and computed.
  bool step(const Case& c) {
    const int p = c.pos;
    int32_t tok = c.tokens[size_t(p)];
    DecoderKvGraph sg;
    vocrin::graph::GraphStep st;
    st.ctx_bytes = 4 << 20;
    st.decoder_step = true;  // as the run's steps: the thread count that pays
    st.build = [&](ggml_context* ctx, const vocrin::graph::Tap& tap, ggml_cgraph*& graph) {
      build_decoder_kv_graph(&sg, ctx, m->weights, m->hparams, s->kv, 1, p, kEncFrames, 1, true, s->decoder_use_flash,
                             tap);
      graph = sg.out != nullptr ? sg.graph : nullptr;
      return VOCRIN_STATUS_OK;
    };
    st.inputs = [&] {
      ggml_backend_tensor_set(sg.token_ids, &tok, 0, sizeof tok);
      ggml_backend_tensor_set(sg.pos_ids, &p, 0, sizeof p);
      fill_mask(sg.causal_mask, p + 1);
      fill_mask(sg.cross_mask, kEncFrames);
    };
    times = {};
    if (vocrin::graph::run_step(s, st, &times) != VOCRIN_STATUS_OK) return false;
    ggml_backend_tensor_get(sg.out, logits.data(), 0, logits.size() * sizeof(float));
    return true;
  }
};

std::string label(const ggml_tensor* t) {
  if (std::strncmp(t->name, "ext.", 4) == 0) return std::string(t->name) + " [" + std::to_string(t->ne[0]) + "]";
  return std::string(ggml_op_desc(t)) + " [" + std::to_string(t->ne[0]) + "x" + std::to_string(t->ne[1]) + "]";
}


}  // namespace

int main(int argc, char** argv) {
  Case c;
  if (argc < 4 || argc > 5 || !peer::geometry(argv[2], &c.g) || !peer::weight_type(argv[3], &c.type)) {
    std::fprintf(stderr, "usage: decoder_peer DIR tiny|base|small f32|f16|q8_0 [POS]\n");
    return 2;
  }
  if (argc == 5) c.pos = std::atoi(argv[4]);
  if (c.pos < 1 || c.pos >= c.g.n_ctx) {
    std::fprintf(stderr, "decoder_peer: POS must be in 1 .. %d\n", c.g.n_ctx - 1);
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/decoder.gguf";
  // The step's export reads F32 and F16 files: a quantised model is compared with its F32 origin.
  const std::string ref = c.type == GGML_TYPE_Q8_0 ? std::string(argv[1]) + "/decoder_f32.gguf" : path;
  if (!write_case(path, c, c.type) || (ref != path && !write_case(ref, c, GGML_TYPE_F32))) {
    std::fprintf(stderr, "decoder_peer: cannot write %s\n", path.c_str());
    return 1;
  }
  vocrin_model* model = nullptr;
  if (vocrin_model_load_file(path.c_str(), nullptr, &model) != VOCRIN_STATUS_OK) {
    std::fprintf(stderr, "decoder_peer: load failed\n");
    return 1;
  }
  std::printf("model %s\ncase %s\nthreads_default %d\n", path.c_str(), ref.c_str(),
              vocrin::set_backend_threads(nullptr, 0));
  std::fflush(stdout);

  std::map<int, Stepper> steppers;
  Stepper* last = nullptr;
  auto stepper = [&](int n) -> Stepper* {
    auto it = steppers.find(n);
    if (it != steppers.end()) return &it->second;
    Stepper& s = steppers[n];
    if (!s.open(model, n, c)) {
      steppers.erase(n);
      return nullptr;
    }
    // A session's first steps time its thread count against one thread; a run's later steps
    // take the faster, and those are the steps timed here.
    for (int i = 0; i < vocrin::graph::StepThreads::kTrialSteps; ++i)
      if (!s.step(c)) {
        steppers.erase(n);
        return nullptr;
      }
    return &s;
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream cmd(line);
    std::string op;
    cmd >> op;
    if (op == "step") {
      int n = 0;
      cmd >> n;
      Stepper* s = stepper(n);
      const double cpu0 = peer::cpu_ms();
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = s != nullptr && s->step(c);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      const double cpu = peer::cpu_ms() - cpu0;
      if (!ok) {
        std::printf("error step\n");
      } else {
        last = s;
        std::printf("ms %.3f build_ms %.3f alloc_ms %.3f compute_ms %.3f cpu_ms %.3f\n", ms, s->times.build_us / 1e3,
                    s->times.alloc_us / 1e3, s->times.compute_us / 1e3, cpu);
      }
    } else if (op == "prof") {
      int n = 0, runs = 1;
      cmd >> n >> runs;
      Stepper* s = stepper(n);
      if (s == nullptr || !s->step(c)) {
        std::printf("error step\n");
      } else {
        NodeProfile prof{label};
        ggml_backend_sched_set_eval_callback(s->s->sched, NodeProfile::step, &prof);
        for (int r = 0; r < std::max(1, runs); ++r) {
          prof.at = 0;
          s->step(c);
        }
        ggml_backend_sched_set_eval_callback(s->s->sched, nullptr, nullptr);
        const auto by_op = prof.by_op();
        double total = 0;
        for (const auto& [name, v] : by_op) total += v.second;
        for (const auto& [name, v] : by_op) std::fprintf(stderr, "%-44s %4d nodes %8.3f ms\n", name.c_str(), v.first, v.second);
        std::fprintf(stderr, "%-44s %4zu nodes %8.3f ms\n", "total", prof.nodes.size(), total);
        std::printf("ok\n");
      }
    } else if (op == "dump" && last != nullptr) {
      std::string out;
      cmd >> out;
      std::ofstream(out, std::ios::binary)
          .write(reinterpret_cast<const char*>(last->logits.data()), std::streamsize(last->logits.size() * 4));
      std::printf("ok\n");
    } else if (op == "quit") {
      break;
    } else {
      std::printf("error unknown command\n");
    }
    std::fflush(stdout);
  }
  steppers.clear();
  vocrin_model_free(model);
  return 0;
}
