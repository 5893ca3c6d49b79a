// The decoder's cache sizing and records, the prefill mask and chunk length, the fused gate/up
// weights, and the batched greedy driver over a step graph whose next token is looked up by
// utterance and position (each utterance at its own position, the end token kept, the token
// and width caps, rows that stay inside the cache, abort).
#include <gtest/gtest.h>

#include <ggml-alloc.h>
#include <ggml-cpu.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/causal_lm/causal_lm.h"
#include "core/graph/compute.h"
#include "kit/kit.h"
#include "test_family.h"

namespace {

namespace clm = vocrin::causal_lm;

TEST(CausalCache, CapacityGrowsInCoarseStepsUnderTheCap) {
  struct Case {
    int32_t needed, cap, want;
  };
  // 9000 goes to 12288, which is 3 * 4096 and not the next power of two. 5000 would grow to 8192
  // but the cap of 6000 wins, and a cap of 0 or less gives 0.
  for (const Case& c : {Case{1, 8192, 1024}, Case{1024, 8192, 1024}, Case{1025, 8192, 2048}, Case{4096, 8192, 4096},
                        Case{4097, 8192, 8192}, Case{5000, 6000, 6000}, Case{100, 0, 0}, Case{100, -1, 0},
                        Case{9000, 1 << 20, 12288}})
    EXPECT_EQ(clm::kv_capacity(c.needed, c.cap), c.want) << c.needed << " under " << c.cap;
}

TEST(CausalCache, InitNamesZeroesAndLaysOutEveryLayerAndSequence) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  for (int32_t kv_type : {0, 1}) {
    for (int32_t n_seq : {1, 3}) {
      clm::KvCache c;
      // 2 layers x 2 heads x 4 values a position, 5 positions.
      ASSERT_TRUE(clm::kv_init_batched(&c, cpu, 5, 2, 2, 4, kv_type, n_seq));
      const bool batched = n_seq > 1;
      EXPECT_STREQ(ggml_get_name(c.k), batched ? "kv_self_k_batched" : "kv_self_k");
      EXPECT_STREQ(ggml_get_name(c.v), batched ? "kv_self_v_batched" : "kv_self_v");
      EXPECT_EQ(c.k->type, kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32);
      EXPECT_EQ(ggml_n_dims(c.k), 1);
      // 5 * 2 * 2 * 4 = 80 values for one sequence and 240 for three, all in one flat tensor, so
      // layers and sequences are found by offset.
      EXPECT_EQ(ggml_nelements(c.k), 5 * 2 * 2 * 4 * n_seq);
      EXPECT_EQ(c.n_ctx, 5);
      EXPECT_EQ(c.n_seq, n_seq);
      EXPECT_EQ(c.n_used, 0);
      // The buffer starts as 0xAB so that the zeros found afterwards must have come from the
      // tensor.
      std::vector<uint8_t> bytes(ggml_nbytes(c.v), 0xAB);
      ggml_backend_tensor_get(c.v, bytes.data(), 0, bytes.size());
      for (uint8_t b : bytes) ASSERT_EQ(b, 0);
      // Both counters are made non-zero so that their reset can be seen. release() clears the
      // tensors, the buffer and the counters but leaves n_ctx and n_seq as they were.
      c.n_used = c.n_past = 3;
      c.release();
      EXPECT_EQ(c.k, nullptr);
      EXPECT_EQ(c.buffer, nullptr);
      EXPECT_EQ(c.ctx, nullptr);
      EXPECT_EQ(c.n_used + c.n_past, 0);
      EXPECT_EQ(c.n_ctx, 5);
      EXPECT_EQ(c.n_seq, n_seq);
    }
  }
  vocrin_test::LogCapture log;
  clm::KvCache c;
  EXPECT_FALSE(clm::kv_init(&c, cpu, 5, 2, 2, 4, 2));
  EXPECT_TRUE(log.contains("causal_lm kv_init: unsupported kv_type=2"));
  EXPECT_FALSE(clm::kv_init_batched(&c, cpu, 5, 2, 2, 4, 2, 4));
  EXPECT_TRUE(log.contains("causal_lm kv_init_batched: unsupported kv_type=2"));
  EXPECT_EQ(c.buffer, nullptr);
  ggml_backend_free(cpu);
}

