// The shared graph blocks against their torch references on random weights and inputs.
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blocks/attention.h"
#include "core/graph/blocks/conformer.h"
#include "core/graph/blocks/conv.h"
#include "core/graph/blocks/feed_forward.h"
#include "core/graph/blocks/granite.h"
#include "core/graph/blocks/host_weights.h"
#include "core/graph/blocks/linear.h"
#include "core/graph/blocks/norm.h"
#include "core/graph/blocks/rope.h"
#include "core/graph/blocks/sanm.h"
#include "ggml_ext/linear.h"
#include "kit/kit.h"
#include "test_family.h"

namespace {

using vocrin_kit::CpuModel;
using vocrin_kit::ModelWriter;

// One computation: what goes into the file and how the block is built from it.
struct Case {
  // Also the name of the temporary file. All files of a run are written before the first one is
  // compared, so two cases of the same name would overwrite each other.
  std::string name;
  std::function<void(ModelWriter&)> write;
  // Called inside compute, after the file is open. The tensors it returns or looks up belong to
  // that model and that graph, so pointers to them should not be kept for later.
  std::function<ggml_tensor*(ggml_context*, ggml_cgraph*, const CpuModel&)> build;
  vocrin_kit::Tolerance tol = vocrin_kit::kF32Tolerance;
  std::function<void()> setup = {};  // fills the graph's own inputs once allocated
  bool weights = false;              // the file's tensors count as a model's weights
};

// Writes every case, runs torch once for all of them, then compares each.
void run_cases(const std::vector<Case>& cases) {
  // Kept in step with the cases: paths[i] belongs to cases[i] in the comparison loop. The ASSERT
  // macros return from this function on failure, so a case that cannot be written or opened ends
  // the run for all that follow it.
  std::vector<std::string> paths;
  for (size_t i = 0; i < cases.size(); ++i) {
    ModelWriter w(static_cast<uint32_t>(100 + i));
    cases[i].write(w);
    paths.push_back(vocrin_kit::temp_file(cases[i].name + ".gguf"));
    ASSERT_TRUE(w.write(paths.back())) << cases[i].name;
  }
  ASSERT_TRUE(vocrin_kit::run_reference(paths));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    CpuModel m;
    ASSERT_TRUE(m.open(paths[i]));
    // Must come before compute, because the blocks look at this mark while the graph is being
    // built; the fused and packed cases check for products that depend on it.
    if (cases[i].weights) m.mark_as_weights();
    auto got = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph* gf) { return cases[i].build(ctx, gf, m); },
                                   cases[i].setup);
    EXPECT_TRUE(vocrin_kit::all_close(got, vocrin_kit::read_reference(paths[i]), cases[i].tol));
  }
}

// ---- conformer ----------------------------------------------------------------------------

constexpr int64_t kD = 8, kH = 2;

// One description drives both sides: the writers turn it into tensors and cfg keys for the
// reference, and config_of turns it into the block's options. The cases use designated
// initialisers, which C++ requires in the order of declaration, so reordering the fields breaks
// them. A negative att_left means no attention window.
struct ConfSpec {
  int64_t T = 6, B = 1;
  int32_t kernel = 3;
  bool direct_pw = false, direct_dw = false, flash = false, row_dw = false;
  int32_t norm_kind = 0;
  int32_t pad_left = -1, pad_right = -1;
  int32_t att_left = -1, att_right = -1;
  bool valid_mask = false, pad_mask = false;
  ggml_type pw_type = GGML_TYPE_F32;
  int64_t cache = 0;  // att_cache frames (block only)
};

// Shapes are in ggml order, input width first: the up weight takes 8 to 32 and the down weight
// takes 32 back to 8. The prefix has to match the names that weights_of looks up.
void write_ff(ModelWriter& w, const std::string& p) {
  w.add(p + "_norm_w", {kD});
  w.add(p + "_norm_b", {kD});
  w.add(p + "_up_w", {kD, 4 * kD});
  w.add(p + "_up_b", {4 * kD});
  w.add(p + "_down_w", {4 * kD, kD});
  w.add(p + "_down_b", {kD});
}

// The first pointwise weight produces 2 * kD channels and the second takes kD, so the step between
// them halves the width. The cfg keys repeat what config_of hands to the block; a setting added to
// one and not the other makes the two sides compute different things.
void write_conv(ModelWriter& w, const ConfSpec& s) {
  w.set_i32("cfg.kernel", s.kernel);
  w.set_i32("cfg.conv_pad_left", s.pad_left);
  w.set_i32("cfg.conv_pad_right", s.pad_right);
  w.set_i32("cfg.conv_norm_kind", s.norm_kind);
  w.add("pw1_w", {1, kD, 2 * kD}, 0.5f, s.pw_type);
  w.add("pw1_b", {2 * kD});
  w.add("dw_w", {s.kernel, kD});
  w.add("dw_b", {kD});
  w.add("pw2_w", {1, kD, kD}, 0.5f, s.pw_type);
  w.add("pw2_b", {kD});
  // Kind 1 is a layer norm with weight and bias; otherwise the file holds a batch norm already
  // folded into a scale and a shift. The pair that is not written is null in weights_of.
  if (s.norm_kind == 1) {
    w.add("conv_ln_w", {kD});
    w.add("conv_ln_b", {kD});
  } else {
    w.add("bn_scale", {kD});
    w.add("bn_shift", {kD});
  }
  // The mask has six fixed values, so a case that uses it must keep T at 6. The last two frames
  // are the invalid ones.
  if (s.valid_mask) w.add_values("conv_valid_mask", {s.T}, {1, 1, 1, 1, 0, 0});
}

// L is the number of relative positions the table holds. It depends on the form of attention, so
// the caller works it out. The two position biases are per head: with width 8 and 2 heads they are
// [4, 2].
void write_attn(ModelWriter& w, const ConfSpec& s, int64_t L) {
  w.set_i32("cfg.n_heads", kH);
  w.set_i32("cfg.att_left", s.att_left);
  w.set_i32("cfg.att_right", s.att_right);
  for (const char* n : {"q", "k", "v", "out"}) {
    w.add(std::string(n) + "_w", {kD, kD});
    w.add(std::string(n) + "_b", {kD});
  }
  w.add("pos_w", {kD, kD});
  w.add("pos_bias_u", {kD / kH, kH});
  w.add("pos_bias_v", {kD / kH, kH});
  w.add("in.pos", {kD, L}, 1.0f);
}

// Looks up every name a layer can have, whatever the case has written. Names absent from the file
// come back null, so the same function serves the feed-forward, convolution and attention cases,
// which write a part of the weights each.
vocrin::conformer::LayerWeights weights_of(const CpuModel& m) {
  vocrin::conformer::LayerWeights w;
  auto t = [&](const char* n) { return m.tensor(n); };
  w.ff1_norm_w = t("ff1_norm_w"), w.ff1_norm_b = t("ff1_norm_b"), w.ff1_up_w = t("ff1_up_w");
  w.ff1_up_b = t("ff1_up_b"), w.ff1_down_w = t("ff1_down_w"), w.ff1_down_b = t("ff1_down_b");
  w.attn_norm_w = t("attn_norm_w"), w.attn_norm_b = t("attn_norm_b");
  w.q_w = t("q_w"), w.q_b = t("q_b"), w.k_w = t("k_w"), w.k_b = t("k_b"), w.v_w = t("v_w"), w.v_b = t("v_b");
  w.out_w = t("out_w"), w.out_b = t("out_b"), w.pos_w = t("pos_w");
  w.pos_bias_u = t("pos_bias_u"), w.pos_bias_v = t("pos_bias_v");
  w.conv_norm_w = t("conv_norm_w"), w.conv_norm_b = t("conv_norm_b");
  w.pw1_w = t("pw1_w"), w.pw1_b = t("pw1_b"), w.dw_w = t("dw_w"), w.dw_b = t("dw_b");
  w.pw2_w = t("pw2_w"), w.pw2_b = t("pw2_b"), w.bn_scale = t("bn_scale"), w.bn_shift = t("bn_shift");
  w.conv_ln_w = t("conv_ln_w"), w.conv_ln_b = t("conv_ln_b");
  w.ff2_norm_w = t("ff2_norm_w"), w.ff2_norm_b = t("ff2_norm_b"), w.ff2_up_w = t("ff2_up_w");
  w.ff2_up_b = t("ff2_up_b"), w.ff2_down_w = t("ff2_down_w"), w.ff2_down_b = t("ff2_down_b");
  w.final_norm_w = t("final_norm_w"), w.final_norm_b = t("final_norm_b");
  return w;
}

// The two masks and the attention cache are taken from the file when the case wrote them and are
// null otherwise. The graph is not set here; the convolution and block cases add it afterwards.
vocrin::conformer::Config config_of(const ConfSpec& s, const CpuModel& m) {
  vocrin::conformer::Config c;
  c.d_model = kD;
  c.n_heads = kH;
  c.kernel = s.kernel;
  c.use_flash = s.flash;
  c.direct_pw = s.direct_pw;
  c.direct_dw = s.direct_dw;
  c.row_dw = s.row_dw;
  c.att_left = s.att_left;
  c.att_right = s.att_right;
  c.conv_pad_left = s.pad_left;
  c.conv_pad_right = s.pad_right;
  c.conv_norm_kind = s.norm_kind;
  c.conv_valid_mask = m.tensor("conv_valid_mask");
  c.pad_mask = m.tensor("pad_mask");
  c.att_cache = m.tensor("in.att_cache");
  return c;
}

// The lambdas capture the spec by value, since they run in run_cases long after this function has
// returned.
Case conv_case(const std::string& name, ConfSpec s) {
  return {name,
          [s](ModelWriter& w) {
            w.set_str("kit.block", "conformer.conv_module");
            write_conv(w, s);
            w.add("in.x", {kD, s.T, s.B}, 1.0f);
          },
          [s](ggml_context* ctx, ggml_cgraph* gf, const CpuModel& m) {
            auto cfg = config_of(s, m);
            cfg.graph = gf;
            return vocrin::conformer::conv_module(ctx, m.tensor("in.x"), weights_of(m), cfg);
          },
          s.pw_type == GGML_TYPE_F16 ? vocrin_kit::kF16Tolerance : vocrin_kit::kF32Tolerance};
}

Case mhsa_case(const std::string& name, ConfSpec s, int64_t T_q = 0) {
  // A window needs one position for each step it reaches: left 2 and right 1 give 2 + 1 + 1 = 4.
  // Full attention needs queries plus keys less one: 6 + 6 - 1 = 11 for the square case, 1 + 5 - 1
  // = 5 for one query over five frames, and 3 + 5 - 1 = 7 for three.
  const int64_t L = s.att_left >= 0 ? s.att_left + s.att_right + 1 : (T_q > 0 ? T_q : s.T) + s.T - 1;
  return {name,
          [s, L, T_q](ModelWriter& w) {
            w.set_str("kit.block", "conformer.rel_pos_mhsa");
            write_attn(w, s, L);
            w.add("in.x", {kD, s.T, s.B}, 1.0f);
            // Without separate queries the tensor is left out, the lookup gives null, and the
            // block attends from in.x to itself.
            if (T_q > 0) w.add("in.q", {kD, T_q, s.B}, 1.0f);
            if (s.pad_mask) {  // the last key of utterance 1 is padding
              std::vector<float> m(static_cast<size_t>(s.T * s.T * s.B), 0.0f);
              // Starts at 1, so utterance 0 stays unmasked and the case also shows that the mask
              // does not leak across the batch. For T = 5, utterance 1 and query 0 the masked
              // entry is (1 * 5 + 0) * 5 + 4 = 29.
              for (int64_t b = 1; b < s.B; ++b)
                for (int64_t i = 0; i < s.T; ++i) m[static_cast<size_t>((b * s.T + i) * s.T + s.T - 1)] = -1e30f;
              w.add_values("pad_mask", {s.T, s.T, 1, s.B}, m);
            }
          },
          [s](ggml_context* ctx, ggml_cgraph*, const CpuModel& m) {
            return vocrin::conformer::rel_pos_mhsa(ctx, m.tensor("in.x"), m.tensor("in.pos"), weights_of(m),
                                                   config_of(s, m), m.tensor("in.q"));
          }};
}

