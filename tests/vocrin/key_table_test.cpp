// Key tables: reading a file's keys into a record (defaults, types), the ranges in row order with
// bounds from other values and the file, token ids, layer counts against the file's layers, a
// table included in another, and the shared front-end keys.
#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "core/key_table.h"
#include "core/mel_frontend_file.h"
#include "test_family.h"

namespace {

using vocrin::KeyTable;

// The record of the included table; it knows nothing of the Record that holds it.
struct Inner {
  int width = 0, heads = 0;
};

struct Record {
  int layers = 0, width = 0, kv = 0, id = 0, window = 0;
  float eps = 0.0f, scale = 0.0f;
  bool tied = false;
  std::string act;
  Inner inner;
};

// The bound on heads is computed from the Inner being filled, so t.inner.width has to be read
// before it: a width of 8 allows 1 to 8 heads.
KeyTable<Inner> inner_table() {
  KeyTable<Inner> t("inner");
  t.u32("t.inner.width", VOCRIN_FIELD(width), 1, 64)
      .u32("t.inner.heads", VOCRIN_FIELD(heads), 1, [](const Inner& i) { return i.width; });
  return t;
}

// Built once, on first use, and shared by the tests. The row order matters: t.kv takes its default
// and upper bound from width, and t.id its vocabulary size, so t.width must come before both. The
// order also decides which bad key is reported and the indices used in the specs test.
const KeyTable<Record>& table() {
  static const KeyTable<Record> t = [] {
    KeyTable<Record> k("tiny");
    // The pattern ties the count to the tensor names: a file may not claim fewer layers than its
    // "blk.N." names show, nor more than it has tensors.
    k.layers("t.layers", VOCRIN_FIELD(layers), "blk.%d.")
        .u32("t.width", VOCRIN_FIELD(width), 1, 1024)
        .u32_or("t.kv", VOCRIN_FIELD(kv), [](const Record& r) { return int64_t(r.width); }, 1,
                [](const Record& r) { return int64_t(r.width); })
        .token("t.id", VOCRIN_FIELD(id), "t.width", [](const Record& r) { return int64_t(r.width); })
        .u32("t.window", VOCRIN_FIELD(window), 0, 0, 100)
        .f32("t.eps", VOCRIN_FIELD(eps))
        .f32("t.scale", VOCRIN_FIELD(scale), 1.0f, std::pair{0.5, 2.0})
        .flag("t.tied", VOCRIN_FIELD(tied), true)
        .text("t.act", VOCRIN_FIELD(act), "gelu")
        .include(inner_table(), VOCRIN_FIELD(inner));
    return k;
  }();
  return t;
}

// A file with two layers of tensors and every required key, then `edit`.
struct File {
  // A null edit leaves the valid base file, which holds the required keys alone, so each optional
  // row falls back to its default.
  explicit File(const std::function<void(gguf_context*)>& edit) {
    g = gguf_init_empty();
    // Room for the headers of 8 tensors, of which 5 are used. With no_alloc true they have names
    // and shapes but no data, enough for counting layers.
    ggml_init_params ip{8 * ggml_tensor_overhead(), nullptr, true};
    ctx = ggml_init(ip);
    // Five tensors but two layers: "blk.1." occurs twice and counts once, while "blk.x.w" has no
    // number and "out.w" lies outside the pattern.
    for (const char* name : {"blk.0.w", "blk.1.w", "blk.1.b", "blk.x.w", "out.w"}) {
      ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
      ggml_set_name(t, name);
      gguf_add_tensor(g, t);
    }
    gguf_set_val_u32(g, "t.layers", 2);
    gguf_set_val_u32(g, "t.width", 16);
    gguf_set_val_u32(g, "t.id", 3);
    gguf_set_val_f32(g, "t.eps", 1e-5f);
    gguf_set_val_u32(g, "t.inner.width", 8);
    gguf_set_val_u32(g, "t.inner.heads", 2);
    // Comes last so that an edit can overwrite or remove a key set above.
    if (edit) edit(g);
  }
  ~File() {
    gguf_free(g);
    ggml_free(ctx);
  }
  gguf_context* g;
  ggml_context* ctx;
};

// Reads a file with no optional key, then one that sets four of them.
TEST(KeyTable, ReadsKeysWithTheirDefaults) {
  File f(nullptr);
  Record r;
  ASSERT_EQ(table().read(f.g, &r), VOCRIN_STATUS_OK);
  EXPECT_EQ(r.layers, 2);
  EXPECT_EQ(r.width, 16);
  EXPECT_EQ(r.kv, 16) << "the default taken from t.width";
  EXPECT_EQ(r.id, 3);
  EXPECT_EQ(r.window, 0);
  EXPECT_FLOAT_EQ(r.scale, 1.0f);
  EXPECT_TRUE(r.tied);
  EXPECT_EQ(r.act, "gelu");
  EXPECT_EQ(r.inner.width, 8);
  EXPECT_EQ(r.inner.heads, 2);

  // Read into the same record, so the values left by the first file must be replaced: kv goes from
  // 16 to 4 and tied from true to false.
  File g([](gguf_context* c) {
    gguf_set_val_u32(c, "t.kv", 4);
    gguf_set_val_bool(c, "t.tied", false);
    gguf_set_val_str(c, "t.act", "relu");
    // Exactly the lower end of [0.5, 2], which shows that the bound is inclusive.
    gguf_set_val_f32(c, "t.scale", 0.5f);
  });
  ASSERT_EQ(table().read(g.g, &r), VOCRIN_STATUS_OK);
  EXPECT_EQ(r.kv, 4);
  EXPECT_FALSE(r.tied);
  EXPECT_EQ(r.act, "relu");
  EXPECT_FLOAT_EQ(r.scale, 0.5f);
}

// Each case spoils the valid file and gives the exact message expected, so a change of wording in
// the reader has to be made here too.
TEST(KeyTable, RefusesTheFirstBadKeyNamingIt) {
  struct Case {
    const char* what;
    std::function<void(gguf_context*)> edit;
    const char* message;
  };
  // The limits come from the base file. Width 16 makes 17 too many for t.kv and makes 16 the first
  // invalid t.id, since ids run from 0 to 15. Five tensors cap t.layers at 5, so 6 fails, and 1
  // falls short of the two layers present. A width of 0xFFFFFFFF turns into -1 as an int and is
  // caught by the lower bound of 1.
  const Case cases[] = {
      {"required key missing", [](gguf_context* g) { gguf_remove_key(g, "t.width"); },
       "tiny: required KV \"t.width\" missing or wrong type"},
      {"optional key of another type", [](gguf_context* g) { gguf_set_val_str(g, "t.window", "9"); },
       "tiny: KV t.window has wrong type"},
      {"optional flag of another type", [](gguf_context* g) { gguf_set_val_u32(g, "t.tied", 1); },
       "tiny: optional KV \"t.tied\" has wrong type"},
      {"constant bound", [](gguf_context* g) { gguf_set_val_u32(g, "t.window", 101); },
       "tiny: t.window=101 is outside [0, 100]"},
      {"a u32 past INT32_MAX", [](gguf_context* g) { gguf_set_val_u32(g, "t.width", 0xFFFFFFFFu); },
       "tiny: t.width=-1 is outside [1, 1024]"},
      {"bound from another key", [](gguf_context* g) { gguf_set_val_u32(g, "t.kv", 17); },
       "tiny: t.kv=17 is outside [1, 16]"},
      {"layer count above the tensors", [](gguf_context* g) { gguf_set_val_u32(g, "t.layers", 6); },
       "tiny: t.layers=6 is outside [1, 5]"},
      {"layer count below the file's layers", [](gguf_context* g) { gguf_set_val_u32(g, "t.layers", 1); },
       "tiny: t.layers=1 is below the 2 layers the file holds (blk.%d.)"},
      {"token id", [](gguf_context* g) { gguf_set_val_u32(g, "t.id", 16); },
       "tiny: t.id=16 is outside the vocabulary of 16 tokens (t.width)"},
      {"epsilon", [](gguf_context* g) { gguf_set_val_f32(g, "t.eps", -1.0f); }, "tiny: KV t.eps=-1 is outside (0, 1]"},
      {"float not finite", [](gguf_context* g) { gguf_set_val_f32(g, "t.scale", std::nanf("")); },
       "tiny: KV t.scale=nan is not a finite number"},
      {"float range", [](gguf_context* g) { gguf_set_val_f32(g, "t.scale", 3.0f); },
       "tiny: t.scale=3 is outside [0.5, 2]"},
      {"included row, its bound in the part", [](gguf_context* g) { gguf_set_val_u32(g, "t.inner.heads", 9); },
       "tiny: t.inner.heads=9 is outside [1, 8]"},
      {"first failing row wins", [](gguf_context* g) {
         // Both values are out of range, but the t.window row stands before the included rows, so
         // it alone is reported.
         gguf_set_val_u32(g, "t.window", 200);
         gguf_set_val_u32(g, "t.inner.width", 0);
       },
       "tiny: t.window=200 is outside [0, 100]"},
  };
  for (const Case& c : cases) {
    File f(c.edit);
    // In place before the read, so that it catches the refusal.
    vocrin_test::LogCapture log;
    Record r;
    EXPECT_EQ(table().read(f.g, &r), VOCRIN_STATUS_GGUF_LOAD_ERROR) << c.what;
    EXPECT_TRUE(log.contains(c.message)) << c.what << ": want \"" << c.message << "\"";
    // Exactly one line with the prefix shows that reading stops at the first bad row. Included
    // rows report under "tiny" as well, not under "inner".
    EXPECT_EQ(log.count("tiny: "), 1) << c.what << ": one refusal";
  }
}

// Specs can be listed without a file, so a bound that depends on the file or on another value is
// left empty.
TEST(KeyTable, SpecsListEveryRowWithItsConstantBounds) {
  const auto specs = table().specs();
  // Nine rows of the table itself and the two included ones, which come last as indices 9 and 10.
  ASSERT_EQ(specs.size(), 11u);
  EXPECT_EQ(specs[0].key, "t.layers");
  EXPECT_EQ(specs[0].lo, 1);
  EXPECT_FALSE(specs[0].hi) << "the file's tensor count";
  EXPECT_FALSE(specs[2].required);
  EXPECT_FALSE(specs[2].hi) << "t.kv's bound is t.width";
  EXPECT_EQ(specs[4].hi, 100);
  EXPECT_EQ(specs[10].key, "t.inner.heads");
  EXPECT_EQ(specs[10].type, vocrin::KeyType::u32);
}

TEST(FrontendKeys, ReadTheChainAndGiveTheMelConfiguration) {
  // The norm is given here as an option; the file built below has no key for it.
  const vocrin::KeyTable<vocrin::FrontendHParams> t =
      vocrin::frontend_keys({.mel_norm = "slaney", .windows = true});
  // Builds a valid front-end file and applies the edit last. The caller owns the returned context
  // and has to free it.
  auto file = [](const std::function<void(gguf_context*)>& edit) {
    gguf_context* g = gguf_init_empty();
    gguf_set_val_str(g, "stt.frontend.type", "mel");
    gguf_set_val_u32(g, "stt.frontend.num_mels", 80);
    gguf_set_val_u32(g, "stt.frontend.sample_rate", 16000);
    gguf_set_val_u32(g, "stt.frontend.n_fft", 400);
    gguf_set_val_u32(g, "stt.frontend.win_length", 400);
    gguf_set_val_u32(g, "stt.frontend.hop_length", 160);
    gguf_set_val_str(g, "stt.frontend.window", "hann_periodic");
    gguf_set_val_str(g, "stt.frontend.normalize", "global");
    for (const char* k : {"stt.frontend.dither", "stt.frontend.pre_emphasis", "stt.frontend.f_min"})
      gguf_set_val_f32(g, k, 0.0f);
    // Half the sample rate of 16000, the highest frequency such audio can hold.
    gguf_set_val_f32(g, "stt.frontend.f_max", 8000.0f);
    gguf_set_val_u32(g, "stt.frontend.n_samples", 2560);
    if (edit) edit(g);
    return g;
  };
  gguf_context* g = file(nullptr);
  vocrin::FrontendHParams fe;
  ASSERT_EQ(t.read(g, &fe), VOCRIN_STATUS_OK);
  // The file is gone before the record is used, so the checks below also need fe to hold its own
  // copies of the strings.
  gguf_free(g);
  const vocrin::MelFrontendConfig c = vocrin::mel_config_of(fe);
  EXPECT_EQ(c.num_mels, 80);
  EXPECT_EQ(c.n_fft, 400);
  EXPECT_EQ(c.hop_length, 160);
  EXPECT_EQ(c.window, "hann_periodic");
  EXPECT_EQ(c.normalize, "global");
  // Not set by the file: the padding mode comes from a default.
  EXPECT_EQ(c.pad_mode, "reflect");
  EXPECT_FLOAT_EQ(c.f_max, 8000.0f);
  EXPECT_EQ(fe.mel_norm, "slaney");
  EXPECT_EQ(fe.n_samples, 2560);
  EXPECT_TRUE(vocrin::mel_config_problem(c, true).empty());

  // Some limits depend on other keys of the file: a window of 401 is refused because n_fft is 400.
  // Each message is matched without the "frontend: " prefix, which the loop adds.
  const std::pair<std::function<void(gguf_context*)>, const char*> refused[] = {
      {[](gguf_context* x) { gguf_set_val_u32(x, "stt.frontend.n_fft", 0); },
       "stt.frontend.n_fft=0 is outside [1, 32768]"},
      {[](gguf_context* x) { gguf_set_val_u32(x, "stt.frontend.win_length", 401); },
       "stt.frontend.win_length=401 is outside [1, 400]"},
      {[](gguf_context* x) { gguf_set_val_u32(x, "stt.frontend.hop_length", 1000000); },
       "stt.frontend.hop_length=1000000 is outside [1, 400]"},
      {[](gguf_context* x) { gguf_set_val_u32(x, "stt.frontend.sample_rate", 2); },
       "stt.frontend.sample_rate=2 is outside [1000, 384000]"},
      {[](gguf_context* x) { gguf_set_val_u32(x, "stt.frontend.nb_max_frames", 12002); },
       "stt.frontend.nb_max_frames=12002 is outside [0, 12001]"},
      {[](gguf_context* x) { gguf_remove_key(x, "stt.frontend.window"); },
       "required KV \"stt.frontend.window\" missing or wrong type"},
  };
  // EXPECT is used and not ASSERT, so a failing case still frees its file and the later ones run.
  for (const auto& [edit, message] : refused) {
    gguf_context* bad = file(edit);
    vocrin_test::LogCapture log;
    EXPECT_EQ(t.read(bad, &fe), VOCRIN_STATUS_GGUF_LOAD_ERROR) << message;
    EXPECT_TRUE(log.contains(std::string("frontend: ") + message)) << message;
    gguf_free(bad);
  }
}

}  // namespace
