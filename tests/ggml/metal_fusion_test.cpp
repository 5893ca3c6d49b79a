// The Metal back end's operation fusion, on graphs of the CPU back end: the pattern table, the
// matcher in both modes (CPU buffers stand in for the device's), collect_ops, the pass that keeps
// the sources of fused runs allocated, and the statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend-impl.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-impl.h"
#include "ggml-metal-fusion.h"

namespace {

// Owns one ggml context for a scope and can't be copied, as both copies would free it. Tensors
// have no data by default, since most tests read only the graph or place tensors themselves.
struct Ctx {
  ggml_context * ctx;
  explicit Ctx(bool no_alloc = true, size_t bytes = 16 * 1024 * 1024) {
    ggml_init_params p = {bytes, nullptr, no_alloc};
    ctx = ggml_init(p);
  }
  ~Ctx() { ggml_free(ctx); }
  Ctx(const Ctx &) = delete;
  Ctx & operator=(const Ctx &) = delete;
  // Sizes left out are 1, so f32(64) serves as a row that broadcasts over [64, 4].
  ggml_tensor * f32(int64_t a, int64_t b = 1, int64_t c = 1) { return ggml_new_tensor_3d(ctx, GGML_TYPE_F32, a, b, c); }
};

// the compute-node positions the encoders walk: views, no-ops and empty nodes skipped
std::vector<int> compute_nodes(const ggml_cgraph * gf) {
  std::vector<int> idxs;
  // The entries are indices into gf->nodes. With views in a graph, a position in this list differs
  // from a node index, and the matcher takes the former while collect_ops takes the latter.
  for (int i = 0; i < gf->n_nodes; ++i)
    if (!ggml_op_is_empty(gf->nodes[i]->op) && !ggml_is_empty(gf->nodes[i])) idxs.push_back(i);
  return idxs;
}

// Turns the pointer into a position in the table, the number the tests compare with, or -1 for no
// match. It must point into the table itself, not at a copied pattern.
int pattern_index(const ggml_metal_fusion_pattern * p) {
  return p ? static_cast<int>(p - ggml_metal_fusion_table().data()) : -1;
}

// A node that starts no run is reported as pattern -1 with one node consumed, so it is still
// stepped over.
struct Found {
  int pattern;
  int consumed;
};

// `pos` counts compute nodes, not graph nodes. The default mode judges by graph and shapes alone;
// the encode mode also looks at where the tensors lie in memory.
Found find_at(const ggml_cgraph * gf, int pos, int mode = GGML_METAL_FUSION_PLAN) {
  const auto idxs = compute_nodes(gf);
  ggml_metal_fusion_match m;
  const auto * p = ggml_metal_fusion_find(gf, idxs.data(), static_cast<int>(idxs.size()), pos, mode, &m);
  return {pattern_index(p), m.n_consumed};
}

// Outputs are expanded in the order given, and nodes already in the graph aren't added again, so
// the order of `outs` decides the positions that tests refer to.
ggml_cgraph * graph_of(ggml_context * ctx, std::initializer_list<ggml_tensor *> outs) {
  ggml_cgraph * gf = ggml_new_graph(ctx);
  for (ggml_tensor * t : outs) ggml_build_forward_expand(gf, t);
  return gf;
}

// x [64, 4] -> RMS_NORM -> MUL(w) -> ADD(b), then a consumer
struct NormChain {
  ggml_tensor *x, *norm, *w, *mul, *b, *add, *tail;
};
// With w_ne0 = 32 the weight still broadcasts over 64, so the graph stays legal while the matcher
// has to refuse it.
NormChain norm_chain(Ctx & c, int64_t w_ne0 = 64) {
  NormChain n;
  n.x = c.f32(64, 4);
  n.w = c.f32(w_ne0);
  n.b = c.f32(64);
  n.norm = ggml_rms_norm(c.ctx, n.x, 1e-6f);
  n.mul = ggml_mul(c.ctx, n.norm, n.w);
  n.add = ggml_add(c.ctx, n.mul, n.b);
  // A reader that belongs to none of the norm patterns, so the add has a use after the run.
  n.tail = ggml_sqr(c.ctx, n.add);
  return n;
}

ggml_tensor * add_chain(Ctx & c, int n, ggml_tensor ** first = nullptr) {
  ggml_tensor * cur = c.f32(32, 2);
  for (int i = 0; i < n; ++i) {
    // The running sum is the first source and each new tensor has the same shape, as the add
    // patterns need.
    cur = ggml_add(c.ctx, cur, c.f32(32, 2));
    if (i == 0 && first) *first = cur;
  }
  return ggml_sqr(c.ctx, cur);
}

// The other tests name patterns by their index, so a change of order in the table must show here
// first.
TEST(MetalFusionTable, HoldsTheTwentySixPatternsInOrder) {
  const auto & t = ggml_metal_fusion_table();
  ASSERT_EQ(t.size(), 26u);
  const char * labels[] = {"NORM+MUL",
                           "NORM+MUL+ADD",
                           "NORM+SCALE",
                           "RMS_NORM+MUL",
                           "RMS_NORM+MUL+ADD",
                           "RMS_NORM+SCALE",
                           "ADD+ADD",
                           "ADD+ADD+ADD",
                           "ADD+ADD+ADD+ADD",
                           "ADD+ADD+ADD+ADD+ADD",
                           "ADD+ADD+ADD+ADD+ADD+ADD",
                           "ADD+ADD+ADD+ADD+ADD+ADD+ADD",
                           "MUL+SIN+SQR+MUL+ADD",
                           "GATED_DELTA_NET+CPY",
                           "SOFT_MAX+ARGSORT+GET_ROWS",
                           "SOFT_MAX+ARGSORT+GET_ROWS+SCALE",
                           "SOFT_MAX+ARGSORT+GET_ROWS+SUM_ROWS+CLAMP+DIV",
                           "SOFT_MAX+ARGSORT+GET_ROWS+SUM_ROWS+CLAMP+DIV+SCALE",
                           "MUL+ADD",
                           "MUL+ADD+ADD",
                           "MUL+ADD+ADD+ADD",
                           "MUL+ADD+ADD+ADD+ADD",
                           "MUL+ADD+ADD+ADD+ADD+ADD",
                           "MUL+ADD+ADD+ADD+ADD+ADD+ADD",
                           "MUL+ADD+ADD+ADD+ADD+ADD+ADD+ADD",
                           "SSM_CONV+UNARY"};
  // One number per pattern family, in the order of the labels: the two norm groups share 1 to 3,
  // and the sums of two to eight experts are the seven 8s.
  const int kinds[] = {1, 2, 3, 1, 2, 3, 4, 4, 4, 4, 4, 4, 5, 6, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 9};
  // Lengths count views and reshapes, which the labels leave out. A sum over k experts has one
  // MUL, k views and k - 1 adds, so 2k nodes: 4 for two experts, 16 for eight.
  const size_t full_len[] = {2, 3, 2, 2, 3, 2, 2, 3, 4, 5, 6, 7, 5, 2, 5, 6, 10, 11, 4, 6, 8, 10, 12, 14, 16, 2};
  // The debug level of 1 matters: with 0 no labels are built until the statistics are started.
  ggml_metal_fusion_info * finfo = ggml_metal_fusion_info_new(true, 1);
  for (size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE("pattern " + std::to_string(i));
    EXPECT_EQ(t[i].kind, kinds[i]);
    EXPECT_EQ(t[i].full_ops.size(), full_len[i]);
    EXPECT_STREQ(ggml_metal_fusion_label(finfo, static_cast<int>(i)), labels[i]);
    EXPECT_EQ(t[i].topology, kinds[i] >= 6 && kinds[i] <= 8);
    EXPECT_EQ(t[i].outputs, kinds[i] == 7 ? std::vector<int32_t>{1} : std::vector<int32_t>{});
    EXPECT_NE(t[i].validate, nullptr);
  }
  // The re-normalised weights are reshaped after the division, and that reshape belongs to the
  // run.
  EXPECT_EQ(t[16].full_ops.back(), GGML_OP_RESHAPE);
  // Index 20 is the sum over four experts. All its views stand before the adds, an order that
  // graphs must reproduce to match.
  EXPECT_EQ(t[20].full_ops, (std::vector<ggml_op>{GGML_OP_MUL, GGML_OP_VIEW, GGML_OP_VIEW, GGML_OP_VIEW, GGML_OP_VIEW,
                                                   GGML_OP_ADD, GGML_OP_ADD, GGML_OP_ADD}));
  ggml_metal_fusion_info_free(finfo);
}

// Expected values are {table index, nodes consumed}. The cases that must not match differ from a
// matching graph in a single respect where possible.
TEST(MetalFusionFind, TakesTheLongestAcceptedPattern) {
  struct Case {
    const char * name;
    // Deferred, so that each case builds its graph in a fresh context.
    std::function<ggml_cgraph *(Ctx &)> build;
    int pos;
    Found want;
  };
  const std::vector<Case> cases = {
      {"rms_norm, mul, add", [](Ctx & c) { return graph_of(c.ctx, {norm_chain(c).tail}); }, 0, {4, 3}},
      {"weight of another ne0", [](Ctx & c) { return graph_of(c.ctx, {norm_chain(c, 32).tail}); }, 0, {-1, 1}},
      {"norm used outside the run",
       [](Ctx & c) {
         NormChain n = norm_chain(c);
         // The norm's result is needed elsewhere. A fused run wouldn't store it, so no pattern
         // that starts at the norm may match.
         ggml_tensor * other = ggml_sqr(c.ctx, n.norm);
         return graph_of(c.ctx, {n.tail, other});
       },
       0, {-1, 1}},
      {"mul used outside: norm + mul only",
       [](Ctx & c) {
         NormChain n = norm_chain(c);
         // The product has a second reader, so the run must end with it: norm and mul still fuse,
         // and the add is left over.
         return graph_of(c.ctx, {n.tail, ggml_sqr(c.ctx, n.mul)});
       },
       0, {3, 2}},
      {"norm, scale",
       [](Ctx & c) {
         ggml_tensor * x = c.f32(64, 4);
         return graph_of(c.ctx, {ggml_sqr(c.ctx, ggml_scale(c.ctx, ggml_norm(c.ctx, x, 1e-5f), 0.5f))});
       },
       0, {2, 2}},
      {"eight adds", [](Ctx & c) { return graph_of(c.ctx, {add_chain(c, 8)}); }, 0, {11, 7}},
      {"the eighth add alone", [](Ctx & c) { return graph_of(c.ctx, {add_chain(c, 8)}); }, 7, {-1, 1}},
      {"adds of differing second sources",
       [](Ctx & c) {
         ggml_tensor * a = ggml_add(c.ctx, c.f32(32, 2), c.f32(32, 2));
         // The second source has one row instead of two. Fused adds need second sources of equal
         // shape, so not even a pair forms.
         ggml_tensor * b = ggml_add(c.ctx, a, c.f32(32, 1));  // broadcast row
         return graph_of(c.ctx, {ggml_sqr(c.ctx, b)});
       },
       0, {-1, 1}},
      {"snake",
       [](Ctx & c) {
         ggml_tensor * x = c.f32(100, 8);
         ggml_tensor * a = c.f32(1, 8);
         ggml_tensor * b = c.f32(1, 8);
         ggml_tensor * s = ggml_sqr(c.ctx, ggml_sin(c.ctx, ggml_mul(c.ctx, x, a)));
         // The fused form is x + b * sin(a * x)^2, and the tensor added must be the same x that
         // went into the first product.
         return graph_of(c.ctx, {ggml_add(c.ctx, x, ggml_mul(c.ctx, s, b))});
       },
       0, {12, 5}},
      {"snake adding another tensor",
       [](Ctx & c) {
         ggml_tensor * x = c.f32(100, 8);
         ggml_tensor * s = ggml_sqr(c.ctx, ggml_sin(c.ctx, ggml_mul(c.ctx, x, c.f32(1, 8))));
         // The operations match, but another tensor is added, so comparing operation codes alone
         // would wrongly accept it.
         return graph_of(c.ctx, {ggml_add(c.ctx, c.f32(100, 8), ggml_mul(c.ctx, s, c.f32(1, 8)))});
       },
       0, {-1, 1}},
      {"ssm_conv, silu",
       [](Ctx & c) {
         // The kernel spans four values, so 19 inputs give 19 - 4 + 1 = 16 outputs.
         ggml_tensor * conv = ggml_ssm_conv(c.ctx, c.f32(3 + 16, 32, 1), c.f32(4, 32));
         return graph_of(c.ctx, {ggml_sqr(c.ctx, ggml_silu(c.ctx, conv))});
       },
       0, {25, 2}},
      {"ssm_conv, gelu",
       [](Ctx & c) {
         // GELU and SiLU are both UNARY nodes, so the matcher has to look at the function as well
         // as the operation.
         ggml_tensor * conv = ggml_ssm_conv(c.ctx, c.f32(3 + 16, 32, 1), c.f32(4, 32));
         return graph_of(c.ctx, {ggml_sqr(c.ctx, ggml_gelu(c.ctx, conv))});
       },
       0, {-1, 1}},
  };
  for (const auto & cs : cases) {
    SCOPED_TRACE(cs.name);
    Ctx c;
    ggml_cgraph * gf = cs.build(c);
    const Found f = find_at(gf, cs.pos);
    EXPECT_EQ(f.pattern, cs.want.pattern);
    EXPECT_EQ(f.consumed, cs.want.consumed);
  }
}

// out[:, t] = sum_i experts[:, i, t] * weights[0, i, t], built as the language models build it
ggml_tensor * expert_sum(Ctx & c, int k, int64_t d = 16, int64_t n = 3, ggml_cgraph ** gf_out = nullptr,
                         ggml_tensor ** mul_out = nullptr, bool computed_experts = false) {
  ggml_tensor * ex = c.f32(d, k, n);
  // Makes the experts a computed node instead of a leaf. The product then moves from position 0 to
  // position 1.
  if (computed_experts) ex = ggml_scale(c.ctx, ex, 2.0f);
  ggml_tensor * w = c.f32(1, k, n);
  // The weights have one element where the experts have d, so each weight scales a whole expert
  // row.
  ggml_tensor * mul = ggml_mul(c.ctx, ex, w);
  ggml_cgraph * gf = ggml_new_graph(c.ctx);
  std::vector<ggml_tensor *> views;
  for (int i = 0; i < k; ++i) {
    // View i is expert i for all n tokens: it starts i rows in and steps a whole token at a time.
    // With d = 16 a row is 64 bytes, so view 2 starts at byte 128.
    views.push_back(ggml_view_2d(c.ctx, mul, d, n, mul->nb[2], i * mul->nb[1]));
    // Expanding each view at once puts all views ahead of the adds. Expanding only the final sum
    // would place views 2 and up between the adds, and the pattern wouldn't match.
    ggml_build_forward_expand(gf, views.back());
  }
  ggml_tensor * sum = views[0];
  for (int i = 1; i < k; ++i) sum = ggml_add(c.ctx, sum, views[i]);
  ggml_build_forward_expand(gf, ggml_sqr(c.ctx, sum));
  if (gf_out) *gf_out = gf;
  if (mul_out) *mul_out = mul;
  return sum;
}

// soft-max over [E, N] logits, top k, gathered weights, optionally re-normalised and scaled
ggml_cgraph * expert_route(Ctx & c, int64_t e, int64_t k, int64_t n, bool renorm, bool scale, float sm_scale = 1.0f) {
  ggml_tensor * logits = c.f32(e, n);
  // A scale other than 1 changes the soft-max itself, which the route patterns must refuse.
  ggml_tensor * probs = sm_scale == 1.0f ? ggml_soft_max(c.ctx, logits) : ggml_soft_max_ext(c.ctx, logits, nullptr, sm_scale, 0.0f);
  ggml_tensor * order = ggml_argsort(c.ctx, probs, GGML_SORT_ORDER_DESC);
  ggml_tensor * topk = ggml_view_2d(c.ctx, order, k, n, order->nb[1], 0);
  // Reshaping to one element per row lets get_rows pick single probabilities, giving [1, k, n].
  ggml_tensor * w = ggml_get_rows(c.ctx, ggml_reshape_3d(c.ctx, probs, 1, e, n), topk);
  if (renorm) {
    ggml_tensor * w2 = ggml_reshape_2d(c.ctx, w, k, n);
    // The lower clamp keeps the division defined if the chosen probabilities sum to nearly zero.
    ggml_tensor * sum = ggml_clamp(c.ctx, ggml_sum_rows(c.ctx, w2), 6.1e-5f, INFINITY);
    w = ggml_reshape_3d(c.ctx, ggml_div(c.ctx, w2, sum), 1, k, n);
  }
  if (scale) w = ggml_reshape_3d(c.ctx, ggml_scale(c.ctx, w, 2.0f), 1, k, n);
  ggml_cgraph * gf = ggml_new_graph(c.ctx);
  // The weights are expanded first and their reader after them, so the run is unbroken and its
  // result has a use outside.
  ggml_build_forward_expand(gf, w);
  ggml_build_forward_expand(gf, ggml_sqr(c.ctx, w));
  return gf;
}

TEST(MetalFusionFind, MatchesTheExpertPatterns) {
  for (int k = 2; k <= 8; ++k) {
    SCOPED_TRACE("k " + std::to_string(k));
    Ctx c;
    ggml_cgraph * gf = nullptr;
    expert_sum(c, k, 16, 3, &gf);
    const Found f = find_at(gf, 0);
    // The first of the seven expert sums has index 18, so k = 4 gives 20. Only the product and the
    // adds count as consumed: k nodes, without the k views.
    EXPECT_EQ(f.pattern, 18 + k - 2);
    EXPECT_EQ(f.consumed, k);
  }
  struct Route {
    bool renorm, scale;
    int want;
    float sm_scale;
    int64_t k;
  };
  // The case with a soft-max scale of 0.5 must not match. The last one takes all eight experts, so
  // the top-k view covers the whole ordering.
  for (const Route r : {Route{false, false, 14, 1.0f, 4}, Route{false, true, 15, 1.0f, 4}, Route{true, false, 16, 1.0f, 4},
                        Route{true, true, 17, 1.0f, 4}, Route{false, false, -1, 0.5f, 4}, Route{true, false, 16, 1.0f, 8}}) {
    SCOPED_TRACE("renorm " + std::to_string(r.renorm) + " scale " + std::to_string(r.scale));
    Ctx c;
    ggml_cgraph * gf = expert_route(c, 8, r.k, 5, r.renorm, r.scale, r.sm_scale);
    const Found f = find_at(gf, 0);
    EXPECT_EQ(f.pattern, r.want);
  }
}

// ---------------------------------------------------------------------------------------------
// Mode 1: memory hazards, with tensors placed by hand in CPU buffers

struct Placed {
  // A CPU buffer in which tests put tensors at chosen offsets, to create exactly the overlaps they
  // want.
  ggml_backend_buffer_t buf;
  char * base;
  explicit Placed(size_t bytes) {
    buf = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), bytes);
    base = static_cast<char *>(ggml_backend_buffer_get_base(buf));
  }
  ~Placed() { ggml_backend_buffer_free(buf); }
  Placed(const Placed &) = delete;
  Placed & operator=(const Placed &) = delete;
  // Gives a tensor its address once; ggml refuses a tensor that already has one. Views don't come
  // through here, as they take their address from their source.
  void at(ggml_tensor * t, size_t offset) { ASSERT_EQ(ggml_backend_tensor_alloc(buf, t, base + offset), GGML_STATUS_SUCCESS); }
};