Case block_case(const std::string& name, ConfSpec s) {
  // Cached frames add keys but no queries: with T = 3 and 4 cached frames there are 7 keys and 3
  // queries, hence 3 + 4 + 3 - 1 = 9 positions. Without a cache and T = 6 it is 11.
  const int64_t L = s.cache > 0 ? s.T + s.cache + s.T - 1 : 2 * s.T - 1;
  return {name,
          [s, L](ModelWriter& w) {
            w.set_str("kit.block", "conformer.block");
            write_ff(w, "ff1");
            write_ff(w, "ff2");
            write_conv(w, s);
            write_attn(w, s, L);
            for (const char* n : {"attn_norm", "conv_norm", "final_norm"}) {
              w.add(std::string(n) + "_w", {kD});
              w.add(std::string(n) + "_b", {kD});
            }
            w.add("in.x", {kD, s.T, s.B}, 1.0f);
            // Present only with a cache; config_of then finds it by name and the block gets it
            // through the options.
            if (s.cache > 0) w.add("in.att_cache", {kD, s.cache, s.B}, 1.0f);
          },
          [s](ggml_context* ctx, ggml_cgraph* gf, const CpuModel& m) {
            auto cfg = config_of(s, m);
            cfg.graph = gf;
            return vocrin::conformer::block(ctx, m.tensor("in.x"), m.tensor("in.pos"), weights_of(m), cfg);
          }};
}

// The reference is told about the causal flag and nothing else of the options. The direct switches
// choose how our side computes the same sums, so they must not change the result.
Case pre_encode_case(const std::string& name, vocrin::conformer::PreEncodeOptions opt) {
  constexpr int64_t T = 16, Fq = 16, C = 4, B = 2;
  return {name,
          [opt](ModelWriter& w) {
            w.set_str("kit.block", "conformer.pre_encode");
            w.set_i32("cfg.causal", opt.causal ? 1 : 0);
            w.add("conv0_w", {3, 3, 1, C});
            w.add("conv0_b", {C});
            for (const char* dw : {"conv2", "conv5"}) {
              w.add(std::string(dw) + "_w", {3, 3, 1, C});
              w.add(std::string(dw) + "_b", {C});
            }
            for (const char* pw : {"conv3", "conv6"}) {
              w.add(std::string(pw) + "_w", {1, 1, C, C});
              w.add(std::string(pw) + "_b", {C});
            }
            const int64_t f_out = opt.causal ? 3 : 2;  // 16 -> 8 -> 4 -> 2; causal 16 -> 9 -> 5 -> 3
            // The projection takes the remaining frequency bins times the channels: 2 * 4 = 8
            // inputs, or 3 * 4 = 12 in the causal form.
            w.add("out_w", {f_out * C, kD});
            w.add("out_b", {kD});
            w.add("in.x", {T, Fq, 1, B}, 1.0f);
          },
          [opt](ggml_context* ctx, ggml_cgraph*, const CpuModel& m) {
            vocrin::conformer::PreEncodeWeights w;
            auto t = [&](const char* n) { return m.tensor(n); };
            w.conv0_w = t("conv0_w"), w.conv0_b = t("conv0_b"), w.conv2_w = t("conv2_w"), w.conv2_b = t("conv2_b");
            w.conv3_w = t("conv3_w"), w.conv3_b = t("conv3_b"), w.conv5_w = t("conv5_w"), w.conv5_b = t("conv5_b");
            w.conv6_w = t("conv6_w"), w.conv6_b = t("conv6_b"), w.out_w = t("out_w"), w.out_b = t("out_b");
            return vocrin::conformer::pre_encode(ctx, w, m.tensor("in.x"), opt, "enc", nullptr, nullptr);
          }};
}

TEST(VocrinGraphBlocks, ConformerMatchesTorch) {
  std::vector<Case> cases;
  // Writes the names of the first feed-forward alone, so the other members weights_of returns are
  // null and must not be used here.
  cases.push_back({"ff",
                   [](ModelWriter& w) {
                     w.set_str("kit.block", "conformer.feed_forward");
                     write_ff(w, "ff1");
                     w.add("in.x", {kD, 5, 2}, 1.0f);
                   },
                   [](ggml_context* ctx, ggml_cgraph*, const CpuModel& m) {
                     auto w = weights_of(m);
                     return vocrin::conformer::feed_forward(ctx, m.tensor("in.x"), w.ff1_norm_w, w.ff1_norm_b,
                                                            w.ff1_up_w, w.ff1_up_b, w.ff1_down_w, w.ff1_down_b);
                   }});
  cases.push_back(conv_case("conv_im2col_bn", {.kernel = 5}));
  cases.push_back(conv_case("conv_direct_ln_b2", {.B = 2, .kernel = 5, .direct_pw = true, .direct_dw = true,
                                                  .norm_kind = 1}));
  cases.push_back(conv_case("conv_im2col_b2", {.B = 2, .kernel = 3}));
  // A kernel of 5 with 4 frames of padding on the left and none on the right keeps the length, 6 +
  // 4 + 0 - 5 + 1 = 6, and lets no frame see a later one.
  cases.push_back(conv_case("conv_causal_masked", {.kernel = 5, .pad_left = 4, .pad_right = 0, .valid_mask = true}));
  cases.push_back(conv_case("conv_f16_pointwise", {.kernel = 3, .direct_pw = true, .pw_type = GGML_TYPE_F16}));
  cases.push_back(conv_case("conv_rows_bn_b2", {.B = 2, .kernel = 5, .direct_pw = true, .row_dw = true}));
  cases.push_back(conv_case("conv_rows_ln", {.kernel = 5, .direct_pw = true, .row_dw = true, .norm_kind = 1}));
  cases.push_back(conv_case("conv_rows_causal_masked", {.kernel = 5, .direct_pw = true, .row_dw = true, .pad_left = 4,
                                                        .pad_right = 0, .valid_mask = true}));
  cases.push_back(mhsa_case("mhsa_square", {.B = 2}));
  cases.push_back(mhsa_case("mhsa_square_flash", {.B = 2, .flash = true}));
  // Covers two windows, one with a step of right context and, in the flash form below, one with
  // none; seven frames are more than either window spans, so some keys do fall outside.
  cases.push_back(mhsa_case("mhsa_window", {.T = 7, .att_left = 2, .att_right = 1}));
  cases.push_back(mhsa_case("mhsa_window_flash", {.T = 7, .flash = true, .att_left = 3, .att_right = 0}));
  cases.push_back(mhsa_case("mhsa_pad_mask", {.T = 5, .B = 2, .pad_mask = true}));
  cases.push_back(mhsa_case("mhsa_one_query", {.T = 5}, 1));
  cases.push_back(mhsa_case("mhsa_rectangular", {.T = 5, .B = 2}, 3));
  // The flash forms on the CPU go through our kernel.
  cases.push_back(mhsa_case("mhsa_pad_mask_flash", {.T = 5, .B = 2, .flash = true, .pad_mask = true}));
  cases.push_back(mhsa_case("mhsa_one_query_flash", {.T = 5, .flash = true}, 1));
  cases.push_back(mhsa_case("mhsa_rectangular_flash", {.T = 5, .B = 2, .flash = true}, 3));
  cases.push_back(block_case("block", {.T = 6, .B = 2, .kernel = 3}));
  // Three new frames attend over seven keys, the four cached ones included; the pair runs with and
  // without flash because the key and query counts differ.
  cases.push_back(block_case("block_att_cache", {.T = 3, .kernel = 3, .cache = 4}));
  cases.push_back(block_case("block_att_cache_flash", {.T = 3, .kernel = 3, .flash = true, .cache = 4}));
  cases.push_back(pre_encode_case("pre_encode", {}));
  cases.push_back(pre_encode_case("pre_encode_pointwise_products", {.pw_direct = true, .dw_direct = true}));
  cases.push_back(pre_encode_case("pre_encode_direct_causal", {.conv0_direct = true, .dw_direct = true, .causal = true}));
  run_cases(cases);
}

TEST(VocrinGraphBlocks, ConformerBlockTapsItsStagesUnderTheLayerScope) {
  const ConfSpec conf{.T = 4, .kernel = 3};
  // Used for its writer alone. The graph is built by hand below, since the case's own build
  // function passes no taps to the block.
  const Case c = block_case("tapped", conf);
  ModelWriter w(3);
  c.write(w);
  const std::string path = vocrin_kit::temp_file("conformer_tapped.gguf");
  ASSERT_TRUE(w.write(path));
  CpuModel m;
  ASSERT_TRUE(m.open(path));
  // Outlives the graph: the names are read after compute has returned, but the tensor pointers it
  // holds are compared only inside the build function.
  vocrin::graph::TapList taps;
  const std::vector<float> got = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph* gf) {
    auto cfg = config_of(conf, m);
    cfg.graph = gf;
    // The scope is put in front of each stage name, so "out" is recorded as "enc.block.2.out".
    ggml_tensor* out = vocrin::conformer::block(ctx, m.tensor("in.x"), m.tensor("in.pos"), weights_of(m), cfg,
                                                taps.tap().within("enc.block.2"));
    // The last stage is the block's output, under its scoped name (the graph's tensors live only here).
    EXPECT_EQ(taps.find("enc.block.2.out"), out);
    EXPECT_STREQ(ggml_get_name(out), "enc.block.2.out");
    return out;
  });
  ASSERT_EQ(got.size(), size_t(kD * conf.T));
  std::vector<std::string> names;
  for (const auto& [name, t] : taps.entries()) names.push_back(name);
  // Compares the order too: the taps must come in the order in which the block runs its stages.
  EXPECT_EQ(names, (std::vector<std::string>{"enc.block.2.after_ff1", "enc.block.2.after_attn", "enc.block.2.after_conv",
                                             "enc.block.2.after_ff2", "enc.block.2.out"}));
}

TEST(VocrinGraphBlocks, ConformerRefusals) {
  vocrin_test::LogCapture log;
  ModelWriter w;
  // Ten keys and the single query below need 1 + 10 - 1 = 10 positions, while the file is given
  // 11, one too many.
  ConfSpec s{.T = 10};
  write_attn(w, s, 11);
  write_conv(w, s);
  w.add("in.x", {kD, 10, 1});
  w.add("in.q", {kD, 1, 1});
  w.add("out_w_wide", {2560, kD});
  const std::string path = vocrin_kit::temp_file("refusals.gguf");
  ASSERT_TRUE(w.write(path));
  CpuModel m;
  ASSERT_TRUE(m.open(path));
  auto got = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
    return vocrin::conformer::rel_pos_mhsa(ctx, m.tensor("in.x"), m.tensor("in.pos"), weights_of(m),
                                           config_of(s, m), m.tensor("in.q"));
  });
  // The block refuses by returning null, and compute answers a null output with an empty result,
  // so nothing is run.
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(log.contains("conformer rel_pos_mhsa: rectangular pos_emb length 11 != T_q + T_kv - 1 = 10"));

  // A subsampling output width that the projection does not take.
  ggml_init_params p{ggml_tensor_overhead() * 256, nullptr, true};
  // A context without data: the widths are compared from the shapes alone, so these large weights
  // take no memory.
  ggml_context* ctx = ggml_init(p);
  vocrin::conformer::PreEncodeWeights pw;
  pw.conv0_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, 256);
  pw.conv2_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, 256);
  pw.conv3_w = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, 1, 256, 256);
  // Shares the tensors of the earlier stage, because the refusal needs matching shapes and not
  // values.
  pw.conv5_w = pw.conv2_w, pw.conv6_w = pw.conv3_w;
  pw.out_w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2560, 16);
  ggml_tensor* x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 32, 64, 1, 1);  // F = 64 -> F' = 8, 8 * 256 = 2048
  EXPECT_EQ(vocrin::conformer::pre_encode(ctx, pw, x, {}, nullptr, "canary", nullptr), nullptr);
  EXPECT_TRUE(log.contains("canary encoder: pre_encode_in mismatch: F'*C=2048 but out_w expects 2560"));
  ggml_free(ctx);
}

// ---- SAN-M --------------------------------------------------------------------------------

