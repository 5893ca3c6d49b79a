// Our relative-position attention kernel against torch, on the operand layout of the conformer's
// graph (head views of [hd * H, T, B] projections), with the position table's three forms (whole,
// a limited window, a cache in front of the queries) and the masks the conformer adds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ggml_ext/rel_attention.h"
#include "kit/kit.h"

namespace {

// keys: [Tk, 1, 1, B], padding; chunks: [Tk, Tq, 1, 1]; tail: [Tk, Tq, 1, 1], the last 7 queries
// (padding frames) see no key
enum class Mask { none, keys, chunks, tail };

// Tq and Tk count queries and keys, L the rows of the position table. With L = Tq + Tk - 1 and
// offset = Tq - 1, j - i + offset runs over 0 .. L - 1 for query i and key j, so each pair has a
// row. A shorter table covers a window: L = 14 with offset 10 spans j - i from -10 to 3.
struct Case {
  int64_t hd, H, Tq, Tk, B, L, offset;
  Mask mask0, mask1;
  float value_scale;
  const char* what;
  bool shared = false;  // one table of position rows for every head (Shaw's relative positions)
};

// x [hd * H, T, B] -> [hd, T, H, B] (a strided view)
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int64_t hd, int64_t H) {
  // Nothing is copied: the reshape splits a frame into its heads and the permute swaps heads and
  // frames, so consecutive frames of one head stay hd * H floats apart, 192 for three heads of 64.
  // The reshape needs x to be contiguous.
  return ggml_permute(ctx, ggml_reshape_4d(ctx, x, hd, H, x->ne[1], x->ne[2]), 0, 2, 1, 3);
}

// Returns the mask with the key as the fastest axis and writes its shape to ne. Mask::none has no
// branch of its own and would fall into the chunked one, so callers test for it first.
std::vector<float> mask_values(Mask kind, const Case& c, std::vector<int64_t>* ne) {
  std::vector<float> m;
  if (kind == Mask::keys) {  // the last 3 b keys of utterance b are padding
    *ne = {c.Tk, 1, 1, c.B};
    m.assign(size_t(c.Tk * c.B), 0.0f);
    // Utterance 0 loses no key; with Tk = 53, utterance 2 loses keys 47 to 52.
    for (int64_t b = 0; b < c.B; ++b)
      for (int64_t j = c.Tk - 3 * b; j < c.Tk; ++j) m[size_t(b * c.Tk + j)] = -INFINITY;
  } else if (kind == Mask::tail) {
    *ne = {c.Tk, c.Tq, 1, 1};
    m.assign(size_t(c.Tk * c.Tq), 0.0f);
    // Even queries are closed with -inf and odd ones with a huge finite number, so both ways of
    // hiding a whole row are exercised. With Tq = 60 these are queries 53 to 59. Tq has to be at
    // least 7, or the index would start below zero.
    for (int64_t i = c.Tq - 7; i < c.Tq; ++i)
      for (int64_t j = 0; j < c.Tk; ++j) m[size_t(i * c.Tk + j)] = i % 2 == 0 ? -INFINITY : -1e30f;
  } else {  // chunks of 4 queries see their own chunk and everything before, the cache included
    *ne = {c.Tk, c.Tq, 1, 1};
    m.assign(size_t(c.Tk * c.Tq), 0.0f);
    // j - (Tk - Tq) is the key's position counted from the first query, negative for cached
    // frames, which therefore stay visible. With Tq = 6 and Tk = 26, queries 0 to 3 lose keys 24
    // and 25 (positions 4 and 5), one by -inf and one by -10000; queries 4 and 5 have the limit 8
    // and lose none.
    for (int64_t i = 0; i < c.Tq; ++i)
      for (int64_t j = 0; j < c.Tk; ++j)
        if (j - (c.Tk - c.Tq) >= (i / 4 + 1) * 4) m[size_t(i * c.Tk + j)] = j % 2 == 0 ? -INFINITY : -10000.0f;
  }
  return m;
}