TEST(MetalFusionFind, EncodeModeRefusesOverlappingResults) {
  // each tensor of the chain is 1 KiB; `add_at` places the chain's result
  struct Case {
    const char * name;
    size_t add_at;
    int want;
  };
  // The norm fills bytes 1024 to 2048 and the product 4096 to 5120. A result at exactly 1024
  // counts as in place; at 1280 or 4608 it only partly covers the other tensor, so the match falls
  // back to norm and mul, index 3.
  const Case cases[] = {
      {"disjoint", 8192, 4},
      {"in place over the norm", 1024, 4},
      {"overlapping the norm", 1024 + 256, 3},
      {"overlapping the product", 4096 + 512, 3},
  };
  for (const Case & cs : cases) {
    SCOPED_TRACE(cs.name);
    Ctx c;
    NormChain n = norm_chain(c);
    ggml_cgraph * gf = graph_of(c.ctx, {n.tail});
    // Weight and bias are 256 bytes each, so they fit at 2048 and 2304, clear of the other fixed
    // tensors.
    Placed p(16384);
    p.at(n.x, 0);
    p.at(n.norm, 1024);
    p.at(n.w, 2048);
    p.at(n.b, 2304);
    p.at(n.mul, 4096);
    p.at(n.add, cs.add_at);
    p.at(n.tail, 12288);
    EXPECT_EQ(find_at(gf, 0, GGML_METAL_FUSION_PLAN).pattern, 4) << "shapes alone always fuse";
    EXPECT_EQ(find_at(gf, 0, GGML_METAL_FUSION_ENCODE).pattern, cs.want);
  }
}