Case sanm_case(const std::string& name, int64_t d_in, int64_t B, bool first, bool masks, int32_t flash,
               int64_t T = 6) {
  // These match the cfg keys written below. The model width stays 8, while d_in may differ, which
  // is what the first layer is for.
  constexpr int64_t d = 8, H = 2, k = 5, d_ff = 16;
  return {name,
          [=](ModelWriter& w) {
            w.set_str("kit.block", "sanm.encoder_layer");
            w.set_i32("cfg.n_feat", d);
            w.set_i32("cfg.n_heads", H);
            w.set_i32("cfg.fsmn_kernel", k);
            w.set_i32("cfg.first", first ? 1 : 0);
            w.add("norm1_w", {d_in});
            w.add("norm1_b", {d_in});
            // One projection gives queries, keys and values side by side, 3 * 8 = 24 outputs.
            w.add("qkv_w", {d_in, 3 * d});
            w.add("qkv_b", {3 * d});
            w.add("out_w", {d, d});
            w.add("out_b", {d});
            w.add("fsmn_w", {k, d});
            w.add("norm2_w", {d});
            w.add("norm2_b", {d});
            w.add("ff_w1", {d, d_ff});
            w.add("ff_b1", {d_ff});
            w.add("ff_w2", {d_ff, d});
            w.add("ff_b2", {d});
            w.add("in.x", {d_in, T, B}, 1.0f);
            if (masks) {  // utterance 1 (or the only one) ends one frame early
              // The two masks have different conventions: the memory mask multiplies, with 1 for a
              // valid frame and 0 for a padded one, while the attention mask is added to the
              // scores, with 0 for visible and -1e30 for hidden.
              std::vector<float> fm(T * B, 1.0f), am(T * T * B, 0.0f);
              // Picks the last utterance. With B = 2 the first one stays whole, so a mask applied
              // to the wrong utterance shows up.
              const int64_t b = B - 1;
              fm[b * T + T - 1] = 0.0f;
              for (int64_t i = 0; i < T; ++i) am[(b * T + i) * T + T - 1] = -1e30f;
              w.add_values("fsmn_mask", {1, T, B}, fm);
              w.add_values("att_mask", {T, T, 1, B}, am);
            }
          },
          [=](ggml_context* ctx, ggml_cgraph*, const CpuModel& m) {
            vocrin::sanm::LayerWeights w;
            auto t = [&](const char* n) { return m.tensor(n); };
            w.norm1_w = t("norm1_w"), w.norm1_b = t("norm1_b"), w.qkv_w = t("qkv_w"), w.qkv_b = t("qkv_b");
            w.out_w = t("out_w"), w.out_b = t("out_b"), w.fsmn_w = t("fsmn_w"), w.norm2_w = t("norm2_w");
            w.norm2_b = t("norm2_b"), w.ff_w1 = t("ff_w1"), w.ff_b1 = t("ff_b1"), w.ff_w2 = t("ff_w2");
            w.ff_b2 = t("ff_b2");
            vocrin::sanm::Config c;
            c.n_heads = H, c.n_feat = d, c.fsmn_kernel = k, c.use_flash = flash;
            c.att_mask = t("att_mask"), c.fsmn_mask = t("fsmn_mask");
            // The first-layer form takes 12 inputs to a width of 8, so its input cannot be added
            // to its output element by element as it can in the later layers, where both are 8.
            return first ? vocrin::sanm::encoder_layer_first(ctx, m.tensor("in.x"), w, c)
                         : vocrin::sanm::encoder_layer(ctx, m.tensor("in.x"), w, c);
          }};
}

TEST(VocrinGraphBlocks, SanmMatchesTorch) {
  // The reference files carry no flash setting, so the flash cases must give the same result as
  // the plain formula. One case asks for flash and supplies masks as well, and the masks must
  // still take effect.
  run_cases({sanm_case("sanm_b1", 8, 1, false, false, 0), sanm_case("sanm_b2_masked", 8, 2, false, true, 0),
             sanm_case("sanm_b2_flash", 8, 2, false, false, 1), sanm_case("sanm_mask_beats_flash", 8, 1, false, true, 1),
             sanm_case("sanm_first", 12, 2, true, false, 0),
             // enough frames for our attention kernel in place of flash attention
             sanm_case("sanm_b1_flash_long", 8, 1, false, false, 1, 24)});
}

TEST(VocrinGraphBlocks, SinusoidalPositions) {
  std::vector<float> t;
  vocrin::sinusoidal_positions(t, 4, 1);
  ASSERT_EQ(t.size(), 4u);
  // Width 4 has two rates, 1 and 1e-4, with the sines first and the cosines after them. The
  // positions count from 1, so the first row is sin(1), sin(1e-4), cos(1), cos(1e-4).
  EXPECT_FLOAT_EQ(t[0], std::sin(1.0f));
  EXPECT_FLOAT_EQ(t[1], static_cast<float>(std::sin(1e-4)));
  EXPECT_FLOAT_EQ(t[2], std::cos(1.0f));
  EXPECT_FLOAT_EQ(t[3], static_cast<float>(std::cos(1e-4)));
  vocrin::sinusoidal_positions(t, 5, 3);  // odd width: the last column stays 0
  ASSERT_EQ(t.size(), 15u);
  // Index 5 + 1 is the second row, whose position is 2, at the slower of the two rates.
  EXPECT_FLOAT_EQ(t[5 + 1], static_cast<float>(std::sin(2 * 1e-4)));
  EXPECT_EQ(t[14], 0.0f);
  // Width 3 leaves room for a single rate and gives a table of zeros; no rows give an empty table.
  // Neither may fail or leave values from the call before, as the same vector is used again.
  for (auto [D, N] : {std::pair{3, 2}, std::pair{8, 0}}) {
    vocrin::sinusoidal_positions(t, D, N);
    EXPECT_EQ(t.size(), static_cast<size_t>(D * N));
    for (float v : t) EXPECT_EQ(v, 0.0f);
  }
}

TEST(VocrinGraphBlocks, EnvSwitches) {
  // The order of the steps matters: first the off switch alone, then both together, then neither,
  // which shows the default of each device. The variables are unset again because later tests in
  // this process build graphs that may read them.
  setenv("VOCRIN_CONV_NO_DIRECT_PW", "1", 1);
  EXPECT_FALSE(vocrin::use_direct_pointwise_conv("CPU"));
  setenv("VOCRIN_CONV_DIRECT_PW", "1", 1);
  EXPECT_TRUE(vocrin::use_direct_pointwise_conv("Vulkan0"));  // forcing wins
  unsetenv("VOCRIN_CONV_DIRECT_PW");
  unsetenv("VOCRIN_CONV_NO_DIRECT_PW");
  EXPECT_TRUE(vocrin::use_direct_pointwise_conv("CPU"));
  EXPECT_FALSE(vocrin::use_direct_pointwise_conv("Vulkan0"));
  setenv("VOCRIN_CONV_NO_DIRECT_DW", "1", 1);
  // The last argument is the default. Each call passes the opposite of the expected answer, so the
  // result can only come from the variables. In the second call both are set and the forcing one
  // wins.
  EXPECT_FALSE(vocrin::env_override("VOCRIN_CONV_DIRECT_DW", "VOCRIN_CONV_NO_DIRECT_DW", true));
  setenv("VOCRIN_CONV_DIRECT_DW", "yes", 1);
  EXPECT_TRUE(vocrin::env_override("VOCRIN_CONV_DIRECT_DW", "VOCRIN_CONV_NO_DIRECT_DW", false));
  unsetenv("VOCRIN_CONV_DIRECT_DW");
  unsetenv("VOCRIN_CONV_NO_DIRECT_DW");
}

// ---- Granite ------------------------------------------------------------------------------

Case granite_case(const std::string& name, int64_t T, bool dist) {
  // Three blocks of 4 frames hold 12, so T = 10 leaves 2 frames of padding and T = 12 leaves none.
  // Distances reach from -3 to 3, which makes a table of 7 rows.
  constexpr int64_t d = 8, H = 2, hd = 4, c = 4, nb = 3, B = 2, max_pos = 3, n_dist = 2 * max_pos + 1;
  return {name,
          [=](ModelWriter& w) {
            w.set_str("kit.block", "granite.shaw_block_attn");
            w.set_i32("cfg.n_heads", H);
            w.set_i32("cfg.head_dim", hd);
            w.set_i32("cfg.block", c);
            w.set_i32("cfg.n_blocks", nb);
            w.set_f32("cfg.eps", 1e-5f);
            w.add("norm_w", {d});
            w.add("norm_b", {d});
            w.add("wq", {d, H * hd});
            // Keys and values share one weight, 2 * 2 * 4 = 16 outputs.
            w.add("wkv", {d, 2 * H * hd});
            w.add("rel_pos_emb", {hd, n_dist});
            w.add("out_w", {H * hd, d});
            w.add("out_b", {d});
            w.add("in.x", {d, T, B}, 1.0f);
            // Written only when the frames do not fill the blocks. With T = 12 the tensor is
            // absent and the block gets null, which is allowed because nothing has to be padded.
            if (nb * c > T) w.add_values("in.zero_pad", {d, nb * c - T, B}, std::vector<float>(d * (nb * c - T) * B));
            std::vector<int32_t> pairs;  // [key, query]: clamp(q - k) + max_pos
            // Query 0 and key 3 give -3 + 3 = row 0; query 3 and key 0 give 3 + 3 = row 6. With
            // blocks of 4 the clamp is reached but cuts nothing off.
            for (int64_t q = 0; q < c; ++q)
              for (int64_t k = 0; k < c; ++k)
                pairs.push_back(static_cast<int32_t>(std::clamp<int64_t>(q - k, -max_pos, max_pos) + max_pos));
            w.add_i32("in.pairs", {c * c}, pairs);
            if (dist) {
              std::vector<int32_t> idx;
              // Gives the rows 0, 3, 6, 2, 5, 1, 4: each row once but out of order, so a lookup
              // that ignored the list and read the rows in sequence would not match.
              for (int64_t i = 0; i < 2 * c - 1; ++i) idx.push_back(static_cast<int32_t>((i * 3) % n_dist));
              w.add_i32("in.dist", {2 * c - 1}, idx);
            }
            std::vector<float> mask(c * c * nb * B, 0.0f);  // hide padded keys
            // For T = 10 the third block covers frames 8 to 11, so its keys 2 and 3 are hidden
            // from all four queries, in both utterances.
            for (int64_t b = 0; b < B; ++b)
              for (int64_t blk = 0; blk < nb; ++blk)
                for (int64_t q = 0; q < c; ++q)
                  for (int64_t k = 0; k < c; ++k)
                    if (blk * c + k >= T) mask[(((b * nb + blk) * c + q) * c) + k] = -1e30f;
            w.add_values("in.mask", {c, c, 1, nb * B}, mask);
          },
          [=](ggml_context* ctx, ggml_cgraph*, const CpuModel& m) {
            vocrin::granite_conformer::AttnWeights w;
            w.norm_w = m.tensor("norm_w"), w.norm_b = m.tensor("norm_b"), w.wq = m.tensor("wq");
            w.wkv = m.tensor("wkv"), w.rel_pos_emb = m.tensor("rel_pos_emb"), w.out_w = m.tensor("out_w");
            w.out_b = m.tensor("out_b");
            // The padding, pairs and distance rows are looked up by name and may be null; a case
            // that wrote no in.dist works from the pairs.
            return vocrin::granite_conformer::shaw_block_attn(ctx, m.tensor("in.x"), m.tensor("in.zero_pad"),
                                                              m.tensor("in.pairs"), m.tensor("in.mask"), w, H, hd,
                                                              1e-5f, c, nb, T, m.tensor("in.dist"));
          }};
}

TEST(VocrinGraphBlocks, GraniteMatchesTorch) {
  Case shift{"rel_shift",
             [](ModelWriter& w) {
               w.set_str("kit.block", "graph.rel_shift");
               w.add("in.x", {5, 3, 2, 1}, 1.0f);
             },
             [](ggml_context* ctx, ggml_cgraph*, const CpuModel& m) {
               return vocrin::graph::rel_shift(ctx, m.tensor("in.x"));
             }};
  run_cases({shift, granite_case("granite_padded", 10, false), granite_case("granite_full", 12, false),
             granite_case("granite_dist", 10, true)});
}

