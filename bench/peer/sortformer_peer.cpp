// vocrin's side of the Sortformer chunk peer benchmark (bench/peer/sortformer_peer.js drives it).
//
//   sortformer_peer DIR TYPE PRESET [SECONDS]
//                         writes DIR/model.gguf at the 4-speaker streaming model's geometry (17
//                         conformer layers 512 wide, 8 heads, feed-forward 2048, kernel 9,
//                         subsampling 8 with 256 channels, 128 mels; 18 transformer layers 192
//                         wide, 8 heads, feed-forward 768; random weights, matrices of TYPE f32 or
//                         q8_0) and runs the chunked pass with PRESET (2 high latency, 3 low
//                         latency) over SECONDS (default 40) of two tones. The first chunk with a
//                         full speaker cache is captured: DIR/case.gguf holds the F32 weights and
//                         its inputs (mel window, speaker cache, FIFO), DIR/vocrin_<output>.f32 its
//                         outputs (the chunk's pre-encoded frames, the probabilities of cache, FIFO
//                         and chunk). Then it answers:
//     run N       that chunk's network at N threads -> "ms <network> pre_ms <pre-encode> upd_ms
//                 <the FIFO and cache update after it, compression included>"
//     rss         resident memory now -> "rss <total KiB> <anonymous KiB> <file-backed KiB>"
//     quit
// Before the first command it prints "key value" lines, the last one "ready"; "replica_diff" is
// the largest difference between the library's whole pass and the same pass chunk by chunk here.
//
// The chunk below is the library's chunk step (sortformer_stream.cpp) with the same blocks and
// options: the library runs it only inside its whole pass. The replayed pass must give the
// library's probabilities.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/backend_select.h"
#include "core/graph/blocks/conformer.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/compute.h"
#include "core/graph_common.h"
#include "family_peer.h"
#include "sortformer/tiny_sortformer.h"

namespace {

namespace sf = vocrin::sortformer;
namespace conformer = vocrin::conformer;
using Clock = std::chrono::steady_clock;

sortformer_test::Geometry geometry() {
  sortformer_test::Geometry g;
  g.speakers = 4, g.d = 512, g.heads = 8, g.layers = 17, g.ffn = 2048, g.kernel = 9, g.channels = 256, g.mels = 128;
  g.tf_layers = 18, g.tf_d = 192, g.tf_heads = 8, g.tf_ffn = 768;
  g.chunk = 188, g.spkcache = 188, g.fifo = 188, g.period = 188;
  return g;
}

conformer::LayerWeights layer_weights(const vocrin::parakeet::ParakeetBlockWeights& b) {
  conformer::LayerWeights w;
  w.ff1_norm_w = b.norm_ff1_w, w.ff1_norm_b = b.norm_ff1_b;
  w.ff1_up_w = b.ff1_l1_w, w.ff1_up_b = b.ff1_l1_b, w.ff1_down_w = b.ff1_l2_w, w.ff1_down_b = b.ff1_l2_b;
  w.attn_norm_w = b.norm_attn_w, w.attn_norm_b = b.norm_attn_b;
  w.q_w = b.q_w, w.q_b = b.q_b, w.k_w = b.k_w, w.k_b = b.k_b, w.v_w = b.v_w, w.v_b = b.v_b;
  w.out_w = b.out_w, w.out_b = b.out_b, w.pos_w = b.pos_w, w.pos_bias_u = b.pos_bias_u, w.pos_bias_v = b.pos_bias_v;
  w.conv_norm_w = b.norm_conv_w, w.conv_norm_b = b.norm_conv_b;
  w.pw1_w = b.pw1_w, w.pw1_b = b.pw1_b, w.dw_w = b.dw_w, w.dw_b = b.dw_b, w.pw2_w = b.pw2_w, w.pw2_b = b.pw2_b;
  w.bn_scale = b.bn_scale, w.bn_shift = b.bn_shift;
  w.ff2_norm_w = b.norm_ff2_w, w.ff2_norm_b = b.norm_ff2_b;
  w.ff2_up_w = b.ff2_l1_w, w.ff2_up_b = b.ff2_l1_b, w.ff2_down_w = b.ff2_l2_w, w.ff2_down_b = b.ff2_l2_b;
  w.final_norm_w = b.norm_out_w, w.final_norm_b = b.norm_out_b;
  return w;
}

// One chunk of the pass: the pre-encode of `mel` ([mels][T]) less `drop` frames into
// st->chunk_emb, then [cache | FIFO | chunk] through the conformer and the head into
// st->step_probs. The cache and the FIFO are left as they are.
struct Chunker {
  const sf::SortformerModel* m = nullptr;
  ggml_backend_sched_t sched = nullptr;
  int threads = 1;
  ggml_context* ctx = nullptr;
  double pre_ms = 0;