TEST(MetalFusionFind, EncodeModeAllowsViewsOfEarlierNodes) {
  // the sum may reuse the product's memory: the adds read views of the product, an earlier node
  Ctx c;
  ggml_cgraph * gf = nullptr;
  ggml_tensor * mul = nullptr;
  ggml_tensor * sum = expert_sum(c, 4, 16, 3, &gf, &mul);
  Placed p(65536);
  p.at(mul->src[0], 0);
  p.at(mul->src[1], 4096);
  // Placed before the loop, because the views below derive their addresses from the product.
  p.at(mul, 8192);
  for (int i = 0; i < gf->n_nodes; ++i) {
    ggml_tensor * t = gf->nodes[i];
    if (t->op == GGML_OP_VIEW) {
      ASSERT_EQ(ggml_backend_view_init(t), GGML_STATUS_SUCCESS);
    } else if (t->data == nullptr) {
      // The product takes 768 bytes from 8192, so the sum's 192 bytes at 8256 fall inside it.
      // Other nodes get 1024 bytes each from 32768 up, clear of everything else.
      p.at(t, t == sum ? 8192 + 64 : 32768 + 1024 * i);  // the sum overlaps the product
    }
  }
  EXPECT_EQ(find_at(gf, 0, GGML_METAL_FUSION_ENCODE).pattern, 20);

  // the same overlap on the product's computed input is a hazard
  Ctx c2;
  ggml_cgraph * gf2 = nullptr;
  ggml_tensor * mul2 = nullptr;
  ggml_tensor * sum2 = expert_sum(c2, 4, 16, 3, &gf2, &mul2, true);
  Placed p2(65536);
  // The experts are now the result of a scale node and fill bytes 0 to 768.
  p2.at(mul2->src[0], 0);
  p2.at(mul2->src[0]->src[0], 2048);
  p2.at(mul2->src[1], 4096);
  p2.at(mul2, 8192);
  for (int i = 0; i < gf2->n_nodes; ++i) {
    ggml_tensor * t = gf2->nodes[i];
    if (t->op == GGML_OP_VIEW) {
      ASSERT_EQ(ggml_backend_view_init(t), GGML_STATUS_SUCCESS);
    } else if (t->data == nullptr) {
      // Offset 64 puts the sum inside the experts, which the fused run reads.
      p2.at(t, t == sum2 ? 64 : 32768 + 1024 * i);
    }
  }
  EXPECT_EQ(find_at(gf2, 1, GGML_METAL_FUSION_PLAN).pattern, 20);
  // There is no shorter pattern to fall back to, as each expert sum fits one number of experts
  // only.
  EXPECT_EQ(find_at(gf2, 1, GGML_METAL_FUSION_ENCODE).pattern, -1);
}