TEST(VocrinGraphBlocks, GraniteEdges) {
  // rows (a0, a1, a2), (b0, b1, b2) shift to (a1, a2, 0), (b0, b1, b2)
  ModelWriter w;
  // Two rows of three, small enough to check the shift by hand and without the reference.
  w.add_values("s", {3, 2, 1, 1}, {1, 2, 3, 4, 5, 6});
  const std::string path = vocrin_kit::temp_file("shift.gguf");
  ASSERT_TRUE(w.write(path));
  CpuModel m;
  ASSERT_TRUE(m.open(path));
  EXPECT_EQ(vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
              return vocrin::graph::rel_shift(ctx, m.tensor("s"));
            }),
            (std::vector<float>{2, 3, 0, 4, 5, 6}));

  vocrin_test::LogCapture log;
  ggml_init_params p{ggml_tensor_overhead() * 64, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  vocrin::granite_conformer::AttnWeights aw;
  // The only weight that is set. Four blocks of 64 need 256 frames and there are 200, so the
  // missing padding has to be noticed before the other weights are used.
  aw.norm_w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
  ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 200, 1);
  EXPECT_EQ(vocrin::granite_conformer::shaw_block_attn(ctx, x, nullptr, nullptr, nullptr, aw, 2, 4, 1e-5f, 64, 4, 200),
            nullptr);
  EXPECT_TRUE(log.contains("granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc"));
  ggml_free(ctx);
}

TEST(VocrinGraphBlocks, GraniteHostTables) {
  namespace gc = vocrin::granite_conformer;
  // Blocks of 3 frames, table centre 5: distances 2 .. -2 read rows 7 .. 3.
  EXPECT_EQ(gc::position_rows(3, 5), (std::vector<int32_t>{7, 6, 5, 4, 3}));
  // A block of one frame has a single distance, 0, which reads the centre row.
  EXPECT_EQ(gc::position_rows(1, 0), (std::vector<int32_t>{0}));
  // 5 frames in 2 blocks of 3; utterance 1 holds 2 frames.
  const std::vector<float> m = gc::block_pad_mask(3, 5, 2, {5, 2}, 2);
  // Two utterances of two blocks, each with 3 queries by 3 keys: 2 * 2 * 9 = 36.
  ASSERT_EQ(m.size(), 36u);
  // Lists the hidden keys of one block as seen by its middle query; utterance and block together
  // number the block, b * 2 + blk. The threshold lies just above -1e30, so rounding in the stored
  // value does not matter.
  auto masked_keys = [&](int b, int blk) {
    std::vector<int> keys;
    for (int k = 0; k < 3; ++k)
      if (m[size_t(((b * 2 + blk) * 3 + 1) * 3 + k)] < -1e29f) keys.push_back(k);
    return keys;
  };
  EXPECT_EQ(masked_keys(0, 0), std::vector<int>{});
  // Frames 3 and 4 fill keys 0 and 1 of the second block, and key 2 has no frame behind it.
  EXPECT_EQ(masked_keys(0, 1), std::vector<int>{2});
  EXPECT_EQ(masked_keys(1, 0), std::vector<int>{2});
  // Utterance 1 ends inside the first block, so its second block is hidden entirely.
  EXPECT_EQ(masked_keys(1, 1), (std::vector<int>{0, 1, 2}));
  // An empty list of lengths means that all frames count.
  EXPECT_EQ(gc::block_pad_mask(2, 2, 1, {}, 1), std::vector<float>(4, 0.0f));
  // The length 7 is more than the 3 frames there are and is treated as 3.
  EXPECT_EQ(gc::frame_mask(3, {3, 1, 7}, 3), (std::vector<float>{1, 1, 1, 1, 0, 0, 1, 1, 1}));
  // Frame pairs of [2, 5, 1]: the fifth frame is left out.
  ModelWriter w;
  w.add_values("x", {2, 5, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  const std::string path = vocrin_kit::temp_file("pair_pool.gguf");
  ASSERT_TRUE(w.write(path));
  CpuModel cm;
  ASSERT_TRUE(cm.open(path));
  // Means over pairs of frames: (1, 2) with (3, 4) gives (2, 3), and (5, 6) with (7, 8) gives (6,
  // 7).
  EXPECT_EQ(vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) { return gc::pair_pool(ctx, cm.tensor("x")); }),
            (std::vector<float>{2, 3, 6, 7}));
}

// ---- transformer blocks: RMS norm, gated feed-forward, rotary, grouped-query attention -----

TEST(VocrinGraphBlocks, RmsNormMatchesTorch) {
  // Builds a case with or without a weight. Without one the lookup gives null and the block
  // normalises without scaling.
  auto rms_case = [](const std::string& name, bool weight, float eps) {
    return Case{name,
                [=](ModelWriter& w) {
                  w.set_str("kit.block", "graph.rms_norm");
                  w.set_f32("cfg.eps", eps);
                  if (weight) w.add("w", {12});
                  w.add("in.x", {12, 5, 2}, 1.0f);
                },
                [=](ggml_context* ctx, ggml_cgraph*, const CpuModel& m) {
                  return vocrin::graph::rms_norm(ctx, m.tensor("in.x"), m.tensor("w"), eps);
                }};
  };
  // A large epsilon shows that it is added inside the root.
  run_cases({rms_case("rms_weighted", true, 1e-6f), rms_case("rms_plain_large_eps", false, 0.5f)});
}

// The defaults describe a feed-forward of width 8 with 12 hidden units. The project member swaps
// the linear product the block uses; the reference does not hear of it, so both products are held
// to the same values.
struct GluSpec {
  vocrin::graph::Glu act = vocrin::graph::Glu::swiglu;
  int layout = 0;  // 0 separate gate and up, 1 fused [gate | up], 2 fused [up | gate]
  bool biases = true;
  int64_t in = 8, F = 12, out = 8, T = 5;
  vocrin::graph::LinearFn project = vocrin::graph::linear;
};

Case glu_case(const std::string& name, GluSpec g) {
  return {name,
          [g](ModelWriter& w) {
            w.set_str("kit.block", "graph.gated_ff");
            // The codes 0 and 1 are what the reference side reads from the file, so they are part
            // of the format and do not follow the enum's own numbering.
            w.set_i32("cfg.glu", g.act == vocrin::graph::Glu::swiglu ? 0 : 1);
            w.set_i32("cfg.layout", g.layout);
            // The weights shrink with the square root of the input width, which keeps the size of
            // the outputs about the same for the narrow and the wide cases.
            auto lin = [&](const std::string& n, int64_t in, int64_t out) {
              w.add(n + "_w", {in, out}, 1.5f / std::sqrt(float(in)));
              if (g.biases) w.add(n + "_b", {out}, 0.5f);
            };
            if (g.layout == 0) {
              lin("gate", g.in, g.F);
              lin("up", g.in, g.F);
            } else {
              // The fused weight holds both halves, so it has 2 * F outputs, while the down weight
              // still takes F because the gate multiplies the halves into one.
              lin("gate_up", g.in, 2 * g.F);
            }
            lin("down", g.F, g.out);
            w.add("in.x", {g.in, g.T}, 1.0f);
          },
          [g](ggml_context* ctx, ggml_cgraph*, const CpuModel& m) {
            vocrin::graph::GatedFeedForwardWeights w;
            auto t = [&](const char* n) { return m.tensor(n); };
            w.gate_w = t("gate_w"), w.gate_b = t("gate_b"), w.up_w = t("up_w"), w.up_b = t("up_b");
            w.gate_up_w = t("gate_up_w"), w.gate_up_b = t("gate_up_b");
            // Tells the block which half of the fused weight is the gate. For separate weights the
            // fused tensors are null and the setting has nothing to act on.
            w.halves = g.layout == 2 ? vocrin::graph::GluHalves::value_first : vocrin::graph::GluHalves::gate_first;
            w.down_w = t("down_w"), w.down_b = t("down_b");
            return vocrin::graph::gated_feed_forward(ctx, m.tensor("in.x"), w, g.act, g.project);
          }};
}

TEST(VocrinGraphBlocks, GatedFeedForwardMatchesTorch) {
  using vocrin::graph::Glu;
  run_cases({glu_case("swiglu_separate", {.act = Glu::swiglu, .layout = 0}),
             glu_case("geglu_separate_no_bias", {.act = Glu::geglu, .layout = 0, .biases = false}),
             glu_case("swiglu_gate_first", {.act = Glu::swiglu, .layout = 1}),
             glu_case("swiglu_value_first", {.act = Glu::swiglu, .layout = 2}),
             glu_case("geglu_gate_first", {.act = Glu::geglu, .layout = 1}),
             glu_case("geglu_value_first", {.act = Glu::geglu, .layout = 2, .biases = false}),
             // Our CPU linear's output feeds the gate unit (wide enough for its kernel).
             glu_case("swiglu_value_first_fused_linear",
                      {.layout = 2, .in = 32, .F = 32, .out = 32, .T = 40, .project = vocrin::graph::fused_linear})});
}

// Out of order and with gaps, so a rotation by row number in place of the given position would not
// match. There are six, one for each of the T frames in rope_case.
constexpr int32_t kPositions[] = {3, 0, 7, 1, 12, 40};

// The head width is 12, so an n_rot of 8 or 6 rotates a part of it and the remaining channels must
// come through unchanged.
Case rope_case(const std::string& name, int n_rot, vocrin::graph::RopeStyle style, float theta) {
  constexpr int64_t hd = 12, H = 2, T = 6;
  return {name,
          [=](ModelWriter& w) {
            w.set_str("kit.block", "graph.rope");
            w.set_i32("cfg.n_rot", n_rot);
            w.set_i32("cfg.half", style == vocrin::graph::RopeStyle::half_split ? 1 : 0);
            w.set_f32("cfg.theta", theta);
            w.add("in.x", {hd, H, T}, 1.0f);
            w.add_i32("in.pos", {T}, {std::begin(kPositions), std::end(kPositions)});
          },
          [=](ggml_context* ctx, ggml_cgraph*, const CpuModel& m) {
            const vocrin::graph::Rope r{m.tensor("in.pos"), n_rot, style, theta, 0};
            ggml_tensor* y = vocrin::graph::rope(ctx, m.tensor("in.x"), r);
            // When there is nothing to rotate, rope may hand back its input, which is a tensor of
            // the file and no graph operation. Scaling by 1 gives compute a node to run without
            // changing the values.
            return y == m.tensor("in.x") ? ggml_scale(ctx, y, 1.0f) : y;
          }};
}

TEST(VocrinGraphBlocks, RotaryMatchesTorch) {
  using vocrin::graph::RopeStyle;
  run_cases({rope_case("rope_interleaved", 12, RopeStyle::interleaved, 10000.0f),
             rope_case("rope_half", 12, RopeStyle::half_split, 10000.0f),
             rope_case("rope_interleaved_partial", 8, RopeStyle::interleaved, 10000.0f),
             rope_case("rope_half_partial_theta", 6, RopeStyle::half_split, 500.0f),
             rope_case("rope_none", 1, RopeStyle::half_split, 10000.0f)});
}

// Attention with 4 query heads over 2 key/value heads of width 8 on a model width of 24.
constexpr int64_t kE = 24, kQH = 4, kKvH = 2, kHd = 8, kG = kKvH * kHd;

// The fields combine freely, but each case has to keep n_past + Tq within the cache's rows and
// n_read at least that large, or the new rows would not be read back.
struct AttnSpec {
  int64_t Tq = 6, Tk = 0;       // Tk > 0: cross-attention over a source of Tk frames
  bool mask = false;            // causal (over the past rows too)
  bool flash = false;
  vocrin::graph::HeadNorm norm = vocrin::graph::HeadNorm::none;
  int n_rot = 0;                // > 0: rotary at positions n_past .. (self-attention)
  vocrin::graph::RopeStyle style = vocrin::graph::RopeStyle::half_split;
  int64_t head_pad = 0;
  // Cached forms: 0 plain, 1 self written from row n_past, 2 self written at I64 rows, 3 cross
  // filled then read.
  int cached = 0;
  // With n_past = 3 and Tq = 4 the default reads 7 rows; an explicit n_read may be larger and then
  // takes in rows that hold noise.
  int64_t n_past = 0, n_read = 0;  // n_read 0: n_past + Tq
  ggml_type cache_type = GGML_TYPE_F32;
};

// A cache of two layers of 12 rows; the block works on layer 1, whose first n_past rows hold
// earlier keys and values (in.past_k, in.past_v) and whose other rows hold noise.
constexpr int64_t kCacheRows = 12;

// Fills the whole cache with noise and then lays the past rows over the start of layer 1. A layer
// is 16 * 12 = 192 values, so layer 1 begins at value 192 of 384, and three past rows cover the
// next 48. Reading the wrong layer or an unmasked spare row therefore changes the result.
void write_cache(ModelWriter& w, const std::string& name, const std::vector<float>& past, ggml_type type) {
  std::vector<float> cache = w.random(size_t(kG * kCacheRows * 2), 3.0f);
  std::copy(past.begin(), past.end(), cache.begin() + kG * kCacheRows);
  w.add_values(name, {kG * kCacheRows * 2}, cache, type);
}