  ~Chunker() {
    if (ctx != nullptr) ggml_free(ctx);
  }

  ggml_context* fresh() {
    if (ctx != nullptr) ggml_free(ctx);
    ggml_init_params ip{0x2000000, nullptr, true};
    ctx = ggml_init(ip);
    return ctx;
  }

  bool run(sf::StreamState* st, const float* mel, int T, int drop) {
    const sf::Diarizer& d = m->diarizer;
    const auto& enc = d.encoder;
    const int D = enc.d_model, S = d.hparams.max_speakers, n_mels = d.hparams.num_mels;
    const std::string& backend = m->backend_name;
    const bool direct_pw = vocrin::use_direct_pointwise_conv(backend.c_str());
    const bool direct_dw = vocrin::env_override("VOCRIN_CONV_DIRECT_DW", "VOCRIN_CONV_NO_DIRECT_DW", true);
    const bool metal = backend.find("Metal") != std::string::npos || backend.find("metal") != std::string::npos;
    const bool direct_pre_dw = vocrin::env_override("VOCRIN_CONV_DIRECT_DW", "VOCRIN_CONV_NO_DIRECT_DW", !metal);
    bool flash = true, unused = true;
    vocrin::apply_flash_env(flash, unused);
    const sf::DiarizerWeights& w = d.weights;
    conformer::PreEncodeWeights pw;
    pw.conv0_w = w.conv0_w, pw.conv0_b = w.conv0_b, pw.conv2_w = w.conv2_w, pw.conv2_b = w.conv2_b;
    pw.conv3_w = w.conv3_w, pw.conv3_b = w.conv3_b, pw.conv5_w = w.conv5_w, pw.conv5_b = w.conv5_b;
    pw.conv6_w = w.conv6_w, pw.conv6_b = w.conv6_b, pw.out_w = w.pre_out_w, pw.out_b = w.pre_out_b;
    conformer::PreEncodeOptions po;
    po.pw_direct = direct_pw;
    po.conv0_direct = false;
    po.dw_direct = direct_pre_dw;
    po.causal = false;
    conformer::Config cc;
    cc.d_model = D;
    cc.n_heads = enc.n_heads;
    cc.kernel = enc.conv_kernel;
    cc.use_flash = flash;
    cc.direct_pw = direct_pw;
    cc.direct_dw = direct_dw;
    cc.row_dw = vocrin::use_row_depthwise(backend.c_str());
    cc.att_left = cc.att_right = -1;

    const auto t0 = Clock::now();
    if (fresh() == nullptr) return false;
    ggml_tensor* in_mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, T, n_mels, 1, 1);
    ggml_set_input(in_mel);
    ggml_tensor* pre = conformer::pre_encode(ctx, pw, in_mel, po, "chunk.pre_encode", "sortformer", nullptr);
    if (pre == nullptr) return false;
    ggml_set_output(pre);
    ggml_cgraph* g = ggml_new_graph_custom(ctx, 8192, false);
    ggml_build_forward_expand(g, pre);
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, g)) return false;
    ggml_backend_tensor_set(in_mel, mel, 0, size_t(T) * size_t(n_mels) * sizeof(float));
    vocrin::set_backend_threads(sched, threads);
    if (ggml_backend_sched_graph_compute(sched, g) != GGML_STATUS_SUCCESS) return false;
    int Tp = int(pre->ne[1]);
    st->chunk_emb.resize(size_t(Tp) * size_t(D));
    ggml_backend_tensor_get(pre, st->chunk_emb.data(), 0, st->chunk_emb.size() * sizeof(float));
    if (drop > 0) {
      if (drop >= Tp) return false;
      st->chunk_emb.erase(st->chunk_emb.begin(), st->chunk_emb.begin() + ptrdiff_t(size_t(drop) * D));
      Tp -= drop;
    }
    pre_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    const int L = st->cache_rows + st->fifo_rows + Tp;
    st->concat.clear();
    st->concat.insert(st->concat.end(), st->cache_emb.begin(), st->cache_emb.begin() + ptrdiff_t(size_t(st->cache_rows) * D));
    st->concat.insert(st->concat.end(), st->fifo_emb.begin(), st->fifo_emb.begin() + ptrdiff_t(size_t(st->fifo_rows) * D));
    st->concat.insert(st->concat.end(), st->chunk_emb.begin(), st->chunk_emb.begin() + ptrdiff_t(size_t(Tp) * D));
    if (fresh() == nullptr) return false;
    ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, L);
    ggml_set_input(in);
    ggml_tensor* pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 2 * int64_t(L) - 1);
    ggml_set_input(pos);
    ggml_tensor* x = ggml_scale(ctx, ggml_reshape_3d(ctx, in, D, L, 1), std::sqrt(float(D)));
    const auto& blocks = static_cast<const vocrin::parakeet::ParakeetWeights&>(w).blocks;
    for (int i = 0; i < enc.n_layers && size_t(i) < blocks.size(); ++i) {
      x = conformer::block(ctx, x, pos, layer_weights(blocks[size_t(i)]), cc);
      if (x == nullptr) return false;
    }
    const sf::HeadWeights& hw = w;
    ggml_tensor* out = sf::head(ctx, hw, hw.blocks, x, d.hparams);
    ggml_set_output(out);
    g = ggml_new_graph_custom(ctx, 8192, false);
    ggml_build_forward_expand(g, out);
    sf::fill_rel_pos_table(&st->pos_table, &st->inv_freq, D, L);
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, g)) return false;
    ggml_backend_tensor_set(in, st->concat.data(), 0, st->concat.size() * sizeof(float));
    ggml_backend_tensor_set(pos, st->pos_table.data(), 0, st->pos_table.size() * sizeof(float));
    vocrin::set_backend_threads(sched, threads);
    if (ggml_backend_sched_graph_compute(sched, g) != GGML_STATUS_SUCCESS) return false;
    st->step_probs.resize(size_t(L) * size_t(S));
    ggml_backend_tensor_get(out, st->step_probs.data(), 0, st->step_probs.size() * sizeof(float));
    return true;
  }
};