TEST(MetalFusionFind, EncodeModeWantsTheAddedTensorsInOneBuffer) {
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "second sources in two buffers" : "one buffer");
    Ctx c;
    ggml_tensor * x = c.f32(32, 2);
    ggml_tensor * b0 = c.f32(32, 2);
    ggml_tensor * b1 = c.f32(32, 2);
    ggml_tensor * a0 = ggml_add(c.ctx, x, b0);
    ggml_tensor * a1 = ggml_add(c.ctx, a0, b1);
    ggml_tensor * tail = ggml_sqr(c.ctx, a1);
    ggml_cgraph * gf = graph_of(c.ctx, {tail});
    Placed p(8192), q(1024);
    p.at(x, 0);
    p.at(b0, 1024);
    // The rest of the layout is the same in both rounds, so only the change of buffer can alter
    // the answer.
    if (split) q.at(b1, 0); else p.at(b1, 2048);
    p.at(a0, 3072);
    p.at(a1, 4096);
    p.at(tail, 5120);
    EXPECT_EQ(find_at(gf, 0, GGML_METAL_FUSION_PLAN).pattern, 6);
    // Planning knows no buffers yet and accepts both. In encode mode a pair is the shortest add
    // pattern, so the split leaves nothing to fuse.
    EXPECT_EQ(find_at(gf, 0, GGML_METAL_FUSION_ENCODE).pattern, split ? -1 : 6);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(MetalFusionCollect, SpansTheRunsThatStartAtANode) {
  {
    // rms_norm + mul + add, then seven adds fused and an eighth left: 3 + 7 nodes
    Ctx c;
    NormChain n = norm_chain(c);
    ggml_tensor * cur = n.add;
    // These continue from the chain's add, so two runs follow each other without a gap. The
    // chain's own sqr isn't reachable from the output and stays out of the graph.
    for (int i = 0; i < 8; ++i) cur = ggml_add(c.ctx, cur, c.f32(64, 4));
    ggml_cgraph * gf = graph_of(c.ctx, {ggml_sqr(c.ctx, cur)});
    const auto idxs = compute_nodes(gf);
    // The argument is a node index. The answer covers consecutive runs, and not just the first.
    EXPECT_EQ(ggml_metal_fusion_collect_ops(gf, idxs[0]), 10);
    EXPECT_EQ(ggml_metal_fusion_collect_ops(gf, idxs[10]), 1) << "the eighth add";
  }
  {
    // twenty adds: the matcher sees sixteen of them, two runs of seven and one of two
    Ctx c;
    ggml_cgraph * gf = graph_of(c.ctx, {add_chain(c, 20)});
    // 7 + 7 + 2: a run of adds ends at seven, and the last two inside the window still make a
    // pair.
    EXPECT_EQ(ggml_metal_fusion_collect_ops(gf, compute_nodes(gf)[0]), 16);
    EXPECT_EQ(ggml_metal_fusion_collect_ops(gf, compute_nodes(gf)[16]), 4) << "the remaining four";
  }
  {
    // the expert sum spans its views
    Ctx c;
    ggml_cgraph * gf = nullptr;
    expert_sum(c, 3, 16, 3, &gf);
    // One product, three views and two adds. The matcher would call this three nodes, but here
    // every graph node in the span counts.
    EXPECT_EQ(ggml_metal_fusion_collect_ops(gf, 0), 6);
    EXPECT_EQ(gf->nodes[1]->op, GGML_OP_VIEW);
    EXPECT_EQ(ggml_metal_fusion_collect_ops(gf, 1), 1) << "a view spans itself";
  }
}