// Works in two passes: the first writes a model file per case and keeps our result, the second
// compares after a single reference run over all the files. The index i ties cases, paths and ours
// together, so the three must grow in step.
TEST(GgmlExtRelAttention, MatchesTorch) {
  const Case cases[] = {
      {128, 2, 125, 125, 1, 249, 124, Mask::none, Mask::none, 1.0f, "Parakeet's heads over 10 s: the whole table"},
      {64, 3, 70, 70, 1, 14, 10, Mask::none, Mask::none, 1.0f, "a window of 10 left and 3 right"},
      {32, 2, 150, 150, 1, 5, 2, Mask::none, Mask::none, 3.0f, "a narrow window: most tiles of a block see no row"},
      {16, 2, 6, 26, 1, 31, 5, Mask::chunks, Mask::none, 1.0f, "a cache of 20 frames before 6 queries, chunked"},
      {40, 2, 53, 53, 3, 105, 52, Mask::keys, Mask::chunks, 1.0f, "a batch with padding and chunks, heads of 40"},
      {5, 3, 17, 17, 2, 33, 16, Mask::keys, Mask::none, 4.0f, "heads of 5, large scores"},
      {120, 1, 49, 130, 1, 178, 48, Mask::none, Mask::none, 1.0f, "one query past a block, a partial key tile"},
      {64, 2, 60, 60, 2, 119, 59, Mask::keys, Mask::tail, 1.0f, "padding queries that see no key give zeros"},
      {128, 8, 200, 200, 3, 399, 199, Mask::tail, Mask::none, 1.0f, "Granite's blocks of 200 frames, one table", true},
      {32, 3, 53, 53, 2, 105, 52, Mask::keys, Mask::none, 2.0f, "one table, a batch with padding", true},
  };
  std::vector<std::string> paths;
  std::vector<std::vector<float>> ours;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t E = c.hd * c.H;
    const float scale = 1.0f / std::sqrt(float(c.hd));
    vocrin_kit::ModelWriter w(uint32_t(c.hd + c.Tq + c.L));
    // The reference run is handed only file paths, so the head count, scale, offset and table form
    // travel in the file beside the operands.
    w.set_str("kit.block", "ggml_ext.rel_attention");
    w.set_u32("cfg.heads", uint32_t(c.H));
    w.set_f32("cfg.scale", scale);
    w.set_i32("cfg.offset", int32_t(c.offset));
    w.set_u32("cfg.shared_pos", c.shared ? 1u : 0u);
    // value_scale enlarges queries, keys and position rows, and with them the scores; the values
    // stay at 1, since they do not enter the softmax.
    w.add("in.qu", {E, c.Tq, c.B}, c.value_scale);
    w.add("in.qv", {E, c.Tq, c.B}, c.value_scale);
    w.add("in.k", {E, c.Tk, c.B}, c.value_scale);
    w.add("in.v", {E, c.Tk, c.B}, 1.0f);
    w.add("in.pos", {c.shared ? c.hd : E, c.L}, c.value_scale);
    const Mask masks[2] = {c.mask0, c.mask1};
    for (int i = 0; i < 2; ++i)
      if (masks[i] != Mask::none) {
        std::vector<int64_t> ne;
        const std::vector<float> m = mask_values(masks[i], c, &ne);
        w.add_values(i == 0 ? "mask0" : "mask1", ne, m);
      }
    // The number in the name keeps the files apart: they all have to exist until the reference run
    // after the loop.
    paths.push_back(vocrin_kit::temp_file("rel_attn_" + std::to_string(paths.size()) + ".gguf"));
    ASSERT_TRUE(w.write(paths.back()));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(paths.back()));
    // Rebuilt for each compute call. Refused operands return nullptr, which shows up as an empty
    // result.
    auto kernel = [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
      vocrin::ggml_ext::RelPositions rel;
      rel.qv = heads(ctx, m.tensor("in.qv"), c.hd, c.H);
      // A shared table is already [hd, L] and only gains a head axis of 1. Otherwise a row holds
      // all heads, [hd * H, L], and is rearranged to [hd, L, H], then copied so that each head's
      // rows are contiguous.
      rel.pos = c.shared ? ggml_reshape_3d(ctx, m.tensor("in.pos"), c.hd, c.L, 1)
                         : ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, m.tensor("in.pos"), c.hd, c.H, c.L),
                                                       0, 2, 1, 3));
      rel.offset = c.offset;
      ggml_tensor* qu = heads(ctx, m.tensor("in.qu"), c.hd, c.H);
      ggml_tensor* k = heads(ctx, m.tensor("in.k"), c.hd, c.H);
      ggml_tensor* v = heads(ctx, m.tensor("in.v"), c.hd, c.H);
      ggml_tensor* m0 = m.tensor("mask0");
      ggml_tensor* m1 = m.tensor("mask1");
      if (!vocrin::ggml_ext::rel_attention_supported(qu, k, v, rel, m0, m1)) return nullptr;
      return ggml_reshape_3d(ctx, vocrin::ggml_ext::rel_attention(ctx, qu, k, v, rel, m0, m1, scale), E, c.Tq, c.B);
    };
    const std::vector<float> got = vocrin_kit::compute(kernel, {}, 3);
    ASSERT_FALSE(got.empty()) << "operands refused";
    const std::vector<float> one = vocrin_kit::compute(kernel, {}, 1);
    ASSERT_EQ(one.size(), got.size());
    // Comparing bytes is stricter than the tolerance used against the reference: even 0 and -0
    // count as different.
    EXPECT_EQ(std::memcmp(one.data(), got.data(), got.size() * sizeof(float)), 0) << "the same bits at 1 and 3 threads";
    ours.push_back(got);
  }
  ASSERT_TRUE(vocrin_kit::run_reference(paths));
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(vocrin_kit::all_close(ours[i], vocrin_kit::read_reference(paths[i]), vocrin_kit::kF32Tolerance));
  }
}