Case attn_case(const std::string& name, AttnSpec a) {
  // A cross cache is read over its whole source. Self-attention reads the given number of rows or,
  // by default, the past and the new ones.
  const int64_t n_read = a.cached == 3 ? a.Tk : a.n_read > 0 ? a.n_read : a.n_past + a.Tq;
  // Shared by the two lambdas: the build function creates the row tensor and stores its pointer
  // here, and the setup step fills it once the graph has memory. A plain local would be gone by
  // then.
  auto rows = std::make_shared<ggml_tensor*>(nullptr);
  Case c{name,
         [=](ModelWriter& w) {
           w.set_str("kit.block", "graph.attention");
           w.set_i32("cfg.n_heads", kQH);
           w.set_i32("cfg.n_kv_heads", kKvH);
           w.set_i32("cfg.qk_norm", int32_t(a.norm));
           w.set_f32("cfg.eps", 1e-5f);
           w.set_i32("cfg.n_rot", a.n_rot);
           w.set_i32("cfg.half", a.style == vocrin::graph::RopeStyle::half_split ? 1 : 0);
           w.set_f32("cfg.theta", 100.0f);
           const int64_t Q = kQH * kHd;
           w.add("q_w", {kE, Q}, 0.4f);
           w.add("q_b", {Q}, 0.2f);
           w.add("k_w", {kE, kG}, 0.4f);
           w.add("v_w", {kE, kG}, 0.4f);
           w.add("v_b", {kG}, 0.2f);
           w.add("out_w", {Q, kE}, 0.3f);
           w.add("out_b", {kE}, 0.2f);
           if (a.norm != vocrin::graph::HeadNorm::none) {
             // Norm weights are random values moved to lie around 1, so they scale the heads
             // mildly and do not flip or cancel them.
             for (const char* n : {"q_norm_w", "k_norm_w"}) {
               std::vector<float> v = w.random(kHd, 0.3f);
               for (float& x : v) x += 1.0f;
               w.add_values(n, {kHd}, v);
             }
             // The layer norm has a bias and the RMS norm has none; its lookup gives null.
             if (a.norm == vocrin::graph::HeadNorm::layer) {
               w.add("q_norm_b", {kHd}, 0.2f);
               w.add("k_norm_b", {kHd}, 0.2f);
             }
           }
           w.add("in.x", {kE, a.Tq}, 1.0f);
           if (a.Tk > 0) w.add("in.src", {kE, a.Tk}, 1.0f);
           if (a.n_rot > 0) {
             std::vector<int32_t> pos;
             // Positions go on from the past: with three earlier rows and four new ones they are 3
             // to 6.
             for (int64_t i = 0; i < a.Tq; ++i) pos.push_back(int32_t(a.n_past + i));
             w.add_i32("in.pos", {a.Tq}, pos);
           }
           if (a.mask) {
             std::vector<float> m(size_t(n_read * a.Tq));
             // Column j is a cache row, and query i sits at row n_past + i. One query at row 3
             // over eight rows sees columns 0 to 3 and has -infinity in 4 to 7, where the noise
             // is.
             for (int64_t i = 0; i < a.Tq; ++i)
               for (int64_t j = 0; j < n_read; ++j) m[size_t(i * n_read + j)] = j <= a.n_past + i ? 0.0f : -INFINITY;
             w.add_values("in.mask", {n_read, a.Tq}, m);
           }
           if (a.cached == 1 || a.cached == 2) {
             // The same past values go into the file twice: as plain tensors for the reference and
             // inside the cache for our side. Both vectors must be drawn before write_cache, which
             // takes them as its input.
             const std::vector<float> pk = w.random(size_t(kG * a.n_past), 1.0f), pv = w.random(size_t(kG * a.n_past), 1.0f);
             if (a.n_past > 0) {
               w.add_values("in.past_k", {kG, a.n_past}, pk);
               w.add_values("in.past_v", {kG, a.n_past}, pv);
             }
             write_cache(w, "cache_k", pk, a.cache_type);
             write_cache(w, "cache_v", pv, a.cache_type);
           }
           if (a.cached == 3) {
             // No past is given, so the cache starts as noise throughout. The result can match
             // only if the fill has written the keys and values before they are read.
             write_cache(w, "cache_k", {}, a.cache_type);
             write_cache(w, "cache_v", {}, a.cache_type);
           }
         },
         [=](ggml_context* ctx, ggml_cgraph* gf, const CpuModel& m) {
           namespace g = vocrin::graph;
           auto t = [&](const char* n) { return m.tensor(n); };
           // The null is the key bias: the writer makes none for k_w, while the other three
           // projections have one.
           const g::AttentionWeights w{t("q_w"),    t("q_b"),      t("k_w"),      nullptr,       t("v_w"), t("v_b"),
                                       t("out_w"),  t("out_b"),    t("q_norm_w"), t("q_norm_b"), t("k_norm_w"),
                                       t("k_norm_b")};
           g::AttentionOptions opt;
           opt.n_heads = kQH;
           opt.n_kv_heads = kKvH;
           opt.flash = a.flash;
           opt.qk_norm = a.norm;
           opt.qk_norm_eps = 1e-5f;
           opt.head_pad = a.head_pad;
           if (a.n_rot > 0) opt.rope = {t("in.pos"), a.n_rot, a.style, 100.0f, 0};
           // The mask is stored as F32 and converted in the graph. It uses true infinities, which
           // stay infinite in half precision.
           ggml_tensor* mask = t("in.mask") != nullptr ? ggml_cast(ctx, t("in.mask"), GGML_TYPE_F16) : nullptr;
           const g::KvLayer kv{t("cache_k"), t("cache_v"), kCacheRows, 1};
           switch (a.cached) {
             case 1: return g::cached_self_attention(ctx, t("in.x"), w, kv, {gf, a.n_past, nullptr}, n_read, mask, opt);
             case 2: {
               *rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, a.Tq);
               // Marked as an input so that the allocator gives it memory of its own that setup
               // can fill before the graph runs.
               ggml_set_input(*rows);
               return g::cached_self_attention(ctx, t("in.x"), w, kv, {nullptr, 0, *rows}, n_read, mask, opt);
             }
             case 3: {
               // Laid out with Tk rows to a layer and not kCacheRows. For Tk = 7 layer 1 covers
               // the values 112 to 223, well inside the 384 that were written.
               const g::KvLayer cross{t("cache_k"), t("cache_v"), a.Tk, 1};
               // The fill is placed before the attention is built, and it gets the graph because
               // the attention's output alone does not lead back to these writes.
               g::fill_cross_cache(ctx, gf, t("in.src"), w, cross, opt);
               return g::cached_cross_attention(ctx, t("in.x"), w, cross, a.Tk, mask, opt);
             }
             default:
               return a.Tk > 0 ? g::cross_attention(ctx, t("in.x"), t("in.src"), w, mask, opt)
                               : g::self_attention(ctx, t("in.x"), w, mask, opt);
           }
         },
         a.cache_type == GGML_TYPE_F16 ? vocrin_kit::kF16Tolerance : vocrin_kit::kF32Tolerance};
  // The other forms create no row tensor, so their pointer stays null and they must not get this
  // step.
  if (a.cached == 2)
    c.setup = [rows, a] {
      // One row number for each new token, counted from n_past; two tokens after three past rows
      // go to rows 3 and 4. They are 64-bit to match the tensor's type.
      std::vector<int64_t> r;
      for (int64_t i = 0; i < a.Tq; ++i) r.push_back(a.n_past + i);
      ggml_backend_tensor_set(*rows, r.data(), 0, r.size() * sizeof(int64_t));
    };
  return c;
}

TEST(VocrinGraphBlocks, GroupedQueryAttentionMatchesTorch) {
  using vocrin::graph::HeadNorm;
  using vocrin::graph::RopeStyle;
  std::vector<Case> cases;
  for (bool flash : {false, true}) {
    // The suffix keeps the names, and with them the temporary files, of the two rounds apart.
    const std::string f = flash ? "_flash" : "";
    cases.push_back(attn_case("gqa_self" + f, {.flash = flash}));
    cases.push_back(attn_case("gqa_self_causal" + f, {.mask = true, .flash = flash}));
    cases.push_back(attn_case("gqa_self_rms_norm_rope" + f,
                              {.mask = true, .flash = flash, .norm = HeadNorm::rms, .n_rot = 6}));
    cases.push_back(attn_case("gqa_self_layer_norm_rope_interleaved" + f,
                              {.flash = flash, .norm = HeadNorm::layer, .n_rot = 8, .style = RopeStyle::interleaved}));
    cases.push_back(attn_case("gqa_cross_rms_norm" + f, {.Tq = 3, .Tk = 9, .flash = flash, .norm = HeadNorm::rms}));
    // The cached forms on layer 1 of a cache whose first three rows hold earlier keys and values.
    cases.push_back(attn_case("gqa_cached_from_row" + f, {.Tq = 4, .mask = true, .flash = flash,
                                                          .norm = HeadNorm::rms, .n_rot = 8, .cached = 1, .n_past = 3}));
    // One token at row 3, reading eight rows: the four beyond it are noise behind the mask.
    cases.push_back(attn_case("gqa_cached_at_rows" + f, {.Tq = 1, .mask = true, .flash = flash, .n_rot = 8,
                                                         .cached = 2, .n_past = 3, .n_read = 8}));
    // Two tokens at rows 3 and 4 with six rows read, so row 5 is noise behind the mask. The cache
    // in half precision rounds the keys and values, hence the wider tolerance chosen in attn_case.
    cases.push_back(attn_case("gqa_cached_at_rows_f16" + f,
                              {.Tq = 2, .mask = true, .flash = flash, .norm = HeadNorm::rms, .n_rot = 6,
                               .cached = 2, .n_past = 3, .n_read = 6, .cache_type = GGML_TYPE_F16}));
    cases.push_back(attn_case("gqa_cached_cross" + f,
                              {.Tq = 2, .Tk = 7, .flash = flash, .norm = HeadNorm::layer, .cached = 3}));
  }
  run_cases(cases);
}

// True when a tensor named `name` feeds t.
bool feeds(const ggml_tensor* t, const char* name) {
  // Walks the sources depth first and tests t itself as well. Visited tensors are not remembered,
  // so shared parts are walked again, which is fine for graphs as small as these.
  if (t == nullptr) return false;
  if (std::string(ggml_get_name(t)) == name) return true;
  for (const ggml_tensor* s : t->src)
    if (feeds(s, name)) return true;
  return false;
}

// Self-attention of model weights wide enough for our fused q/k/v product: rotated views of it.
Case fused_qkv_case(const std::string& name, bool flash) {
  // Width 32 and 40 frames, where the other attention cases have 24 and 6 or fewer: a test of the
  // fused product has to be large enough to reach it.
  constexpr int64_t E = 32, H = 2, T = 40;
  Case c{name,
         [=](ModelWriter& w) {
           w.set_str("kit.block", "graph.attention");
           w.set_i32("cfg.n_heads", H);
           w.set_i32("cfg.n_kv_heads", H);
           w.set_i32("cfg.n_rot", 12);
           w.set_i32("cfg.half", 0);
           w.set_f32("cfg.theta", 100.0f);
           for (const char* n : {"q_w", "k_w", "v_w", "out_w"}) w.add(n, {E, E}, 0.3f);
           w.add("q_b", {E}, 0.2f);
           w.add("v_b", {E}, 0.2f);
           w.add("in.x", {E, T}, 1.0f);
           std::vector<int32_t> pos;
           for (int64_t i = 0; i < T; ++i) pos.push_back(int32_t(i));
           w.add_i32("in.pos", {T}, pos);
         },
         [=](ggml_context* ctx, ggml_cgraph*, const CpuModel& m) {
           auto t = [&](const char* n) { return m.tensor(n); };
           const vocrin::graph::AttentionWeights w{t("q_w"), t("q_b"), t("k_w"), nullptr, t("v_w"), t("v_b"), t("out_w")};
           vocrin::graph::AttentionOptions opt;
           opt.n_heads = H;
           opt.flash = flash;
           opt.project = vocrin::graph::fused_linear;
           opt.rope = {t("in.pos"), 12, vocrin::graph::RopeStyle::interleaved, 100.0f, 0};
           ggml_tensor* y = vocrin::graph::self_attention(ctx, t("in.x"), w, nullptr, opt);
           // Looks for the fused product by its tensor name, because the values alone would also
           // match if the three products were computed one by one.
           EXPECT_TRUE(feeds(y, "ext.linear3")) << "one fused product of q, k and v";
           return y;
         }};
  // Without this mark the tensors would not count as model weights, and the check for the fused
  // product in the build function depends on that.
  c.weights = true;
  return c;
}