// ---------------------------------------------------------------------------------------------
// Keeping the sources of fused runs allocated

struct Dep {
  // One request to the allocator: keep the memory of `tensor` until `until` has been computed.
  const ggml_tensor * tensor;
  const ggml_tensor * until;
  bool operator==(const Dep & o) const { return tensor == o.tensor && until == o.until; }
};
// Has the shape of the allocator's callback. The first argument must be the address of a
// std::vector<Dep>.
void record(void * ud, ggml_tensor * t, ggml_tensor * until) { static_cast<std::vector<Dep> *>(ud)->push_back({t, until}); }

TEST(MetalFusionApply, KeepsEverySourceUntilTheRunsLastNode) {
  Ctx c;
  NormChain n = norm_chain(c);
  ggml_tensor * first_add = nullptr;
  // The eight adds start behind the sqr, which fits no pattern and so separates the two runs.
  ggml_tensor * cur = n.tail;
  std::vector<ggml_tensor *> adds, bs;
  for (int i = 0; i < 8; ++i) {
    bs.push_back(c.f32(64, 4));
    cur = ggml_add(c.ctx, cur, bs.back());
    adds.push_back(cur);
  }
  (void) first_add;
  ggml_cgraph * gf = graph_of(c.ctx, {cur});
  std::vector<Dep> deps;
  ggml_metal_fusion_apply(&deps, record, gf);

  // A fused run reads all its sources up to its end, so each is held until the last node, n.add,
  // and not just until its direct reader. The order is node by node, first source before second,
  // and the comparison below depends on it.
  std::vector<Dep> want = {{n.x, n.add}, {n.norm, n.add}, {n.w, n.add}, {n.mul, n.add}, {n.b, n.add}};
  // sqr stands alone; then seven adds fuse and the eighth stands alone
  want.push_back({n.tail, adds[6]});
  for (int i = 0; i < 7; ++i) {
    // The first add reads n.tail, recorded above; each later one reads the add before it. The
    // eighth add runs alone and asks for nothing.
    if (i > 0) want.push_back({adds[i - 1], adds[6]});
    want.push_back({bs[i], adds[6]});
  }
  EXPECT_EQ(deps, want);
}

