// vocrin's side of the Moonshine encoder peer benchmark (moonshine_peer.js drives it).
//
//   moonshine_peer DIR GEOMETRY TYPE
//                         writes DIR/model.gguf (GEOMETRY tiny or base: Moonshine's sizes with
//                         random weights, matrices of TYPE f32 or f16, and 5 s of samples for the
//                         torch reference), loads it and answers one command per line on standard
//                         input:
//     enc N               the encoder over the 5 s at N threads -> "ms <t>"
//     run N               a whole run over the 5 s at N threads (random weights: the decoder runs
//                         to the position cap) -> "ms <t> chars <bytes of the raw text>"
//     text                the last run's raw text -> "hex <its bytes in hexadecimal>"
//     detok IDS           the raw text of the comma-separated token ids -> "hex <bytes>"
//     prof N [R]          R encoders (default 1) at N threads node by node; per operation, the
//                         summed shortest times of its nodes in milliseconds on standard error -> "ok"
//     sprof N [S]         S decoder steps (default 64) at N threads node by node, after a run; per
//                         operation, the summed shortest times of its nodes in one step in
//                         milliseconds on standard error -> "ok"
//     dump PATH           the last encoder output as raw float32 -> "ok"
//     rss                 resident memory now -> "rss <total KiB> <anonymous KiB> <file-backed KiB>"
//     quit
// Before the first command it prints "model <path>", "threads_default <n>", "rss_before_load
// <KiB>", "rss_after_load <KiB>" and "load_ms <t>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "moonshine/moonshine.h"
#include "moonshine/tiny_moonshine.h"
#include "node_profile.h"
#include "peer_util.h"