// Row i of a mask: 'o' for an open position, 'x' for -inf.
std::vector<std::string> mask_rows(int32_t n_kv, int32_t T, int32_t n_past, bool* ok) {
  std::vector<ggml_fp16_t> m(size_t(n_kv) * size_t(T));
  *ok = clm::prefill_mask(m.data(), n_kv, T, n_past);
  std::vector<std::string> rows;
  if (!*ok) return rows;
  for (int32_t i = 0; i < T; ++i) {
    std::string r;
    for (int32_t j = 0; j < n_kv; ++j) {
      const float v = ggml_fp16_to_fp32(m[size_t(i * n_kv + j)]);
      r += v == 0.0f ? 'o' : (std::isinf(v) && v < 0 ? 'x' : '?');
    }
    rows.push_back(r);
  }
  return rows;
}

TEST(CausalCache, PrefillMaskOpensEachRowUpToItsOwnPosition) {
  bool ok = false;
  // Row i opens n_past + i + 1 columns: with 2 past positions the three rows open 3, 4 and 5 of 8.
  EXPECT_EQ(mask_rows(8, 3, 2, &ok), (std::vector<std::string>{"oooxxxxx", "ooooxxxx", "oooooxxx"}));
  EXPECT_TRUE(ok);
  EXPECT_EQ(mask_rows(3, 3, 0, &ok), (std::vector<std::string>{"oxx", "oox", "ooo"}));
  vocrin_test::LogCapture log;
  mask_rows(4, 3, 2, &ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(log.contains("causal_lm prefill mask: bad geometry (max_n_kv=4 T_chunk=3 n_past=2)"));
  for (auto [n_kv, T, past] : {std::tuple{0, 1, 0}, std::tuple{4, 0, 0}, std::tuple{4, 1, -1}}) {
    mask_rows(n_kv, T, past, &ok);
    EXPECT_FALSE(ok) << n_kv << " " << T << " " << past;
  }
  EXPECT_FALSE(clm::prefill_mask(nullptr, 4, 1, 0));
}

TEST(CausalCache, PrefillChunkReadsTheEnvironmentWithinItsRange) {
  struct Case {
    const char* value;  // null: unset
    int32_t want;
    bool warned;
  };
  for (const Case& c : {Case{nullptr, 2048, false}, Case{"", 2048, false}, Case{"1", 1, false},
                        Case{"32768", 32768, false}, Case{"512", 512, false}, Case{"32769", 2048, true},
                        Case{"0", 2048, true}, Case{"-5", 2048, true}, Case{"abc", 2048, true},
                        Case{"12x", 2048, true}}) {
    // The variable changes between cases and each call must see the new value, so prefill_chunk()
    // may not remember its first reading.
    if (c.value != nullptr) setenv("VOCRIN_PREFILL_CHUNK", c.value, 1);
    else unsetenv("VOCRIN_PREFILL_CHUNK");
    vocrin_test::LogCapture log;
    EXPECT_EQ(clm::prefill_chunk(), c.want) << (c.value ? c.value : "(unset)");
    const std::string line = std::string("VOCRIN_PREFILL_CHUNK=") + (c.value ? c.value : "") +
                             " out of range (1..32768) — using 2048";
    EXPECT_EQ(log.contains(line), c.warned) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process, so later tests would otherwise run with the last
  // value.
  unsetenv("VOCRIN_PREFILL_CHUNK");
}

// ---- fused gate/up ------------------------------------------------------------------------

TEST(GateUpPack, PacksGateRowsThenUpRowsByteForByte) {
  vocrin_kit::ModelWriter w(3);
  for (int l = 0; l < 2; ++l) {
    // Q8_0 stores 32 values in 34 bytes, so a row of 64 takes 68 bytes and 6 rows take 408. The
    // size refusal below follows from this: 8 fused rows are 544 bytes against 408 + 408.
    w.add("gate." + std::to_string(l), {64, 6}, 1.0f, GGML_TYPE_Q8_0);
    w.add("up." + std::to_string(l), {64, 6}, 1.0f, GGML_TYPE_Q8_0);
  }
  w.add("f32_up", {64, 6});
  const std::string path = vocrin_kit::temp_file("gate_up.gguf");
  ASSERT_TRUE(w.write(path));
  vocrin_kit::CpuModel m;
  ASSERT_TRUE(m.open(path));
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_tensor* fused[2] = {nullptr, nullptr};
  std::vector<vocrin::GateUpEntry> entries;
  for (int l = 0; l < 2; ++l)
    entries.push_back({m.tensor("gate." + std::to_string(l)), m.tensor("up." + std::to_string(l)), &fused[l]});
  vocrin::GateUpPack pack;
  ASSERT_EQ(vocrin::pack_gate_up(cpu, 64, 6, entries, &pack, "test"), VOCRIN_STATUS_OK);
  // The scheduler prefers to run an operation on the backend that holds its weights, and it knows
  // weights by this buffer usage.
  EXPECT_EQ(ggml_backend_buffer_get_usage(pack.buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  auto bytes = [](ggml_tensor* t) {
    std::vector<uint8_t> b(ggml_nbytes(t));
    ggml_backend_tensor_get(t, b.data(), 0, b.size());
    return b;
  };
  for (int l = 0; l < 2; ++l) {
    ASSERT_NE(fused[l], nullptr);
    EXPECT_EQ(fused[l]->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(fused[l]->ne[0], 64);
    EXPECT_EQ(fused[l]->ne[1], 12);
    // Rows lie one after another in memory, so the fused tensor should equal the gate's bytes
    // followed by the up's, with no requantizing.
    std::vector<uint8_t> want = bytes(entries[size_t(l)].gate), up = bytes(entries[size_t(l)].up);
    want.insert(want.end(), up.begin(), up.end());
    EXPECT_EQ(bytes(fused[l]), want) << "layer " << l;
  }
  // The fused tensors live in the pack, so fused[] is not read after this point; the gate and up
  // tensors belong to m and serve the refusals below.
  pack.release();
  EXPECT_EQ(pack.buffer, nullptr);
  EXPECT_EQ(pack.ctx, nullptr);

  // Refusals, each with its message.
  ggml_tensor* slot = nullptr;
  struct Refusal {
    ggml_backend_t backend;
    int32_t hidden, inter;
    std::vector<vocrin::GateUpEntry> entries;
    vocrin_status want;
    std::string line;
  };
  const std::vector<Refusal> refusals = {
      {nullptr, 64, 6, entries, VOCRIN_STATUS_GGUF_LOAD_ERROR, "test: pack_gate_up invalid args (hidden=64 intermediate=6 n=2)"},
      {cpu, 0, 6, entries, VOCRIN_STATUS_GGUF_LOAD_ERROR, "test: pack_gate_up invalid args (hidden=0 intermediate=6 n=2)"},
      {cpu, 64, -1, entries, VOCRIN_STATUS_GGUF_LOAD_ERROR, "test: pack_gate_up invalid args (hidden=64 intermediate=-1 n=2)"},
      {cpu, 64, 6, {}, VOCRIN_STATUS_GGUF_LOAD_ERROR, "test: pack_gate_up invalid args (hidden=64 intermediate=6 n=0)"},
      {cpu, 64, 6, {entries[0], {entries[1].gate, nullptr, &slot}}, VOCRIN_STATUS_GGUF_LOAD_ERROR,
       "test: pack_gate_up entry 1 has null member"},
      {cpu, 64, 6, {{entries[0].gate, entries[0].up, nullptr}}, VOCRIN_STATUS_GGUF_LOAD_ERROR,
       "test: pack_gate_up entry 0 has null member"},
      {cpu, 64, 6, {{entries[0].gate, m.tensor("f32_up"), &slot}}, VOCRIN_STATUS_GGUF_LOAD_ERROR,
       "test: pack_gate_up entry 0 gate/up type mismatch (8 vs 0)"},
      // The fused tensor is 64 x 8 rows of Q8_0, the pair only 64 x 12.
      {cpu, 64, 4, entries, VOCRIN_STATUS_GGUF_LOAD_ERROR, "test: pack_gate_up size mismatch (544 vs 408 + 408)"},
  };
  for (const Refusal& r : refusals) {
    vocrin_test::LogCapture log;
    // A new pack per case, so a null buffer afterwards says something about this call. slot is
    // shared by the cases and must still be null after each of them.
    vocrin::GateUpPack p;
    EXPECT_EQ(vocrin::pack_gate_up(r.backend, r.hidden, r.inter, r.entries, &p, "test"), r.want) << r.line;
    EXPECT_TRUE(log.contains(r.line)) << r.line;
    EXPECT_EQ(p.buffer, nullptr) << r.line;
    EXPECT_EQ(slot, nullptr) << r.line;
  }
  ggml_backend_free(cpu);
}

// ---- batched greedy driver ----------------------------------------------------------------

constexpr int32_t kVocab = 16, kEnd = 15, kMaxKv = 8;

// Declared ahead of Driver, whose constructor installs it; the definition needs the complete type
// and comes after.
int32_t ask(void* h);

// A step graph for B utterances whose next token is table[b][position]; every step also writes
// its rows into a [1, kMaxKv, B] tensor, so a row outside the cache fails the computation.
struct Driver {
  vocrin_model model;
  vocrin_session session;
  ggml_backend_sched_t sched = nullptr;
  int32_t B;
  // One column more than the cache has rows, so position kMaxKv, where an utterance stands once
  // the cache is full, can still be looked up.
  std::vector<float> table;  // [kVocab, kMaxKv + 1, B]
  vocrin::EncDecStepIO io;
  std::vector<std::string> mask_log;  // mask rows of every step, per utterance 'o' / 'x'
  int asked = 0, abort_from = 1 << 30;

  Driver(int32_t b, const std::vector<std::vector<int32_t>>& next)
      : B(b), table(size_t(kVocab * (kMaxKv + 1) * b), 0.0f) {
    model.placement.backends.push_back(ggml_backend_cpu_init());
    session.model = &model;
    session.n_threads = 1;
    session.abort_callback = ask;
    session.abort_user_data = this;
    sched = ggml_backend_sched_new(model.placement.backends.data(), nullptr, 1, 1024, false, true);
    // A one-hot column per utterance and position, so argmax returns exactly the scripted token.
    // Utterance 1 at position 7 with token 15 sets entry (1 * 9 + 7) * 16 + 15 = 271.
    for (int32_t u = 0; u < b; ++u)
      for (int32_t p = 0; p <= kMaxKv; ++p) table[size_t((u * (kMaxKv + 1) + p) * kVocab + next[size_t(u)][size_t(p)])] = 1;
    EXPECT_TRUE(vocrin::graph::reset_compute_ctx(&session, 1 << 20));
    ggml_context* ctx = session.compute_ctx;
    auto input = [&](ggml_type t, int64_t a, int64_t bb, int64_t c, int64_t e) {
      ggml_tensor* x = ggml_new_tensor_4d(ctx, t, a, bb, c, e);
      ggml_set_input(x);
      // Marked as output too, which keeps the allocator from reusing the memory: the table is
      // uploaded once and must survive all steps, and mask_row reads the mask after the decode.
      ggml_set_output(x);
      return x;
    };
    ggml_tensor* tab = input(GGML_TYPE_F32, kVocab, kMaxKv + 1, B, 1);
    ggml_tensor* rows = input(GGML_TYPE_F32, 1, kMaxKv, B, 1);
    io.tokens = input(GGML_TYPE_I32, B, 1, 1, 1);
    io.positions = input(GGML_TYPE_I32, B, 1, 1, 1);
    io.kv_slots = input(GGML_TYPE_I64, 1, B, 1, 1);
    io.kq_mask = input(GGML_TYPE_F16, kMaxKv, 1, 1, B);
    // With positions reshaped to [1, B], ggml_get_rows takes its row for utterance b from slice b
    // of the table, which gives an utterance its own script.
    ggml_tensor* picked = ggml_get_rows(ctx, tab, ggml_reshape_2d(ctx, io.positions, 1, B));  // [kVocab, 1, B]
    io.next_tokens = ggml_argmax(ctx, ggml_reshape_2d(ctx, picked, kVocab, B));
    ggml_set_output(io.next_tokens);
    // The tokens are scaled to 0 because their value does not matter here; the cast ties the input
    // into the graph, and the result is the row written at kv_slots.
    ggml_tensor* one = ggml_scale(ctx, ggml_reshape_3d(ctx, ggml_cast(ctx, io.tokens, GGML_TYPE_F32), 1, 1, B), 0.0f);
    io.graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(io.graph, ggml_set_rows(ctx, rows, one, io.kv_slots));
    ggml_build_forward_expand(io.graph, io.next_tokens);
    // No operation uses the mask, so it is added by itself; otherwise it would get no memory and
    // the driver could not fill it.
    ggml_build_forward_expand(io.graph, io.kq_mask);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, io.graph));
    ggml_backend_tensor_set(tab, table.data(), 0, table.size() * sizeof(float));
  }
  ~Driver() { ggml_backend_sched_free(sched); }

  std::string mask_row(int32_t b) const {
    std::vector<ggml_fp16_t> m(size_t(kMaxKv * B));
    ggml_backend_tensor_get(io.kq_mask, m.data(), 0, ggml_nbytes(io.kq_mask));
    std::string s;
    for (int32_t i = 0; i < kMaxKv; ++i) s += ggml_fp16_to_fp32(m[size_t(b * kMaxKv + i)]) == 0.0f ? 'o' : 'x';
    return s;
  }
};

int32_t ask(void* h) {
  auto* self = static_cast<Driver*>(h);
  return ++self->asked >= self->abort_from ? 1 : 0;
}

using Lists = std::vector<std::vector<int32_t>>;

TEST(CausalDecode, EachUtteranceRunsAtItsOwnPositionUntilItsEnd) {
  // Token at position p of each utterance; kEnd ends it.
  const Lists next = {
      {0, 0, 4, 5, kEnd, 0, 0, 0, 0},   // u0 from position 2: 4, 5, end
      {0, 0, 0, 0, 0, 0, 0, 0, 0},      // u1 inactive
      {kEnd, 0, 0, 0, 0, 0, 0, 0, 0},   // u2: its first token is already the end
      {7, 7, 7, 7, 7, 7, 7, 7, 7},      // u3 from position 0: stops at M = 4 tokens in its list
      {9, 9, 9, 9, 9, 9, 9, 9, 9},      // u4 from position 6: stops at the cache's end
  };
  Driver d(5, next);
  clm::DecodeState st;
  st.active = {true, false, true, true, true};
  // For an active utterance the pending token is already the last entry of its list, and position
  // is where that token will be fed.
  st.token = {3, 1, kEnd, 6, 8};
  st.position = {2, 0, 0, 0, 6};
  Lists out = {{3}, {}, {kEnd}, {6}, {8}};
  clm::DecodeStats stats;
  std::vector<bool> truncated;
  ASSERT_EQ(clm::batched_greedy_decode(&d.session, d.sched, d.io, 5, kMaxKv, kEnd, 4, &st, &out, &stats, &truncated),
            VOCRIN_STATUS_OK);
  EXPECT_EQ(out[0], (std::vector<int32_t>{3, 4, 5, kEnd}));
  EXPECT_EQ(out[1], (std::vector<int32_t>{}));
  EXPECT_EQ(out[2], (std::vector<int32_t>{kEnd}));
  EXPECT_EQ(out[3], (std::vector<int32_t>{6, 7, 7, 7}));
  EXPECT_EQ(out[4], (std::vector<int32_t>{8, 9, 9}));  // positions 6, 7: the cache ends at 8
  // u0 and u3 both take three steps: u0 feeds positions 2, 3 and 4 and then has its end token, u3
  // goes from one token to the limit of 4.
  EXPECT_EQ(stats.steps, 3);
  EXPECT_GE(stats.elapsed_us, 0);
  // u0 also has 4 tokens, but its fourth is the end token, so it counts as finished and not as
  // truncated.
  EXPECT_EQ(truncated, (std::vector<bool>{false, false, false, true, true}));
  EXPECT_EQ(st.position, (std::vector<int32_t>{5, 0, 0, 3, 8}));
  EXPECT_EQ(st.token, (std::vector<int32_t>{kEnd, 1, kEnd, 7, 9}));
  // The last step's mask: each row open up to the position fed, inactive rows shut.
  EXPECT_EQ(d.mask_row(0), "oooooxxx");
  EXPECT_EQ(d.mask_row(1), "xxxxxxxx");
  EXPECT_EQ(d.mask_row(3), "oooxxxxx");
  // u4 stopped a step before u0 and u3, and its row is still open over the whole cache.
  EXPECT_EQ(d.mask_row(4), "oooooooo");
}

TEST(CausalDecode, AFinishedUtteranceKeepsWritingInsideTheCache) {
  // u0 fills the cache at once while u1 keeps going; u0 then stands at kMaxKv.
  Driver d(2, {{2, 2, 2, 2, 2, 2, 2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, kEnd, 0}});
  // u0 feeds the last row, 7, in the first step and then stands at 8, one past the end. u1 needs
  // eight steps, so in the other seven u0's slot has to be kept below 8 or writing the row would
  // fail the computation.
  clm::DecodeState st{{true, true}, {2, 1}, {kMaxKv - 1, 0}};
  Lists out = {{2}, {1}};
  std::vector<bool> truncated;
  ASSERT_EQ(clm::batched_greedy_decode(&d.session, d.sched, d.io, 2, kMaxKv, kEnd, 100, &st, &out, nullptr, &truncated),
            VOCRIN_STATUS_OK);
  EXPECT_EQ(out[0], (std::vector<int32_t>{2, 2}));
  // The end token arrives at position 7, with the cache just full; that still counts as an ending,
  // as the truncated flags show.
  EXPECT_EQ(out[1], (std::vector<int32_t>{1, 1, 2, 3, 4, 5, 6, 7, kEnd}));
  EXPECT_EQ(st.position[0], kMaxKv);
  EXPECT_EQ(truncated, (std::vector<bool>{true, false}));
}

TEST(CausalDecode, AbortStopsBetweenStepsKeepingTheTokensSoFar) {
  Driver d(1, {{1, 2, 3, 4, 5, 6, 7, 8, 9}});
  // The first two calls let a step run and the third stops the decode, so two tokens join the one
  // in the list.
  d.abort_from = 3;
  clm::DecodeState st{{true}, {0}, {0}};
  Lists out = {{0}};
  EXPECT_EQ(clm::batched_greedy_decode(&d.session, d.sched, d.io, 1, kMaxKv, kEnd, 100, &st, &out),
            VOCRIN_STATUS_ABORTED);
  EXPECT_TRUE(d.session.aborted);
  EXPECT_EQ(out[0], (std::vector<int32_t>{0, 1, 2}));
  // The abort callback would still ask for a stop here, so this result shows that the null state
  // is rejected first.
  EXPECT_EQ(clm::batched_greedy_decode(&d.session, d.sched, d.io, 1, kMaxKv, kEnd, 100, nullptr, &out),
            VOCRIN_STATUS_INVALID_ARGUMENT);
}

}  // namespace