// a CPU back end that prepares its graphs as the Metal back end does
void optimize_like_metal(ggml_backend_t, ggml_cgraph * gf, ggml_backend_graph_optimize_params * params) {
  // The pass can only pass on its requests through this callback, so a scheduler that doesn't
  // supply it must stop the test.
  GGML_ASSERT(params && params->add_alloc_dep);
  ggml_metal_fusion_apply(params->user_data, params->add_alloc_dep, gf);
}

// Runs the same graph with and without the pass: the plain round shows that the allocator does
// reuse memory here, so the separation in the other round comes from the pass.
TEST(MetalFusionApply, TheSchedulerKeepsFusedSourcesApart) {
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "with the fusion pass" : "plain CPU");
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_t backend = cpu;
    if (wrapped) {
      // The copy takes over the CPU back end's context, with one hook replaced. Only the old shell
      // is deleted, so the context is released once, by ggml_backend_free at the end.
      backend = new ggml_backend(*cpu);
      backend->iface.graph_optimize = optimize_like_metal;
      delete cpu;
    }
    Ctx c;
    NormChain n = norm_chain(c);
    ggml_set_input(n.x);
    ggml_set_input(n.w);
    ggml_set_input(n.b);
    // Without this flag the memory of the result could be reused before it is read back.
    ggml_set_output(n.tail);
    ggml_cgraph * gf = graph_of(c.ctx, {n.tail});

    ggml_backend_sched_t sched = ggml_backend_sched_new(&backend, nullptr, 1, GGML_DEFAULT_GRAPH_SIZE, false, true);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
    auto range = [](const ggml_tensor * t) {
      const char * p = static_cast<const char *>(t->data);
      return std::make_pair(p, p + ggml_nbytes(t));
    };
    auto apart = [&](const ggml_tensor * a, const ggml_tensor * b) {
      // The ranges are half-open, so tensors that merely touch count as apart.
      return range(a).second <= range(b).first || range(b).second <= range(a).first;
    };
    if (wrapped) {
      // the norm and the product stay alive until the add has run
      EXPECT_TRUE(apart(n.norm, n.mul));
      EXPECT_TRUE(apart(n.norm, n.add));
      EXPECT_TRUE(apart(n.mul, n.add));
    } else {
      // It's enough that one of the two pairs shares memory, as which one does is the allocator's
      // choice.
      EXPECT_FALSE(apart(n.norm, n.mul) && apart(n.mul, n.add)) << "the allocator reuses memory in place";
    }
    std::vector<float> x(256), w(64), b(64);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.1f * i);
    for (size_t i = 0; i < w.size(); ++i) w[i] = 0.5f + 0.01f * i, b[i] = -0.25f;
    // Data can be set only now, since the inputs got their memory from the allocation above.
    ggml_backend_tensor_set(n.x, x.data(), 0, x.size() * 4);
    ggml_backend_tensor_set(n.w, w.data(), 0, w.size() * 4);
    ggml_backend_tensor_set(n.b, b.data(), 0, b.size() * 4);
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
    std::vector<float> out(256);
    ggml_backend_tensor_get(n.tail, out.data(), 0, out.size() * 4);
    for (int r = 0; r < 4; ++r) {
      double ms = 0;
      for (int i = 0; i < 64; ++i) ms += double(x[r * 64 + i]) * x[r * 64 + i];
      // The 1e-6 must equal the epsilon in norm_chain. Each row of 64 is divided by its own root
      // mean square.
      const double inv = 1.0 / std::sqrt(ms / 64 + 1e-6);
      for (int i = 0; i < 64; ++i) {
        const double v = x[r * 64 + i] * inv * w[i] + b[i];
        EXPECT_NEAR(out[r * 64 + i], v * v, 1e-4) << r << "," << i;
      }
    }
    // The scheduler refers to the back end, so it goes first.
    ggml_backend_sched_free(sched);
    ggml_backend_free(backend);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(MetalFusionStats, CountOnlyWhileOn) {
  // Fusion is on and the debug level is 0, so statistics start switched off and there are no
  // labels.
  ggml_metal_fusion_info * off = ggml_metal_fusion_info_new(true, 0);
  EXPECT_FALSE(ggml_metal_fusion_stats_enabled(off));
  EXPECT_EQ(ggml_metal_fusion_n_labels(off), 0);
  ggml_metal_fusion_stats_count(off, &ggml_metal_fusion_table()[0]);  // ignored
  ggml_metal_fusion_stats_init(off);
  ggml_metal_fusion_stats_init(off);  // labels are built once
  EXPECT_EQ(ggml_metal_fusion_n_labels(off), 26);
  // Zero shows that the count made before the statistics were started was dropped, not kept for
  // later.
  EXPECT_EQ(ggml_metal_fusion_count(off, 0), 0u);
  // The counter is found from the pattern's place in the table, so the pointer has to come from
  // the table.
  ggml_metal_fusion_stats_count(off, &ggml_metal_fusion_table()[25]);
  EXPECT_EQ(ggml_metal_fusion_count(off, 25), 1u);

  const char * labels[30];
  uint64_t counts[30];
  // Returns the number of entries written: the 26 patterns here, though there is room for 30, and
  // never more than the capacity given.
  EXPECT_EQ(ggml_metal_fusion_stats_get(off, labels, counts, 30), 26);
  EXPECT_STREQ(labels[25], "SSM_CONV+UNARY");
  EXPECT_EQ(counts[25], 1u);
  // The counts may be left out with a null pointer, and a capacity below 26 cuts the list short.
  EXPECT_EQ(ggml_metal_fusion_stats_get(off, labels, nullptr, 2), 2);
  EXPECT_EQ(ggml_metal_fusion_stats_get(off, labels, counts, 0), 0);
  ggml_metal_fusion_info_free(off);

  // Switching fusion off doesn't switch off the statistics; the two settings are independent.
  ggml_metal_fusion_info * dbg = ggml_metal_fusion_info_new(false, 2);
  EXPECT_FALSE(ggml_metal_fusion_enabled(dbg));
  EXPECT_TRUE(ggml_metal_fusion_stats_enabled(dbg)) << "a positive debug level turns statistics on";
  EXPECT_EQ(ggml_metal_fusion_debug(dbg), 2);
  EXPECT_EQ(ggml_metal_fusion_n_labels(dbg), 26);
  ggml_metal_fusion_info_free(dbg);
}

}  // namespace