namespace {

namespace ms = vocrin::moonshine;
constexpr int kSamples = 5 * 16000;

bool geometry(const std::string& name, ggml_type t, moonshine_test::Geometry* g) {
  if (name == "tiny") {
    g->d = 288, g->enc_layers = g->dec_layers = 6, g->enc_ffn = g->dec_ffn = 1152;
  } else if (name == "base") {
    g->d = 416, g->enc_layers = g->dec_layers = 8, g->enc_ffn = g->dec_ffn = 1664;
  } else {
    return false;
  }
  g->heads = 8;
  g->mid_channels = 2 * g->d;
  g->kernels[0] = 127, g->kernels[1] = 7, g->kernels[2] = 3;
  g->strides[0] = 64, g->strides[1] = 3, g->strides[2] = 2;
  g->max_pos = 64;
  g->pad_multiple = 8;
  g->rotary = 0.9f;
  g->matrix_type = t;
  return true;
}

// A node's label in the profile: our kernels' names with their output width, else the operation
// (with the name the graph gives the custom operations it taps, numbers folded).
std::string label(const ggml_tensor* t) {
  if (std::strncmp(t->name, "ext.", 4) == 0) return std::string(t->name) + " [" + std::to_string(t->ne[0]) + "]";
  std::string op = ggml_op_desc(t);
  if (t->op != GGML_OP_CUSTOM || t->name[0] == '\0') return op;
  op += ' ';
  for (const char* c = t->name; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') op += *c;
    else if (op.back() != 'N') op += 'N';
  return op;
}

// Per operation, the summed times of its nodes on standard error, then the total and `tail`.
void print_profile(const NodeProfile& prof, const char* tail) {
  double total = 0;
  for (const auto& [name, v] : prof.by_op()) {
    std::fprintf(stderr, "%-36s %5d nodes %8.3f ms\n", name.c_str(), v.first, v.second);
    total += v.second;
  }
  std::fprintf(stderr, "%-36s %5zu nodes %8.3f ms%s\n", "total", prof.nodes.size(), total, tail);
}

// The encoder over the samples through the session's scheduler, as a run computes it.
vocrin_status encode(ms::MoonshineSession* s, const ms::MoonshineModel* m, const std::vector<float>& pcm,
                     std::vector<float>* out) {
  ms::EncoderGraph eg;
  vocrin::graph::GraphStep step;
  step.ctx_bytes = size_t(8) << 20;
  step.build = [&](ggml_context* ctx, const vocrin::graph::Tap& tap, ggml_cgraph*& graph) {
    ms::build_encoder_graph(&eg, ctx, m->weights, m->hparams, int(pcm.size()), s->encoder_use_flash, tap);
    graph = eg.graph;
    return VOCRIN_STATUS_OK;
  };
  step.inputs = [&] {
    ggml_backend_tensor_set(eg.audio, pcm.data(), 0, pcm.size() * sizeof(float));
    std::vector<int32_t> pos(size_t(eg.T_enc));
    for (int i = 0; i < eg.T_enc; ++i) pos[size_t(i)] = i;
    ggml_backend_tensor_set(eg.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  };
  if (vocrin_status st = vocrin::graph::run_step(s, step); st != VOCRIN_STATUS_OK) return st;
  out->resize(size_t(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, out->data(), 0, out->size() * sizeof(float));
  return VOCRIN_STATUS_OK;
}

}  // namespace

int main(int argc, char** argv) {
  moonshine_test::Geometry g;
  ggml_type type = GGML_TYPE_COUNT;
  if (argc == 4) peer::weight_type(argv[3], &type);
  if (argc != 4 || (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) || !geometry(argv[2], type, &g)) {
    std::fprintf(stderr, "usage: moonshine_peer DIR tiny|base f32|f16\n");
    return 2;
  }
  const std::vector<float> pcm = moonshine_test::chirp(kSamples);
  const std::string path = std::string(argv[1]) + "/model.gguf";
  {
    vocrin_kit::ModelWriter w(11);
    moonshine_test::write_keys(w, g);
    moonshine_test::write_weights(w, g);
    w.set_str("kit.block", "moonshine.stage");
    w.set_str("cfg.stage", "final");
    w.add_values("in.audio", {kSamples}, pcm);
    if (!w.write(path)) {
      std::fprintf(stderr, "moonshine_peer: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  const long before = peer::status_kib("VmRSS");
  vocrin_model* model = nullptr;
  vocrin_model_load_params lp;
  vocrin_model_load_params_init(&lp);
  lp.backend = VOCRIN_BACKEND_CPU;
  const auto load0 = std::chrono::steady_clock::now();
  if (vocrin_model_load_file(path.c_str(), &lp, &model) != VOCRIN_STATUS_OK) {
    std::fprintf(stderr, "moonshine_peer: load failed\n");
    return 1;
  }
  const double load_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - load0).count();
  std::printf("model %s\nthreads_default %d\nrss_before_load %ld\nrss_after_load %ld\nload_ms %.1f\n", path.c_str(),
              vocrin::set_backend_threads(nullptr, 0), before, peer::status_kib("VmRSS"), load_ms);
  std::fflush(stdout);
  const auto* m = static_cast<const ms::MoonshineModel*>(model);
  std::map<int, vocrin_session*> sessions;
  auto session = [&](int n) {
    vocrin_session*& s = sessions[n];
    if (s == nullptr) {
      vocrin_session_params sp;
      vocrin_session_params_init(&sp);
      sp.n_threads = n;
      vocrin_session_init(model, &sp, &s);
    }
    return static_cast<ms::MoonshineSession*>(s);
  };
  std::vector<float> out;
  std::string last_text;
  auto hex = [](const std::string& t) {
    std::string h = "hex ";
    char b[3];
    for (unsigned char ch : t) std::snprintf(b, sizeof b, "%02x", ch), h += b;
    return h;
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream cmd(line);
    std::string op;
    cmd >> op;
    if (op == "enc" || op == "run") {
      int n = 0;
      cmd >> n;
      ms::MoonshineSession* s = session(n);
      const auto t0 = std::chrono::steady_clock::now();
      const vocrin_status st = op == "enc" ? encode(s, m, pcm, &out) : vocrin_run(s, pcm.data(), kSamples, nullptr);
      const double t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (st != VOCRIN_STATUS_OK && st != VOCRIN_STATUS_OUTPUT_TRUNCATED) std::printf("error %d\n", int(st));
      else if (op == "enc") std::printf("ms %.3f\n", t);
      else std::printf("ms %.3f chars %zu\n", t, (last_text = s->raw_text).size());
    } else if (op == "prof") {
      int n = 0, runs = 1;
      cmd >> n >> runs;
      ms::MoonshineSession* s = session(n);
      encode(s, m, pcm, &out);  // builds the scheduler
      NodeProfile prof{label};
      ggml_backend_sched_set_eval_callback(s->sched, NodeProfile::step, &prof);
      for (int r = 0; r < std::max(1, runs); ++r) {
        prof.at = 0;
        encode(s, m, pcm, &out);
      }
      ggml_backend_sched_set_eval_callback(s->sched, nullptr, nullptr);
      print_profile(prof, "");
      std::printf("ok\n");
    } else if (op == "sprof") {
      int n = 0, steps = 64;
      cmd >> n >> steps;
      ms::MoonshineSession* s = session(n);
      vocrin_run(s, pcm.data(), kSamples, nullptr);  // the encoder's output and the cross keys and values
      encode(s, m, pcm, &out);                        // a scheduler again
      NodeProfile prof{label};
      ggml_backend_sched_set_eval_callback(s->sched, NodeProfile::step, &prof);
      int n_past = 0;
      int32_t tok = m->hparams.decoder_start_token_id;
      double wall = 0;
      int done = 0;
      for (; done < steps; ++done) {
        prof.at = 0;
        const auto t0 = std::chrono::steady_clock::now();
        if (ms::decode_token(s, &n_past, tok, done == 0, &tok, nullptr) != VOCRIN_STATUS_OK) break;
        wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      }
      ggml_backend_sched_set_eval_callback(s->sched, nullptr, nullptr);
      char step[64];
      std::snprintf(step, sizeof step, "; a step %.3f ms", done > 0 ? wall / done : 0.0);
      print_profile(prof, step);
      std::printf("ok\n");
    } else if (op == "text") {
      std::printf("%s\n", hex(last_text).c_str());
    } else if (op == "detok") {
      std::string list;
      cmd >> list;
      std::vector<int32_t> ids;
      std::istringstream items(list);
      for (std::string id; std::getline(items, id, ',');)
        if (!id.empty()) ids.push_back(std::stoi(id));
      std::printf("%s\n", hex(m->tok.decode(ids.data(), ids.size())).c_str());
    } else if (op == "dump") {
      std::string file;
      cmd >> file;
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size() * 4));
      std::printf("ok\n");
    } else if (op == "rss") {
      std::printf("rss %ld %ld %ld\n", peer::status_kib("VmRSS"), peer::status_kib("RssAnon"),
                  peer::status_kib("RssFile"));
    } else if (op == "quit") {
      break;
    } else {
      std::printf("error unknown command\n");
    }
    std::fflush(stdout);
  }
  for (auto& [n, s] : sessions) vocrin_session_free(s);
  vocrin_model_free(model);
  return 0;
}