TEST(VocrinGraphBlocks, FusedProjectionsRotateTheirViews) {
  run_cases({fused_qkv_case("fused_qkv_rope", false), fused_qkv_case("fused_qkv_rope_flash", true)});
}

TEST(VocrinGraphBlocks, PaddedHeadsEqualUnpaddedAttention) {
  using vocrin::graph::HeadNorm;
  // Width 8 padded to 12 (and to 16 through the cache): the reference attends on the true width.
  std::vector<Case> cases;
  // The padding is not written to the file, so the reference cannot know of it. Equal results mean
  // that the extra channels add nothing to the scores and are removed before the output
  // projection.
  for (bool flash : {false, true}) {
    const std::string f = flash ? "_flash" : "";
    cases.push_back(attn_case("pad_self" + f, {.mask = true, .flash = flash, .n_rot = 8, .head_pad = 12}));
    cases.push_back(attn_case("pad_cross" + f, {.Tq = 3, .Tk = 9, .flash = flash, .head_pad = 12}));
    cases.push_back(attn_case("pad_cached_f16" + f, {.Tq = 1, .mask = true, .flash = flash, .norm = HeadNorm::rms,
                                                     .n_rot = 8, .head_pad = 16, .cached = 2, .n_past = 3,
                                                     .n_read = 6, .cache_type = GGML_TYPE_F16}));
  }
  run_cases(cases);
}

// A key mask of one row for every query (the batched encoders' padding), without flash: each
// item's queries see only its first `len` keys, grouped key heads included.
TEST(VocrinGraphBlocks, OneRowKeyMaskHidesThePaddedKeys) {
  // Computed against a plain loop in double precision and not against torch. Four query heads
  // share two key heads, and the two items of the batch differ in length, so mixing up heads or
  // items shows.
  constexpr int64_t hd = 8, H = 4, Hkv = 2, Tq = 5, Tk = 7, B = 2;
  const int64_t len[B] = {7, 4};
  uint32_t seed = 11;
  // A small generator with a fixed start, the same on each run. Unsigned overflow wraps by
  // definition; the upper 24 bits divided by 2^24 and less a half lie in [-0.5, 0.5), which the
  // loop below doubles.
  auto rnd = [&] { return float((seed = seed * 1664525u + 1013904223u) >> 8) / float(1 << 24) - 0.5f; };
  std::vector<float> q(size_t(hd * Tq * H * B)), k(size_t(hd * Tk * Hkv * B)), v(k.size()), mask(size_t(Tk * B));
  for (auto* x : {&q, &k, &v})
    for (float& f : *x) f = 2.0f * rnd();
  // Item 0 sees all 7 keys, while item 1 has length 4 and gets -infinity at keys 4 to 6.
  for (int64_t b = 0; b < B; ++b)
    for (int64_t j = 0; j < Tk; ++j) mask[size_t(b * Tk + j)] = j < len[b] ? 0.0f : -INFINITY;
  const float scale = 0.3f;
  std::vector<float> want;  // [hd * H, Tq * B]
  for (int64_t b = 0; b < B; ++b)
    for (int64_t i = 0; i < Tq; ++i)
      for (int64_t h = 0; h < H; ++h) {
        // Query heads 0 and 1 use key head 0, and heads 2 and 3 use key head 1.
        const int64_t g = h / (H / Hkv);
        // Reads a value by item, head, row and channel from a flat array laid out like the ggml
        // tensor, channel fastest. n is the number of heads, which is 4 for the queries and 2 for
        // keys and values.
        auto at = [&](const std::vector<float>& t, int64_t T, int64_t n, int64_t j, int64_t head, int64_t d) {
          return double(t[size_t(((b * n + head) * T + j) * hd + d)]);
        };
        std::vector<double> p(size_t(len[b]));
        double top = -1e300, sum = 0.0;
        // Runs over the visible keys alone, which equals a softmax in which the hidden ones have a
        // weight of zero.
        for (int64_t j = 0; j < len[b]; ++j) {
          double s = 0.0;
          for (int64_t d = 0; d < hd; ++d) s += at(q, Tq, H, i, h, d) * at(k, Tk, Hkv, j, g, d);
          p[size_t(j)] = s * scale;
          top = std::max(top, p[size_t(j)]);
        }
        // Subtracting the largest score makes the biggest exponential 1, so none can overflow. The
        // inner assignment stores the exponential and adds it to the sum in one step.
        for (double& x : p) sum += (x = std::exp(x - top));
        for (int64_t d = 0; d < hd; ++d) {
          double o = 0.0;
          for (int64_t j = 0; j < len[b]; ++j) o += p[size_t(j)] / sum * at(v, Tk, Hkv, j, g, d);
          // Pushed by item, query, head and channel, which is the order of the block's output, so
          // the two arrays compare position by position.
          want.push_back(float(o));
        }
      }
  // Declared outside both lambdas: the first creates the tensors and the second fills them after
  // they have been allocated.
  ggml_tensor *tq = nullptr, *tk = nullptr, *tv = nullptr, *tm = nullptr;
  const auto got = vocrin_kit::compute(
      [&](ggml_context* ctx, ggml_cgraph*) {
        tq = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hd, Tq, H, B);
        tk = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hd, Tk, Hkv, B);
        tv = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hd, Tk, Hkv, B);
        // One row for each item; the dimensions of size 1 are stretched over all queries and
        // heads.
        tm = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Tk, 1, 1, B);
        for (ggml_tensor* t : {tq, tk, tv, tm}) ggml_set_input(t);
        vocrin::graph::AttentionOptions o;
        o.n_heads = H;
        o.n_kv_heads = Hkv;
        o.scale = scale;
        return vocrin::graph::attend(ctx, tq, tk, tv, tm, o);
      },
      [&] {
        ggml_backend_tensor_set(tq, q.data(), 0, q.size() * 4);
        ggml_backend_tensor_set(tk, k.data(), 0, k.size() * 4);
        ggml_backend_tensor_set(tv, v.data(), 0, v.size() * 4);
        ggml_backend_tensor_set(tm, mask.data(), 0, mask.size() * 4);
      });
  EXPECT_TRUE(vocrin_kit::all_close(got, want, vocrin_kit::kF32Tolerance));
}

// The fold of each batch norm into a scale and shift, and the F32 copies, in one buffer of the
// backend; nothing to make makes nothing.
TEST(VocrinGraphBlocks, BatchNormsFoldIntoOneBufferWithTheF32Copies) {
  constexpr int64_t C = 6;
  struct Block {
    // These four come from the file; the scale and shift below stay null until the fold creates
    // them.
    ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
    ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;
  };
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ASSERT_NE(cpu, nullptr);
  ggml_init_params ip{16 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* file = ggml_init(ip);
  std::vector<Block> blocks(2);
  for (Block& b : blocks)
    for (ggml_tensor** t : {&b.bn_w, &b.bn_b, &b.bn_mean, &b.bn_var}) *t = ggml_new_tensor_1d(file, GGML_TYPE_F32, C);
  // One weight that needs an F32 copy and one that does not. They are passed by address so that
  // the fold can replace the first pointer.
  ggml_tensor* query = ggml_new_tensor_2d(file, GGML_TYPE_F16, 3, 2);
  ggml_tensor* plain = ggml_new_tensor_1d(file, GGML_TYPE_F32, 2);
  ggml_backend_buffer_t file_buffer = ggml_backend_alloc_ctx_tensors(file, cpu);
  ASSERT_NE(file_buffer, nullptr);
  std::vector<std::vector<float>> values;
  for (size_t i = 0; i < blocks.size(); ++i)
    for (ggml_tensor* t : {blocks[i].bn_w, blocks[i].bn_b, blocks[i].bn_mean, blocks[i].bn_var}) {
      std::vector<float> v(C);
      // For the first block the values are 0.25 to 1.5, the second adds 1, and the bias is 1
      // lower. The variances are thus positive and the root is defined.
      for (int64_t c = 0; c < C; ++c) v[size_t(c)] = 0.25f * float(c + 1) + float(i) - (t == blocks[i].bn_b ? 1.0f : 0.0f);
      ggml_backend_tensor_set(t, v.data(), 0, v.size() * 4);
      values.push_back(v);
    }
  // Each of these has an exact half-precision value, so the F32 copy can be compared for equality.
  const std::vector<float> q = {0.5f, -1.25f, 2.0f, 0.125f, -3.0f, 8.0f};
  std::vector<ggml_fp16_t> q16(q.size());
  for (size_t i = 0; i < q.size(); ++i) q16[i] = ggml_fp32_to_fp16(q[i]);
  ggml_backend_tensor_set(query, q16.data(), 0, q16.size() * 2);
  // Remembers the pointer, so that the check below can tell an untouched weight from an equal
  // copy.
  ggml_tensor* const file_plain = plain;

  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ASSERT_EQ(vocrin::graph::fold_batch_norms(vocrin::graph::batch_norms(blocks), C, cpu, {&query, &plain}, &ctx,
                                            &buffer, "test"),
            VOCRIN_STATUS_OK);
  ASSERT_NE(buffer, nullptr);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The values were stored four to a block in the order weight, bias, mean, variance, so block 1
    // starts at index 4.
    const auto &w = values[4 * i], &b = values[4 * i + 1], &mean = values[4 * i + 2], &var = values[4 * i + 3];
    const std::vector<float> scale = vocrin::graph::host_values(blocks[i].bn_scale),
                             shift = vocrin::graph::host_values(blocks[i].bn_shift);
    ASSERT_EQ(scale.size(), size_t(C));
    ASSERT_EQ(shift.size(), size_t(C));
    EXPECT_EQ(blocks[i].bn_scale->buffer, buffer);
    for (int64_t c = 0; c < C; ++c) {
      // Folding (x - mean) / sqrt(var + eps) * w + b into x * scale + shift gives scale = w /
      // sqrt(var + eps) and shift = b - mean * scale.
      const double s = w[size_t(c)] / std::sqrt(double(var[size_t(c)]) + 1e-5);
      EXPECT_NEAR(scale[size_t(c)], s, 1e-6);
      EXPECT_NEAR(shift[size_t(c)], b[size_t(c)] - mean[size_t(c)] * s, 1e-5);
    }
  }
  EXPECT_EQ(query->type, GGML_TYPE_F32) << "the F16 weight is replaced by its F32 copy";
  EXPECT_EQ(vocrin::graph::host_values(query), q);
  EXPECT_EQ(plain, file_plain) << "an F32 weight stays as it is";

  ggml_context* none_ctx = nullptr;
  ggml_backend_buffer_t none_buffer = nullptr;
  // No blocks and a weight that is F32 already: the call succeeds, and both outputs stay null, so
  // there is nothing to free for them.
  std::vector<Block> empty;
  EXPECT_EQ(vocrin::graph::fold_batch_norms(vocrin::graph::batch_norms(empty), C, cpu, {&plain}, &none_ctx,
                                            &none_buffer, "test"),
            VOCRIN_STATUS_OK);
  EXPECT_EQ(none_ctx, nullptr);
  EXPECT_EQ(none_buffer, nullptr);
  // Both buffers are freed while the backend they were allocated on still exists, so the backend
  // goes last.
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
  ggml_backend_buffer_free(file_buffer);
  ggml_free(file);
  ggml_backend_free(cpu);
}

// ---- the blocks' products through our packed kernel -----------------------------------------