TEST(GgmlExtRelAttention, RefusesOperandsItCannotTake) {
  // The last field is no_alloc: the context holds tensor headers without data, so the support
  // check can be asked about shapes, types and strides alone.
  ggml_init_params p{ggml_tensor_overhead() * 64, nullptr, true};
  ggml_context* ctx = ggml_init(p);
  auto t = [&](ggml_type type, int64_t hd, int64_t T, int64_t H, int64_t B = 1) {
    return ggml_new_tensor_4d(ctx, type, hd, T, H, B);
  };
  ggml_tensor* q = t(GGML_TYPE_F32, 64, 32, 2, 2);
  ggml_tensor* kv = t(GGML_TYPE_F32, 64, 50, 2, 2);
  // 81 rows are 32 + 50 - 1 and the offset is 32 - 1, the whole table for 32 queries and 50 keys.
  vocrin::ggml_ext::RelPositions rel{q, t(GGML_TYPE_F32, 64, 81, 2), 31};
  // This accepted set is the baseline the refused ones depart from in one respect apiece, so a
  // refusal can be put down to that respect. It also shows both mask shapes: one row per batch
  // item, and one row per query shared by the batch.
  EXPECT_TRUE(vocrin::ggml_ext::rel_attention_supported(q, kv, kv, rel, t(GGML_TYPE_F32, 50, 1, 1, 2),
                                                        t(GGML_TYPE_F32, 50, 32, 1, 1)));
  const vocrin::ggml_ext::RelPositions wide_pos{q, t(GGML_TYPE_F32, 64, 81, 2, 2), 31};
  const vocrin::ggml_ext::RelPositions other_qv{t(GGML_TYPE_F32, 64, 31, 2, 2), rel.pos, 31};
  const vocrin::ggml_ext::RelPositions f16_pos{q, t(GGML_TYPE_F16, 64, 81, 2), 31};
  const struct {
    ggml_tensor *q, *k, *v;
    vocrin::ggml_ext::RelPositions rel;
    ggml_tensor* mask;
    const char* what;
  } refused[] = {
      {q, t(GGML_TYPE_F16, 64, 50, 2, 2), kv, rel, nullptr, "F16 keys"},
      {q, kv, kv, f16_pos, nullptr, "F16 position rows"},
      {q, kv, kv, wide_pos, nullptr, "position rows per batch item"},
      {q, kv, kv, other_qv, nullptr, "position queries of another shape"},
      {t(GGML_TYPE_F32, 136, 32, 2, 2), t(GGML_TYPE_F32, 136, 50, 2, 2), t(GGML_TYPE_F32, 136, 50, 2, 2),
       {t(GGML_TYPE_F32, 136, 32, 2, 2), t(GGML_TYPE_F32, 136, 81, 2), 31}, nullptr, "head size above 128"},
      {q, kv, t(GGML_TYPE_F32, 64, 49, 2, 2), rel, nullptr, "key and value counts differ"},
      {q, t(GGML_TYPE_F32, 64, 50, 2, 1), t(GGML_TYPE_F32, 64, 50, 2, 1), rel, nullptr, "batch sizes differ"},
      {q, kv, kv, rel, t(GGML_TYPE_F32, 49, 32, 1, 1), "a mask over other keys"},
      {q, kv, kv, rel, t(GGML_TYPE_F32, 50, 31, 1, 1), "a mask over other queries"},
      {q, kv, kv, rel, t(GGML_TYPE_F32, 50, 32, 2, 1), "a mask per head"},
      {q, kv, kv, rel, t(GGML_TYPE_F16, 50, 32, 1, 1), "an F16 mask"},
      {q, kv, kv, rel, ggml_transpose(ctx, t(GGML_TYPE_F32, 32, 50, 1, 1)), "a mask of strided rows"},
  };
  for (const auto& r : refused)
    EXPECT_FALSE(vocrin::ggml_ext::rel_attention_supported(r.q, r.k, r.v, r.rel, r.mask, nullptr)) << r.what;
  using Prefix = vocrin::ggml_ext::KvPrefix;
  // 20 early keys before the 50 of kv make 70, and a mask has to span them all. The table keeps
  // its 81 rows although j - i + 31 now reaches 100, so a row for each pair is not a condition.
  ggml_tensor* early = t(GGML_TYPE_F32, 64, 20, 2, 2);
  EXPECT_TRUE(vocrin::ggml_ext::rel_attention_supported(q, kv, kv, rel, t(GGML_TYPE_F32, 70, 32, 1, 1), nullptr,
                                                        Prefix{early, early}));
  EXPECT_FALSE(vocrin::ggml_ext::rel_attention_supported(q, kv, kv, rel, t(GGML_TYPE_F32, 50, 32, 1, 1), nullptr,
                                                         Prefix{early, early}))
      << "a mask over the keys without the prefix";
  EXPECT_FALSE(vocrin::ggml_ext::rel_attention_supported(q, kv, kv, rel, nullptr, nullptr,
                                                         Prefix{early, t(GGML_TYPE_F32, 64, 19, 2, 2)}))
      << "prefix key and value counts differ";
  EXPECT_FALSE(vocrin::ggml_ext::rel_attention_supported(q, kv, kv, rel, nullptr, nullptr, Prefix{early, nullptr}))
      << "a prefix of keys alone";
  EXPECT_FALSE(vocrin::ggml_ext::rel_attention_supported(q, kv, kv, rel, nullptr, nullptr,
                                                         Prefix{t(GGML_TYPE_F16, 64, 20, 2, 2), early}))
      << "F16 prefix keys";
  ggml_free(ctx);
}