// Columns [begin, end) of mel-major `f` of `n` frames.
std::vector<float> columns(const std::vector<float>& f, int mels, int n, int begin, int end) {
  std::vector<float> out(size_t(mels) * size_t(end - begin));
  for (int r = 0; r < mels; ++r)
    std::copy(f.begin() + ptrdiff_t(size_t(r) * n + begin), f.begin() + ptrdiff_t(size_t(r) * n + end),
              out.begin() + ptrdiff_t(size_t(r) * (end - begin)));
  return out;
}

bool write_f32(const std::string& path, const std::vector<float>& v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
  return bool(f);
}

// The captured chunk: its inputs, the state before it and the bounds.
struct Captured {
  std::vector<float> mel;
  int T = 0;
  sf::ChunkBounds b;
  sf::StreamState before;
};

}  // namespace

int main(int argc, char** argv) {
  ggml_type type = GGML_TYPE_COUNT;
  const int preset = argc >= 4 ? std::atoi(argv[3]) : 0;
  if (argc < 4 || !peer::matrix_type(argv[2], &type) || preset < 1 || preset > 3) {
    std::fprintf(stderr, "usage: sortformer_peer DIR f32|q8_0 PRESET(1-3) [SECONDS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int seconds = argc >= 5 ? std::atoi(argv[4]) : 40;
  const uint32_t seed = 3;
  const sortformer_test::Geometry g = geometry();
  const std::string path = dir + "/model.gguf", case_path = dir + "/case.gguf";
  {
    vocrin_kit::ModelWriter w(seed);
    sortformer_test::write_keys(w, g);
    tivok::test::TinyModel tm;
    tm.seed = seed;
    tm.matrix_type = type;
    sortformer_test::write_weights(w, g, tm);
    if (!w.write(path)) return 1;
  }
  long before = 0, after = 0;
  vocrin_model* model = peer::load_measured(path, "sortformer_peer", &before, &after);
  if (model == nullptr) return 1;
  const auto* m = static_cast<const sf::SortformerModel*>(model);
  const sf::Diarizer& d = m->diarizer;
  const int D = d.encoder.d_model, S = d.hparams.max_speakers, sub = d.encoder.subsampling_factor;
  const std::vector<float> pcm = sortformer_test::two_tones(seconds * 16000);
  std::vector<float> mel;
  int32_t n_mels = 0, N = 0;
  if (m->mel->compute(pcm.data(), int32_t(pcm.size()), mel, &n_mels, &N, 0) != VOCRIN_STATUS_OK) return 1;
  const sf::StreamConfig cfg = sf::stream_config(d.hparams, uint32_t(preset));

  std::map<int, vocrin_session*> sessions;
  auto session = [&](int n) -> vocrin_session* {
    vocrin_session*& s = sessions[n];
    if (s == nullptr) s = peer::open_session(model, n);
    if (s != nullptr && !vocrin::graph::ensure_scheduler(s)) return nullptr;
    return s;
  };
  vocrin_session* s4 = session(4);
  if (s4 == nullptr) return 1;

  // The library's pass, then the same pass chunk by chunk, capturing the first chunk with a full cache.
  sf::StreamState lib;
  if (sf::stream_diarize(&lib, d.hparams, d.encoder, d.weights, m->backend_name, s4->sched, 4, cfg, mel.data(), n_mels,
                         N, s4) != VOCRIN_STATUS_OK)
    return 1;
  sf::StreamState rep;
  sf::reset_stream_state(&rep, D);
  Chunker chunker{m, s4->sched, 4};
  Captured cap;
  bool captured = false;
  std::vector<float> cap_emb, cap_probs;
  int start = 0;
  for (int k = 0; start < N; ++k) {
    const sf::ChunkBounds b = sf::chunk_bounds(cfg, sub, N, start, k);
    start = b.next;
    const int T = b.end - b.begin;
    if (T < 1) break;
    const std::vector<float> window = columns(mel, n_mels, N, b.begin, b.end);
    const bool take = !captured && rep.cache_rows == cfg.spkcache_len && rep.fifo_rows > 0 && b.next < N;
    if (take) {
      cap.mel = window, cap.T = T, cap.b = b;
      cap.before.cache_emb = rep.cache_emb, cap.before.cache_probs = rep.cache_probs;
      cap.before.cache_rows = rep.cache_rows, cap.before.cache_probs_valid = rep.cache_probs_valid;
      cap.before.fifo_emb = rep.fifo_emb, cap.before.fifo_probs = rep.fifo_probs, cap.before.fifo_rows = rep.fifo_rows;
      cap.before.silence_mean = rep.silence_mean, cap.before.silence_count = rep.silence_count;
    }
    if (!chunker.run(&rep, window.data(), T, b.drop)) return 1;
    if (take) cap_emb = rep.chunk_emb, cap_probs = rep.step_probs, captured = true;
    const int Tp = int(rep.chunk_emb.size()) / D;
    sf::streaming_update(&rep, cfg, S, D, rep.chunk_emb.data(), Tp, rep.step_probs.data(), b.trim_left, b.trim_right);
  }
  if (!captured || rep.probs.size() != lib.probs.size()) {
    std::fprintf(stderr, "sortformer_peer: %s\n", captured ? "the replayed pass differs in length" : "no chunk with a full cache");
    return 1;
  }
  double diff = 0;
  for (size_t i = 0; i < lib.probs.size(); ++i) diff = std::max(diff, double(std::fabs(lib.probs[i] - rep.probs[i])));
  sf::destroy_stream_state(&lib);
  sf::destroy_stream_state(&rep);
  if (!write_f32(dir + "/vocrin_chunk_emb.f32", cap_emb) || !write_f32(dir + "/vocrin_probs.f32", cap_probs)) return 1;
  {
    vocrin_kit::ModelWriter w(seed);
    sortformer_test::write_keys(w, g);
    tivok::test::TinyModel tm;
    tm.seed = seed;
    sortformer_test::write_weights(w, g, tm);
    w.add_values("in.chunk", {cap.T, n_mels}, cap.mel);
    w.add_values("in.cache", {D, cap.before.cache_rows}, cap.before.cache_emb);
    w.add_values("in.fifo", {D, cap.before.fifo_rows}, cap.before.fifo_emb);
    w.set_i32("kit.drop", cap.b.drop);
    if (!w.write(case_path)) return 1;
  }
  const int Tp = int(cap_emb.size()) / D;
  const double ms_per_row = double(d.hparams.frame_hop) * 1000.0 / 16000.0;
  std::printf("model %s\ncase %s\npreset %d\nchunk_ms %.0f\ncache %d\nfifo %d\nrows %d\nreplica_diff %.3g\n"
              "rss_before_load %ld\nrss_after_load %ld\nready\n",
              path.c_str(), case_path.c_str(), preset, (Tp - cap.b.trim_left - cap.b.trim_right) * ms_per_row,
              cap.before.cache_rows, cap.before.fifo_rows, Tp, diff, before, after);
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream cmd(line);
    std::string op;
    cmd >> op;
    if (op == "run") {
      int n = 0;
      cmd >> n;
      vocrin_session* s = session(n);
      sf::StreamState st = cap.before;
      Chunker c{m, s != nullptr ? s->sched : nullptr, n};
      const auto t0 = Clock::now();
      const bool ok = s != nullptr && c.run(&st, cap.mel.data(), cap.T, cap.b.drop);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!ok) {
        std::printf("error chunk\n");
      } else {
        const auto t1 = Clock::now();
        sf::streaming_update(&st, cfg, S, D, st.chunk_emb.data(), int(st.chunk_emb.size()) / D, st.step_probs.data(),
                             cap.b.trim_left, cap.b.trim_right);
        const double upd = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
        std::printf("ms %.3f pre_ms %.3f upd_ms %.3f\n", ms, c.pre_ms, upd);
      }
      sf::destroy_stream_state(&st);
    } else if (op == "rss") {
      std::printf("rss %ld %ld %ld\n", peer::status_kib("VmRSS"), peer::status_kib("RssAnon"), peer::status_kib("RssFile"));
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
