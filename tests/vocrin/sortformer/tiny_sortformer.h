#pragma once
// Tiny random Sortformer diarizers for tests, in GGUF, written from the family's weight table.
#include <gguf.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kit/kit.h"
#include "sortformer/sortformer.h"
#include "support/tiny_model.h"

namespace sortformer_test {

struct Geometry {
  int speakers = 4, d = 32, heads = 2, layers = 2, ffn = 64, kernel = 9, channels = 8, mels = 80;
  int tf_layers = 2, tf_d = 16, tf_heads = 2, tf_ffn = 32;
  int chunk = 6, spkcache = 12, fifo = 8, period = 6;
};

inline vocrin::sortformer::Hparams hparams_of(const Geometry& g) {
  vocrin::sortformer::Hparams hp;
  hp.max_speakers = g.speakers;
  hp.enc_n_layers = g.layers;
  hp.enc_d_model = g.d;
  hp.enc_n_heads = g.heads;
  hp.enc_d_ff = g.ffn;
  hp.enc_conv_kernel = g.kernel;
  hp.enc_subsampling_factor = 8;
  hp.enc_subsampling_channels = g.channels;
  hp.num_mels = g.mels;
  hp.tf_n_layers = g.tf_layers;
  hp.tf_d_model = g.tf_d;
  hp.tf_n_heads = g.tf_heads;
  hp.tf_d_ff = g.tf_ffn;
  return hp;
}

inline void write_keys(vocrin_kit::ModelWriter& w, const Geometry& g) {
  auto u = [&](const char* k, int v) { w.set_u32(k, uint32_t(v)); };
  w.set_str("general.architecture", "sortformer");
  u("stt.sortformer.max_speakers", g.speakers);
  u("stt.sortformer.frame_hop", 1280);
  u("stt.sortformer.encoder.n_layers", g.layers);
  u("stt.sortformer.encoder.d_model", g.d);
  u("stt.sortformer.encoder.n_heads", g.heads);
  u("stt.sortformer.encoder.d_ff", g.ffn);
  u("stt.sortformer.encoder.conv_kernel", g.kernel);
  u("stt.sortformer.encoder.subsampling_factor", 8);
  u("stt.sortformer.encoder.subsampling_channels", g.channels);
  u("stt.sortformer.encoder.feat_in", g.mels);
  u("stt.sortformer.encoder.pos_emb_max_len", 5000);
  w.set_str("stt.sortformer.encoder.conv_norm_type", "batch_norm");
  u("stt.sortformer.transformer.n_layers", g.tf_layers);
  u("stt.sortformer.transformer.d_model", g.tf_d);
  u("stt.sortformer.transformer.n_heads", g.tf_heads);
  u("stt.sortformer.transformer.d_ff", g.tf_ffn);
  w.set_str("stt.sortformer.transformer.activation", "relu");
  u("stt.frontend.num_mels", g.mels);
  u("stt.frontend.sample_rate", 16000);
  u("stt.frontend.n_fft", 512);
  u("stt.frontend.win_length", 400);
  u("stt.frontend.hop_length", 160);
  w.set_str("stt.frontend.window", "hann");
  w.set_str("stt.frontend.normalize", "per_feature");
  w.set_f32("stt.frontend.dither", 1e-5f);
  w.set_f32("stt.frontend.pre_emphasis", 0.97f);
  u("stt.sortformer.stream.chunk_len", g.chunk);
  u("stt.sortformer.stream.spkcache_len", g.spkcache);
  u("stt.sortformer.stream.fifo_len", g.fifo);
  u("stt.sortformer.stream.spkcache_update_period", g.period);
}

inline std::vector<vocrin::TableTensor> tensors_of(const Geometry& g, const std::string& prefix = "") {
  const auto hp = hparams_of(g);
  return vocrin::sortformer::weight_table(prefix).list(vocrin::sortformer::table_widths(hp));
}

// Every weight, seeded by name, with positive running variances.
inline void write_weights(vocrin_kit::ModelWriter& w, const Geometry& g, tivok::test::TinyModel m,
                          const std::string& prefix = "") {
  const auto tensors = tensors_of(g, prefix);
  for (const auto& t : tensors)
    if (t.name.find("running_var") != std::string::npos)
      m.values.emplace(t.name, [](const auto&, std::vector<float> v) {
        for (float& x : v) x = 1.0f + std::fabs(x);
        return v;
      });
  tivok::test::write_tensors(w, tensors, m);
}

inline std::string write_model(const std::string& name, const Geometry& g = {}, uint32_t seed = 7,
                               const tivok::test::TinyModel& m = {},
                               const std::function<void(vocrin_kit::ModelWriter&)>& edit = {}) {
  vocrin_kit::ModelWriter w(seed);
  write_keys(w, g);
  tivok::test::TinyModel model = m;
  model.seed = seed;
  write_weights(w, g, model);
  if (edit) edit(w);
  const std::string path = vocrin_kit::temp_file(name);
  return w.write(path) ? path : std::string();
}

// Two tones that alternate every half second.
inline std::vector<float> two_tones(int n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float t = float(i) / 16000.0f;
    const bool first = (i / 8000) % 2 == 0;
    pcm[size_t(i)] = 0.3f * std::sin(2.0f * 3.14159265f * (first ? 220.0f : 880.0f) * t);
  }
  return pcm;
}

}  // namespace sortformer_test