// Keys and values read as a prefix (a stream's cache) and the rest give the bits of the same keys
// in one piece, wherever the split falls against the packed groups of eight and the tiles of 64.
TEST(GgmlExtRelAttention, ReadsAPrefixAsTheKeysInOnePiece) {
  // Tp is the length of the prefix. 70 = 8 * 8 + 6 splits a group of eight, 3 splits the very
  // first group, and 64 falls exactly on a tile edge.
  const struct {
    int64_t hd, H, Tq, Tp, B;
    bool chunks;
    const char* what;
  } cases[] = {
      {128, 2, 2, 70, 1, true, "a stream step: 70 cached frames and 2 new ones"},
      {64, 3, 14, 70, 1, true, "14 new frames: the keys cross a tile"},
      {40, 2, 9, 3, 2, false, "a short prefix inside the first group, a batch"},
      {16, 1, 1, 64, 1, false, "one query after a whole tile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Keys count over prefix and rest together: 70 cached frames and 2 new ones give Tk = 72 and L
    // = 73, with offset 1 below.
    const int64_t E = c.hd * c.H, Tk = c.Tp + c.Tq, L = c.Tq + Tk - 1;
    vocrin_kit::ModelWriter w(uint32_t(c.hd + c.Tp));
    w.add("in.qu", {E, c.Tq, c.B}, 1.0f);
    w.add("in.qv", {E, c.Tq, c.B}, 1.0f);
    w.add("in.k", {E, Tk, c.B}, 1.0f);
    w.add("in.v", {E, Tk, c.B}, 1.0f);
    w.add("in.pos", {E, L}, 1.0f);
    if (c.chunks) {
      std::vector<float> m(size_t(Tk * c.Tq), 0.0f);
      for (int64_t j = 0; j < 5; ++j) m[size_t(j)] = -INFINITY;  // unfilled cache slots of the first query
      w.add_values("mask", {Tk, c.Tq, 1, 1}, m);
    }
    const std::string path = vocrin_kit::temp_file("rel_attn_prefix.gguf");
    ASSERT_TRUE(w.write(path));
    vocrin_kit::CpuModel m;
    ASSERT_TRUE(m.open(path));
    auto run = [&](bool split) {
      return vocrin_kit::compute(
          [&](ggml_context* ctx, ggml_cgraph*) -> ggml_tensor* {
            vocrin::ggml_ext::RelPositions rel;
            rel.qv = heads(ctx, m.tensor("in.qv"), c.hd, c.H);
            rel.pos = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, m.tensor("in.pos"), c.hd, c.H, L), 0, 2, 1, 3));
            rel.offset = c.Tq - 1;
            ggml_tensor* qu = heads(ctx, m.tensor("in.qu"), c.hd, c.H);
            // Cuts n frames out of the stored tensor. With a batch, the view leaves a gap between
            // one item's frames and the next's, and the reshape in heads() takes only contiguous
            // data, hence the copy.
            auto rows = [&](const char* name, int64_t from, int64_t n) {
              ggml_tensor* x = m.tensor(name);
              return heads(ctx,
                           ggml_cont(ctx, ggml_view_3d(ctx, x, E, n, c.B, x->nb[1], x->nb[2], size_t(from) * x->nb[1])),
                           c.hd, c.H);
            };
            // Stays empty in the unsplit run. When split, the same stored frames are dealt out as
            // Tp for the prefix and Tq for k and v, while mask, table and offset stay as they are.
            vocrin::ggml_ext::KvPrefix prefix;
            ggml_tensor *k = heads(ctx, m.tensor("in.k"), c.hd, c.H), *v = heads(ctx, m.tensor("in.v"), c.hd, c.H);
            if (split) {
              prefix = {rows("in.k", 0, c.Tp), rows("in.v", 0, c.Tp)};
              k = rows("in.k", c.Tp, c.Tq), v = rows("in.v", c.Tp, c.Tq);
            }
            ggml_tensor* mask = m.tensor("mask");
            if (!vocrin::ggml_ext::rel_attention_supported(qu, k, v, rel, mask, nullptr, prefix)) return nullptr;
            return ggml_reshape_3d(
                ctx, vocrin::ggml_ext::rel_attention(ctx, qu, k, v, rel, mask, nullptr, 0.125f, prefix), E, c.Tq, c.B);
          },
          {}, 2);
    };
    const std::vector<float> whole = run(false), split = run(true);
    ASSERT_FALSE(whole.empty());
    ASSERT_EQ(split.size(), whole.size()) << "operands refused";
    EXPECT_EQ(std::memcmp(split.data(), whole.data(), whole.size() * sizeof(float)), 0);
  }
}

}  // namespace