// Block attention over model weights our kernel takes (widths of 32 outputs, 48 padded frames).
// F16 weights (and Q8_0 ones where the kernel widens them) are widened exactly, so they meet the
// F32 tolerance against torch on the same values; the stock product of those types rounds the
// activations and would not. Where our Q8_0 product quantises the activations as the stock one
// does, it meets the Q8_0 tolerance.
Case granite_packed_case(const std::string& name, ggml_type type) {
  // Three blocks of 16 hold 48 frames, of which 40 are real. Distances go up to 15, inside the
  // table's 20 to either side, so no clamping takes place.
  constexpr int64_t d = 32, H = 2, hd = 16, c = 16, nb = 3, T = 40, max_pos = 20, n_dist = 2 * max_pos + 1;
  Case k{name,
         [=](ModelWriter& w) {
           w.set_str("kit.block", "granite.shaw_block_attn");
           w.set_i32("cfg.n_heads", H);
           w.set_i32("cfg.head_dim", hd);
           w.set_i32("cfg.block", c);
           w.set_i32("cfg.n_blocks", nb);
           w.set_f32("cfg.eps", 1e-5f);
           w.add("norm_w", {d});
           w.add("norm_b", {d});
           w.add("wq", {d, H * hd}, 0.3f, type);
           w.add("wkv", {d, 2 * H * hd}, 0.3f, type);
           w.add("rel_pos_emb", {hd, n_dist});
           w.add("out_w", {H * hd, d}, 0.3f, type);
           w.add("out_b", {d});
           w.add("in.x", {d, T, 1}, 1.0f);
           w.add_values("in.zero_pad", {d, nb * c - T, 1}, std::vector<float>(d * (nb * c - T)));
           std::vector<int32_t> idx;
           // Runs from 20 + 15 = 35 down to 5, one row for each distance from 15 to -15 around the
           // centre row 20.
           for (int64_t i = 0; i < 2 * c - 1; ++i) idx.push_back(static_cast<int32_t>(max_pos + c - 1 - i));
           w.add_i32("in.dist", {2 * c - 1}, idx);
           std::vector<float> mask(c * c * nb, 0.0f);
           // Only the last block has padding: it covers frames 32 to 47, so its keys 8 to 15 are
           // hidden.
           for (int64_t q = 0; q < c; ++q)
             for (int64_t k = 0; k < c; ++k)
               if ((nb - 1) * c + k >= T) mask[(((nb - 1) * c + q) * c) + k] = -1e30f;
           w.add_values("in.mask", {c, c, 1, nb}, mask);
         },
         [=](ggml_context* ctx, ggml_cgraph*, const CpuModel& m) {
           vocrin::granite_conformer::AttnWeights w;
           w.norm_w = m.tensor("norm_w"), w.norm_b = m.tensor("norm_b"), w.wq = m.tensor("wq");
           w.wkv = m.tensor("wkv"), w.rel_pos_emb = m.tensor("rel_pos_emb"), w.out_w = m.tensor("out_w");
           w.out_b = m.tensor("out_b");
           // The pairs are null because the distance rows are given in their place.
           ggml_tensor* y = vocrin::granite_conformer::shaw_block_attn(
               ctx, m.tensor("in.x"), m.tensor("in.zero_pad"), nullptr, m.tensor("in.mask"), w, H, hd, 1e-5f, c, nb, T,
               m.tensor("in.dist"), vocrin::graph::chosen_linear);
           // Confirms that the packed product was really used; a fall back to the stock one could
           // still meet the looser tolerance.
           EXPECT_TRUE(feeds(y, "ext.linear.packed")) << "the kept copy of a model weight";
           return y;
         }};
  k.weights = true;
  // The tolerance depends on the machine the test runs on, since whether the activations are
  // quantised is asked of the kernel at run time.
  if (type == GGML_TYPE_Q8_0 && vocrin::ggml_ext::q8_activations_quantised()) k.tol = vocrin_kit::kQ8Tolerance;
  return k;
}

// The direct pointwise convolutions of the conformer's module as our kernel's products, their
// weights [1, in, out] made matrices in place as a family does at load.
Case conv_packed_case(const std::string& name, ggml_type type) {
  constexpr int64_t d = 32, T = 40, k = 5;
  Case c{name,
         [=](ModelWriter& w) {
           w.set_str("kit.block", "conformer.conv_module");
           w.set_i32("cfg.kernel", k);
           // Negative padding leaves the choice to the module, as in ConfSpec's defaults.
           w.set_i32("cfg.conv_pad_left", -1);
           w.set_i32("cfg.conv_pad_right", -1);
           w.set_i32("cfg.conv_norm_kind", 1);
           w.add("pw1_w", {1, d, 2 * d}, 0.3f, type);
           w.add("pw1_b", {2 * d});
           w.add("dw_w", {k, d});
           w.add("dw_b", {d});
           w.add("pw2_w", {1, d, d}, 0.3f, type);
           w.add("pw2_b", {d});
           w.add("conv_ln_w", {d});
           w.add("conv_ln_b", {d});
           w.add("in.x", {d, T, 1}, 1.0f);
         },
         [=](ggml_context* ctx, ggml_cgraph* gf, const CpuModel& m) {
           vocrin::conformer::LayerWeights w;
           auto t = [&](const char* n) { return m.tensor(n); };
           w.pw1_w = t("pw1_w"), w.pw1_b = t("pw1_b"), w.dw_w = t("dw_w"), w.dw_b = t("dw_b");
           w.pw2_w = t("pw2_w"), w.pw2_b = t("pw2_b"), w.conv_ln_w = t("conv_ln_w"), w.conv_ln_b = t("conv_ln_b");
           // Changes the model's own tensor and not a copy: [1, 32, 64] becomes [32, 64] over the
           // same bytes. The file has been written by then, so the reference still reads the
           // convolution shape.
           vocrin::graph::flatten_pointwise(w.pw1_w);
           vocrin::graph::flatten_pointwise(w.pw2_w);
           EXPECT_EQ(w.pw1_w->ne[0], d);
           EXPECT_EQ(w.pw1_w->ne[1], 2 * d);
           // The byte count is worked out from the shape and the strides, so it also shows that
           // the strides were rebuilt: 64 * 32 values of the type's size.
           EXPECT_EQ(ggml_nbytes(w.pw1_w), size_t(2 * d * d) * ggml_type_size(type));
           vocrin::conformer::Config cfg;
           cfg.d_model = d, cfg.kernel = k, cfg.direct_pw = true, cfg.direct_dw = true, cfg.conv_norm_kind = 1;
           cfg.graph = gf;
           cfg.project = vocrin::graph::chosen_linear;
           ggml_tensor* y = vocrin::conformer::conv_module(ctx, t("in.x"), w, cfg);
           EXPECT_TRUE(feeds(y, "ext.linear.packed")) << "the kept copy of a model weight";
           return y;
         }};
  c.weights = true;
  return c;
}

// The depthwise step on channel-inner rows against a plain loop: widths through the four-vector,
// two-vector, one-vector and scalar channel paths, strides, unequal and oversized paddings, F16
// taps, the folded-norm and SiLU epilogue, a batch (inner rows go four at a time, the rows by the
// padding one by one), and rows read in place from a view of some channels of wider rows (`gap`
// channels around them, read as they lie, no copy first).
TEST(VocrinGraphBlocks, DepthwiseRowsEqualThePlainSum) {
  struct Shape {
    int64_t C, T, B, k;
    int stride, left, right;
    bool f16, bias, norm, silu;
    int64_t gap = 0;
  };
  // The row with C = 16 has a kernel of 9 over 3 frames, so some taps fall on padding at every
  // output. The last two rows have a gap and go through the view.
  const Shape shapes[] = {
      {53, 40, 2, 9, 1, 4, 4, false, true, true, true},  {32, 17, 1, 15, 1, 7, 7, true, true, false, false},
      {48, 21, 2, 5, 2, 2, 2, false, false, true, true}, {5, 6, 1, 5, 1, 4, 0, false, true, false, false},
      {16, 3, 1, 9, 1, 4, 4, true, false, false, true},  {20, 30, 3, 4, 3, 1, 2, false, true, true, false},
      {100, 40, 2, 11, 1, 5, 5, false, true, false, false, 28}, {70, 29, 1, 3, 2, 1, 1, true, false, true, true, 7},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(testing::Message() << "C " << s.C << " T " << s.T << " B " << s.B << " k " << s.k << " stride "
                                    << s.stride << " pads " << s.left << "/" << s.right);
    std::vector<float> x(size_t(s.C * s.T * s.B)), w(size_t(s.k * s.C)), b(size_t(s.C)), sc(size_t(s.C)),
        sh(size_t(s.C));
    uint32_t seed = 7;
    auto rnd = [&] { return float((seed = seed * 1664525u + 1013904223u) >> 8) / float(1 << 24) - 0.5f; };
    for (auto* v : {&x, &w, &b, &sc, &sh})
      for (float& f : *v) f = 2.0f * rnd();
    std::vector<ggml_fp16_t> w16(w.size());
    for (size_t i = 0; i < w.size(); ++i) {
      w16[i] = ggml_fp32_to_fp16(w[i]);
      // The expected sum uses the rounded taps, the same ones the kernel gets. Otherwise the
      // rounding to half precision would count as an error of the kernel.
      if (s.f16) w[i] = ggml_fp16_to_fp32(w16[i]);
    }
    // The usual length of a strided convolution: 40 frames with 4 + 4 padding and 9 taps give 40,
    // and 21 frames with 2 + 2 padding, 5 taps and a stride of 2 give 20 / 2 + 1 = 11. The
    // division rounds down, so frames that fill no whole step are dropped.
    const int64_t T_out = (s.T + s.left + s.right - s.k) / s.stride + 1;
    std::vector<float> want;
    for (int64_t bi = 0; bi < s.B; ++bi)
      for (int64_t t = 0; t < T_out; ++t)
        for (int64_t c = 0; c < s.C; ++c) {
          double a = s.bias ? b[size_t(c)] : 0.0;
          for (int64_t i = 0; i < s.k; ++i) {
            // The input frame under tap i. Frames before the start or past the end are padding and
            // add nothing, so they are skipped and not read.
            const int64_t f = t * s.stride + i - s.left;
            if (f >= 0 && f < s.T) a += double(w[size_t(c * s.k + i)]) * x[size_t((bi * s.T + f) * s.C + c)];
          }
          // The order is part of the contract: bias and taps first, then scale and shift, then
          // SiLU, which is a times the sigmoid of a.
          if (s.norm) a = a * sc[size_t(c)] + sh[size_t(c)];
          if (s.silu) a = a / (1.0 + std::exp(-a));
          want.push_back(float(a));
        }
    ggml_tensor *tx = nullptr, *tw = nullptr, *tb = nullptr, *ts = nullptr, *tsh = nullptr, *full = nullptr;
    // The view's channels start 3 in (of rows of C + gap); the others hold what must not be read.
    const int64_t width = s.C + s.gap, lead = s.gap > 0 ? 3 : 0;
    // The channels outside the view hold 1e30, so a single one read by mistake ruins the sum
    // beyond any tolerance.
    std::vector<float> rows(size_t(width * s.T * s.B), 1e30f);
    for (int64_t r = 0; r < s.T * s.B; ++r)
      std::copy_n(x.begin() + r * s.C, s.C, rows.begin() + r * width + lead);
    const auto got = vocrin_kit::compute(
        [&](ggml_context* ctx, ggml_cgraph*) {
          auto input = [&](ggml_type type, int64_t n0, int64_t n1, int64_t n2) {
            ggml_tensor* t = ggml_new_tensor_3d(ctx, type, n0, n1, n2);
            ggml_set_input(t);
            return t;
          };
          full = input(GGML_TYPE_F32, width, s.T, s.B);
          // The view keeps the strides of the wide rows and starts 3 floats, or 12 bytes, into
          // each of them. Without a gap the full tensor is used directly.
          tx = s.gap > 0 ? ggml_view_3d(ctx, full, s.C, s.T, s.B, full->nb[1], full->nb[2], size_t(lead) * 4) : full;
          tw = input(s.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, s.k, s.C, 1);
          tb = s.bias ? input(GGML_TYPE_F32, s.C, 1, 1) : nullptr;
          ts = s.norm ? input(GGML_TYPE_F32, s.C, 1, 1) : nullptr;
          tsh = s.norm ? input(GGML_TYPE_F32, s.C, 1, 1) : nullptr;
          ggml_tensor* y = vocrin::graph::depthwise_rows(ctx, tx, tw, tb, s.stride, s.left, s.right, ts, tsh, s.silu);
          // The name shows that the operation under test was built, and not some equivalent made
          // of stock ones.
          EXPECT_STREQ(ggml_get_name(y), "ext.depthwise");
          return y;
        },
        [&] {
          // The data goes to the full tensor in both forms; the view has no memory of its own and
          // sees its part of it.
          ggml_backend_tensor_set(full, rows.data(), 0, rows.size() * 4);
          if (s.f16) ggml_backend_tensor_set(tw, w16.data(), 0, w16.size() * 2);
          else ggml_backend_tensor_set(tw, w.data(), 0, w.size() * 4);
          if (tb != nullptr) ggml_backend_tensor_set(tb, b.data(), 0, b.size() * 4);
          if (ts != nullptr) ggml_backend_tensor_set(ts, sc.data(), 0, sc.size() * 4);
          if (tsh != nullptr) ggml_backend_tensor_set(tsh, sh.data(), 0, sh.size() * 4);
        },
        3);
    EXPECT_TRUE(vocrin_kit::all_close(got, want, vocrin_kit::kF32Tolerance));
  }
}

TEST(VocrinGraphBlocks, BlockProductsTakeThePackedKernelForEveryWeightType) {
  // Has to be set before the cases run, since the choice of the product is made while their graphs
  // are built. The object keeps the switch on until the test ends.
  const vocrin_test::ScopedEnv packed("VOCRIN_PACKED_LINEAR", "1");
  run_cases({granite_packed_case("granite_packed_f32", GGML_TYPE_F32),
             granite_packed_case("granite_packed_f16", GGML_TYPE_F16),
             granite_packed_case("granite_packed_q8_0", GGML_TYPE_Q8_0),
             conv_packed_case("conv_packed_f32", GGML_TYPE_F32), conv_packed_case("conv_packed_f16", GGML_TYPE_F16)});
}

// A head whose rows are not whole panels of 32 (a vocabulary and a blank): our kernel takes the
// whole panels through a tensor over the same bytes, the stock product the rest, and the result
// is the stock product's of the whole weight.
TEST(VocrinGraphBlocks, SplitProductsTakeTheWholePanelsOfAnOddHead) {
  const vocrin_test::ScopedEnv packed("VOCRIN_PACKED_LINEAR", "1");
  constexpr int64_t K = 64, N = 40;
  // The number of panel rows is M rounded down to a multiple of 32: 100 gives 96 and 65 gives 64.
  // No split is expected for 96, which leaves no rest, or for 40, which has a single whole panel.
  const struct {
    int64_t M;
    ggml_type type;
    bool bias;
    int64_t panel_rows;  // 0: no split
    vocrin_kit::Tolerance tol;
    const char* what;
  } cases[] = {
      {100, GGML_TYPE_F32, true, 96, vocrin_kit::kF32Tolerance, "three panels and four rows"},
      {65, GGML_TYPE_F32, false, 64, vocrin_kit::kF32Tolerance, "two panels and one row, no bias"},
      {100, GGML_TYPE_F16, true, 96, vocrin_kit::kF16Tolerance, "F16 weights (the stock product rounds)"},
      {100, GGML_TYPE_Q8_0, true, 96, vocrin_kit::kF16Tolerance, "Q8_0 weights (the stock product rounds)"},
      {96, GGML_TYPE_F32, true, 0, vocrin_kit::kF32Tolerance, "whole panels: no split"},
      {40, GGML_TYPE_F32, true, 0, vocrin_kit::kF32Tolerance, "below two panels: no split"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelWriter w(uint32_t(c.M));
    w.add("w", {K, c.M}, 0.3f, c.type);
    if (c.bias) w.add("b", {c.M});
    w.add("x", {K, N}, 1.0f);
    const std::string path = vocrin_kit::temp_file("split_linear.gguf");
    ASSERT_TRUE(w.write(path));
    CpuModel m;
    ASSERT_TRUE(m.open(path));
    m.mark_as_weights();
    // Room for the metadata of one tensor, since the head borrows the weight's bytes.
    ggml_init_params p{ggml_tensor_overhead(), nullptr, true};
    ggml_context* panels = ggml_init(p);
    ggml_tensor* weight = m.tensor("w");
    ggml_tensor* head = vocrin::graph::whole_panels(panels, weight);
    if (c.panel_rows == 0) {
      EXPECT_EQ(head, nullptr);
    } else {
      ASSERT_NE(head, nullptr);
      EXPECT_EQ(head->ne[0], K);
      EXPECT_EQ(head->ne[1], c.panel_rows);
      // Sharing the bytes means that the model has to outlive the head, which it does in this
      // loop.
      EXPECT_EQ(head->data, weight->data) << "the weight's own bytes";
      EXPECT_EQ(head->view_src, nullptr) << "a tensor of its own, not a view";
    }
    // Read before the product so that a rise in the counter can be put down to this case.
    const size_t copies = vocrin::ggml_ext::packed_weight_copies();
    const std::vector<float> got = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      // A null head is a valid argument: the whole weight then goes through one product, as in the
      // last two cases.
      return vocrin::graph::split_linear(ctx, m.tensor("x"), weight, head, m.tensor("b"));
    });
    if (c.panel_rows > 0) {
      EXPECT_GT(vocrin::ggml_ext::packed_weight_copies(), copies) << "the panels were kept packed";
    }
    const std::vector<float> want = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      return vocrin::graph::linear(ctx, m.tensor("x"), weight, m.tensor("b"));
    });
    ASSERT_EQ(got.size(), size_t(c.M * N));
    EXPECT_TRUE(vocrin_kit::all_close(got, want, c.tol));
    // The head lives in this context, so it is freed after both computations.
    ggml_free(panels);
  }
}

// Activations whose rows lie a multiple of 4 KiB apart reach our product through a copy into
// wider-spaced rows, under products wide enough; the product's sums are the same either way. The
// feed-forward's up product writes spaced rows itself (the activation in place) for its down product.
TEST(VocrinGraphBlocks, ConflictingActivationRowsAreSpacedWithoutChangingTheProduct) {
  const vocrin_test::ScopedEnv packed("VOCRIN_PACKED_LINEAR", "1");
  constexpr int64_t N = 40;
  // K is the row length in floats: 1024 is 4096 bytes and 2048 is 8192, both multiples of 4 KiB,
  // while 1000 is 4000 bytes and does not conflict. The 224 outputs keep the conflicting rows but
  // make the product too narrow for the copy to be made.
  const struct {
    int64_t K, M;
    bool spaced;
    const char* what;
  } cases[] = {
      {1024, 256, true, "rows of 4 KiB"},
      {2048, 288, true, "rows of 8 KiB"},
      {1024, 224, false, "too narrow a product for the copy"},
      {1000, 256, false, "rows that do not conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelWriter w(uint32_t(c.K + c.M));
    w.add("w", {c.K, c.M}, 0.05f);
    w.add("b", {c.M});
    w.add("x", {c.K, N}, 1.0f);
    const std::string path = vocrin_kit::temp_file("spaced_rows.gguf");
    ASSERT_TRUE(w.write(path));
    CpuModel m;
    ASSERT_TRUE(m.open(path));
    m.mark_as_weights();
    size_t row_bytes = 0;
    const std::vector<float> got = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      ggml_tensor* y = vocrin::graph::fused_linear(ctx, m.tensor("x"), m.tensor("w"), m.tensor("b"));
      // The row distance of the input that the product really reads. It is taken inside the build
      // function because the graph's tensors do not outlive compute.
      row_bytes = y->src[0]->nb[1];
      return y;
    });
    // Spaced rows are 16 floats wider: (1024 + 16) * 4 = 4160 bytes, no longer a multiple of 4096.
    // Otherwise the distance is the plain row length.
    EXPECT_EQ(row_bytes, size_t(c.K + (c.spaced ? 16 : 0)) * sizeof(float));
    const std::vector<float> want = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      // Calls the product directly, past the step that spaces the rows. It is the same kernel on
      // the same values, so the results must be equal and not merely close.
      return vocrin::ggml_ext::linear(ctx, m.tensor("x"), m.tensor("w"), m.tensor("b"));
    });
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want) << "the same sums";
  }
  // The feed-forward of 1024 hidden units: spaced rows between its products, the stock result.
  ModelWriter w(7);
  constexpr int64_t D = 64, F = 1024;
  w.add("up_w", {D, F}, 0.2f);
  w.add("up_b", {F});
  w.add("down_w", {F, D}, 0.05f);
  w.add("down_b", {D});
  w.add("x", {D, N}, 1.0f);
  const std::string path = vocrin_kit::temp_file("spaced_ffn.gguf");
  ASSERT_TRUE(w.write(path));
  CpuModel m;
  ASSERT_TRUE(m.open(path));
  m.mark_as_weights();
  // The first two members are left null; the test is about the two products and the rows between
  // them.
  const vocrin::graph::FeedForwardWeights fw{nullptr, nullptr, m.tensor("up_w"), m.tensor("up_b"), m.tensor("down_w"),
                                            m.tensor("down_b")};
  for (const auto act : {vocrin::graph::Activation::silu, vocrin::graph::Activation::relu}) {
    size_t row_bytes = 0;
    const std::vector<float> got = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      ggml_tensor* y = vocrin::graph::feed_forward(ctx, m.tensor("x"), fw, act, vocrin::graph::fused_linear);
      row_bytes = y->src[0]->nb[1];
      return y;
    });
    // The up product has written its 1024 outputs straight into rows of 1040 floats, so the down
    // product finds them spaced and needs no copy.
    EXPECT_EQ(row_bytes, size_t(F + 16) * sizeof(float));
    const std::vector<float> want = vocrin_kit::compute([&](ggml_context* ctx, ggml_cgraph*) {
      // The stock product may add in another order than ours, so this comparison has a tolerance,
      // unlike the equality above.
      return vocrin::graph::feed_forward(ctx, m.tensor("x"), fw, act, vocrin::graph::linear);
    });
    EXPECT_TRUE(vocrin_kit::all_close(got, want, vocrin_kit::kF32Tolerance));
  }
}

TEST(VocrinGraphBlocks, PointwiseWeightsBecomeMatricesInPlaceOnly) {
  ggml_init_params p{ggml_tensor_overhead() * 8, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* conv = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 1, 24, 40);
  // Drops the leading dimension of 1 in place: [1, 24, 40] becomes [24, 40] with contiguous
  // strides, and the pointer stays the same.
  vocrin::graph::flatten_pointwise(conv);
  EXPECT_EQ(ggml_n_dims(conv), 2);
  EXPECT_EQ(conv->ne[0], 24);
  EXPECT_EQ(conv->ne[1], 40);
  EXPECT_TRUE(ggml_is_contiguous(conv));
  // Once flattened, the weight needs no view in the graph, so the same pointer comes back.
  EXPECT_EQ(vocrin::graph::pointwise_matrix(ctx, conv), conv) << "a matrix is taken as it is";
  // A real kernel of 3 taps, and a matrix, stay as they are.
  ggml_tensor* taps = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 24, 40);
  vocrin::graph::flatten_pointwise(taps);
  EXPECT_EQ(taps->ne[0], 3);
  EXPECT_EQ(taps->ne[2], 40);
  ggml_tensor* mat = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 8);
  vocrin::graph::flatten_pointwise(mat);
  EXPECT_EQ(mat->ne[0], 64);
  EXPECT_EQ(mat->ne[1], 8);
  ggml_tensor* unflat = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, 24, 40);
  // A weight that was not flattened gets a reshaped tensor in the graph; its own shape is left
  // alone, so a convolution can still use it.
  ggml_tensor* view = vocrin::graph::pointwise_matrix(ctx, unflat);
  EXPECT_NE(view, unflat);
  EXPECT_EQ(view->ne[0], 24);
  EXPECT_EQ(view->ne[1], 40);
  ggml_free(ctx);
}

TEST(VocrinGraphBlocks, ThePackedKernelIsChosenByTheProcessorOrTheSwitches) {
  {
    // Each switch is confined to its own block, so the two are never set together and neither
    // reaches the last check.
    const vocrin_test::ScopedEnv force("VOCRIN_PACKED_LINEAR", "1");
    EXPECT_TRUE(vocrin::graph::packed_product_pays());
  }
  {
    const vocrin_test::ScopedEnv off("VOCRIN_NO_PACKED_LINEAR", "1");
    EXPECT_FALSE(vocrin::graph::packed_product_pays());
  }
  // Without a switch the processor decides: AVX-512 is enough by itself, while AVX2 counts only
  // together with FMA. This expects that neither variable was set when the test program started.
  EXPECT_EQ(vocrin::graph::packed_product_pays(),
            ggml_cpu_has_avx512() != 0 || (ggml_cpu_has_avx2() != 0 && ggml_cpu_has_fma() != 0));
}

}  // namespace
