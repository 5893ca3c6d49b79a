// FunASR-Nano: the instruction, audio tokens, limits and budget, the chat prompt, the load checks,
// the session, runs of scripted decoders (a transcript, an end token first, an exhausted budget, a
// context too small, input too short), the network against torch, and the batch on both paths.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/causal_lm/decoder.h"
#include "funasr_nano/funasr_nano.h"
#include "funasr_nano/tiny_funasr_nano.h"
#include "kit/kit.h"
#include "kit/loaded.h"
#include "test_family.h"
#include "kit/load_refused.h"

namespace {

namespace f = vocrin::funasr_nano;
using namespace funasr_nano_test;

// A null language and an empty one give the same text, so callers need not tell them apart.
// Turning ITN off adds a clause before the closing colon, and the language, when present, stands
// ahead of that clause.
TEST(FunAsrNanoPrompt, InstructionNamesTheLanguageAndTheTextNormalisation) {
  struct Case {
    const char* language;
    bool itn;
    const char* want;
  };
  // The failure message swaps a null language for "none", because a null char pointer must not be
  // streamed.
  for (const Case& c : {Case{"en", false, "语音转写成en，不进行文本规整："}, Case{nullptr, true, "语音转写："},
                        Case{"", true, "语音转写："}, Case{"", false, "语音转写，不进行文本规整："},
                        Case{"zh", true, "语音转写成zh："}})
    EXPECT_EQ(f::instruction_text(c.language, c.itn), c.want) << (c.language ? c.language : "none") << " " << c.itn;
}

TEST(FunAsrNanoLimits, AudioTokensContextBudgetAndAudioLimit) {
  // With the low frame rate on, the count is the number of LFR frames divided by 8 and rounded up:
  // 8 gives 1, 9 gives 2, 17 gives 3. With it off, each frame is a token, so 9 stays 9. Zero
  // frames give zero tokens rather than one.
  for (auto [T_lfr, low, want] : {std::tuple{8, true, 1}, std::tuple{9, true, 2}, std::tuple{1, true, 1},
                                  std::tuple{16, true, 2}, std::tuple{17, true, 3}, std::tuple{9, false, 9},
                                  std::tuple{0, true, 0}})
    EXPECT_EQ(f::audio_token_count(T_lfr, low), want) << T_lfr << " " << low;
  // A requested length of zero or below means the model's own maximum, and a larger request is cut
  // to that maximum. Only a request between the two is taken as it stands, such as 600 out of
  // 1024.
  for (auto [n_ctx, want] : {std::pair{0, 1024}, std::pair{1024, 1024}, std::pair{4096, 1024}, std::pair{600, 600},
                             std::pair{-5, 1024}})
    EXPECT_EQ(f::context_length(n_ctx, 1024), want) << n_ctx;
  // 480 ms an audio token: 8 LFR frames of 6 hops of 10 ms.
  EXPECT_EQ(vocrin::causal_lm::generation_budget(480.0, 21, 4096), 256) << "120 tokens for 10.08 s, at least 256";
  // 50 audio tokens last 24 s, and at 12 output tokens a second that makes 288, which is above the
  // floor of 256, so here the duration decides.
  EXPECT_EQ(vocrin::causal_lm::generation_budget(480.0, 50, 4096), 288);
  f::FunAsrNanoHparams hp;
  hp.fe.hop_length = 160;
  hp.fe.sample_rate = 16000;
  hp.fe.lfr_n = 6;
  struct Case {
    int P;
    bool low;
    uint64_t want;
  };
  // The limit is what remains of the context after 304 reserved positions, times the length of an
  // audio token. For 1024 positions 720 remain: at 480 ms each that is 345600 ms, and at 60 ms for
  // a single LFR frame (6 hops of 10 ms) it is 43200 ms. At 304 nothing remains, at 305 one token
  // does, and a context of 0 must give 0 instead of wrapping round in the unsigned result.
  for (const Case& c : {Case{304, true, 0}, Case{305, true, 480}, Case{1024, true, 345600}, Case{1024, false, 43200},
                        Case{0, true, 0}}) {
    hp.dec.max_position_embeddings = c.P;
    hp.adaptor.use_low_frame_rate = c.low;
    EXPECT_EQ(f::max_audio_ms(hp), c.want) << c.P << " " << c.low;
  }
  hp.dec.max_position_embeddings = 1024;
  // With an LFR step of zero an audio token covers no time, so the limit is 0 even though the
  // context has room.
  hp.fe.lfr_n = 0;
  EXPECT_EQ(f::max_audio_ms(hp), 0u);
}

// A loaded tiny model and a session.
struct Loaded : vocrin_kit::LoadedFile<f::FunAsrNanoModel, f::FunAsrNanoSession> {
  // The default n_ctx of 0 leaves the context at the model's maximum; the tests of tight contexts
  // pass their own number. The lambda captures by value, so it holds its own copies of the
  // constructor's arguments.
  explicit Loaded(const std::string& path, int32_t n_ctx = 0, int32_t kv_type = 0)
      : LoadedFile(path, [=](vocrin_session_params& p) { p.n_ctx = n_ctx, p.kv_type = kv_type, p.n_threads = 2; }) {}
  // Hides the base class's run of the same name and forwards to it with a filled parameter record.
  // The defaults, no language and default ITN, are the ones that prompt() below reproduces.
  vocrin_status run(const std::vector<float>& pcm, const char* language = nullptr,
                    int32_t itn = VOCRIN_CONTROL_DEFAULT) const {
    vocrin_run_params rp;
    vocrin_run_params_init(&rp);
    rp.language = language;
    rp.itn = itn;
    return LoadedFile::run(pcm, &rp);
  }
  // The prompt the run builds for `samples`, with no language and ITN off.
  std::vector<int32_t> prompt(size_t samples, int32_t* prefix = nullptr) const {
    std::vector<float> feats;
    // The features come from the same chirp that the tests feed to the run, so T_lfr and the
    // number of placeholders agree with it. The token count below is taken with the low frame rate
    // on, so this helper fits only models written with that setting.
    const int32_t T_lfr = m()->fbank->compute(chirp(int(samples)).data(), int64_t(samples), feats);
    std::vector<int32_t> ids;
    int32_t at = 0;
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a vector.
    EXPECT_EQ(f::build_prompt(m()->tok, kImStart, kImEnd, nullptr, false, f::audio_token_count(T_lfr, true), &ids, &at),
              VOCRIN_STATUS_OK);
    if (prefix != nullptr) *prefix = at;
    return ids;
  }
};

TEST(FunAsrNanoPrompt, ChatTurnsAroundTheInstructionAndTheAudioPlaceholders) {
  Loaded l(write_model("funasr_prompt.gguf"));
  // write_model gives an empty path when writing fails, so this check also stops the test when
  // there was no file to load.
  ASSERT_NE(l.session, nullptr);
  const auto& tok = l.m()->tok;
  // The loader looks these ids up by piece. The line break is id 10 because the first 256 ids
  // equal their byte values.
  EXPECT_EQ(l.m()->chat.im_start, kImStart);
  EXPECT_EQ(l.m()->chat.newline, kNewline);
  EXPECT_EQ(l.m()->chat.assistant, kAssistant);
  for (auto [language, itn] : {std::pair{"en", false}, std::pair{"ja", true}}) {
    SCOPED_TRACE(language);
    std::vector<int32_t> ids;
    // Starts at -1, so a call that never sets the prefix fails the check below.
    int32_t prefix = -1;
    ASSERT_EQ(f::build_prompt(tok, kImStart, kImEnd, language, itn, 3, &ids, &prefix), VOCRIN_STATUS_OK);
    // Must hold before the decode further down, which takes prefix - 1 as an unsigned length.
    ASSERT_GT(prefix, 0);
    // The role name is expected as nine byte ids although the vocabulary has a whole "assistant"
    // piece: the tokenizer's only merge joins a space and "w", so ordinary text never combines
    // into that piece.
    const std::vector<int32_t> tail = {kImEnd, kNewline, kImStart, 'a', 's', 's', 'i', 's', 't', 'a', 'n', 't',
                                       kNewline};
    ASSERT_EQ(ids.size(), size_t(prefix) + 3 + tail.size());
    // Placeholders carry id 0, which is also the piece for byte 0. The audio span is therefore
    // known by its position, from prefix on, and not by its ids.
    EXPECT_EQ(std::vector<int32_t>(ids.begin() + prefix, ids.begin() + prefix + 3), std::vector<int32_t>(3, 0));
    EXPECT_EQ(std::vector<int32_t>(ids.begin() + prefix + 3, ids.end()), tail) << "the opened assistant turn";
    // Decoding starts after the first id, the opening marker, which the marker list below accounts
    // for. The instruction is split into UTF-8 bytes, one id each, so equal text here also shows
    // that no byte was lost or reordered.
    const std::string head = tok.decode(ids.data() + 1, size_t(prefix) - 1);
    EXPECT_EQ(head, "system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n" +
                        f::instruction_text(language, itn));
    // Only the two markers are special: the role names are spelled out in bytes.
    std::vector<int32_t> markers;
    // Ids from kEnd up are the pieces that are not single bytes, so this filter would also catch a
    // whole-word role piece. The expected list has three openings and two closings, since the
    // assistant turn stays open for the decoder to continue.
    for (int32_t id : ids)
      if (id >= kEnd) markers.push_back(id);
    EXPECT_EQ(markers, (std::vector<int32_t>{kImStart, kImEnd, kImStart, kImEnd, kImStart}));
    EXPECT_EQ(tok.decode(tail.data(), tail.size()), "<|im_end|>\n<|im_start|>assistant\n");
  }
  // Markers back to back and at the ends of the text.
  std::vector<int32_t> ids;
  // Adjacent markers must add no ids between them, and a marker that ends the text must add none
  // after it.
  ASSERT_EQ(f::tokenize_chat_text(tok, kImStart, kImEnd, "<|im_end|><|im_start|>a<|im_end|>", &ids), VOCRIN_STATUS_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{kImEnd, kImStart, 'a', kImEnd}));
  ids.clear();
  ASSERT_EQ(f::tokenize_chat_text(tok, kImStart, kImEnd, "x<|im_start", &ids), VOCRIN_STATUS_OK);
  EXPECT_EQ(tok.decode(ids.data(), ids.size()), "x<|im_start") << "an unclosed marker is text";
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kImStart), 0);
}

TEST(FunAsrNanoLoad, RefusesInconsistentFilesWithTheirMessage) {
  using Case = vocrin_kit::Change<Geometry>;
  const std::string p = "stt.funasr_nano.";
  // Each case changes a geometry and names the message that must result. An int_keys entry
  // replaces the key but leaves the tensors at the size the geometry fields give. A value of -1
  // leaves the key out, while i32_keys keeps the value and changes only its type, so 3 blocks
  // written as INT32 are reported like a missing key. Where two pieces are dropped, the message
  // names "<|im_end|>", which shows that it is looked up before "user".
  const std::vector<Case> cases = {
      {"one block", [](Geometry& g) { g.n_blocks = 1; },
       "funasr_nano: encoder hparams invalid (n_blocks=1 tp_blocks=2 d_model=32 d_input=56 n_heads=2 d_ff=48 kernel=5"},
      {"even kernel", [](Geometry& g) { g.kernel = 4; }, "kernel=4 — kernel must be positive and odd)"},
      {"encoder heads", [](Geometry& g) { g.enc_heads = 3; },
       "funasr_nano: encoder d_model (32) not divisible by n_heads (3)"},
      {"input width", [&](Geometry& g) { g.int_keys[p + "encoder.d_input"] = 50; },
       "funasr_nano: encoder d_input (50) must equal num_mels (8) × lfr_m (7) = 56"},
      {"attention", [&](Geometry& g) { g.str_keys[p + "encoder.attention_type"] = "conformer"; },
       "funasr_nano: unsupported encoder attention type \"conformer\""},
      {"adaptor heads", [](Geometry& g) { g.d_head = 4; },
       "funasr_nano: adaptor llm_dim (32) != n_heads (4) * d_head (4)"},
      {"adaptor activation", [&](Geometry& g) { g.str_keys[p + "adaptor.activation"] = "gelu"; },
       "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
      {"no kv heads", [&](Geometry& g) { g.int_keys[p + "decoder.n_kv_heads"] = 0; },
       "funasr_nano: decoder hparams must be positive"},
      {"kv heads", [](Geometry& g) { g.kv_heads = 3; }, "funasr_nano: dec n_heads (4) not divisible by n_kv_heads (3)"},
      {"decoder activation", [&](Geometry& g) { g.str_keys[p + "decoder.activation"] = "gelu"; },
       "funasr_nano: unsupported decoder activation \"gelu\""},
      {"untied", [&](Geometry& g) { g.bool_keys[p + "decoder.tie_word_embeddings"] = false; },
       "funasr_nano: decoder.tie_word_embeddings=false is not supported"},
      {"llm width", [&](Geometry& g) {
         // Both keys change together: 2 heads of width 8 make 16, so the adaptor agrees with
         // itself and the load gets as far as comparing it with the decoder's width of 32.
         // Changing llm_dim alone would stop at the heads check.
         g.int_keys[p + "adaptor.llm_dim"] = 16;
         g.int_keys[p + "adaptor.n_heads"] = 2;
       }, "funasr_nano: adaptor.llm_dim (16) != decoder.hidden_size (32)"},
      {"front end", [](Geometry& g) { g.str_keys["stt.frontend.type"] = "mel"; },
       "funasr_nano: unsupported frontend type \"mel\""},
      {"window", [](Geometry& g) { g.str_keys["stt.frontend.window"] = "hann"; },
       "funasr_nano: unsupported frontend window \"hann\""},
      {"normalize", [](Geometry& g) { g.str_keys["stt.frontend.normalize"] = "per_feature"; },
       "funasr_nano: unsupported frontend normalize \"per_feature\" (only \"none\" is implemented"},
      {"fbank style", [](Geometry& g) { g.str_keys["stt.frontend.fbank_style"] = "kaldi"; },
       "funasr_nano: unsupported fbank_style \"kaldi\""},
      {"adaptor input", [&](Geometry& g) { g.int_keys[p + "adaptor.encoder_dim"] = 16; },
       "funasr_nano: adaptor.encoder_dim (16) != encoder.d_model (32)"},
      {"cmvn", [](Geometry& g) { g.bool_keys["stt.frontend.apply_cmvn"] = true; },
       "funasr_nano: stt.frontend.apply_cmvn=true is not supported"},
      {"no newline piece", [](Geometry& g) { g.drop_pieces = {"\xC4\x8A"}; },
       "funasr_nano: chat-template piece \"\xC4\x8A\" not in tokenizer"},
      {"first missing piece", [](Geometry& g) { g.drop_pieces = {"user", "<|im_end|>"}; },
       "funasr_nano: chat-template piece \"<|im_end|>\" not in tokenizer"},
      {"vocabulary", [&](Geometry& g) {
         // The extra piece raises both the tokenizer and the written vocabulary size to 265. The
         // next line then puts the key back to 264, so that the two disagree.
         g.extra_tokens = 1;
         g.int_keys[p + "decoder.vocab_size"] = kVocab;
       },
       "funasr_nano: tokenizer vocab (265) != decoder vocab_size (264)"},
      {"signed key", [&](Geometry& g) { g.i32_keys[p + "encoder.n_blocks"] = 3; },
       "funasr_nano: required KV \"stt.funasr_nano.encoder.n_blocks\" missing or wrong type"},
      {"missing key", [&](Geometry& g) { g.int_keys[p + "decoder.max_position_embeddings"] = -1; },
       "funasr_nano: required KV \"stt.funasr_nano.decoder.max_position_embeddings\" missing or wrong type"},
      {"missing tensor", [](Geometry& g) { g.leave_out = {"enc.tp_norm.bias"}; },
       "funasr_nano: missing tensor \"enc.tp_norm.bias\""},
      {"gate and up types", [](Geometry& g) { g.types["dec.layers.1.ffn.up.weight"] = GGML_TYPE_F16; },
       "funasr_nano: ffn gate/up dtype mismatch at layer 1"},
  };
  vocrin_kit::expect_changes_refused(cases, "funasr_refuse_",
                                     [](const std::string& name, const Geometry& g) { return write_model(name, g); });
}

TEST(FunAsrNanoLoad, AcceptsTheVariantsTheFileMayHave) {
  const std::string p = "stt.funasr_nano.";
  struct Case {
    const char* what;
    std::function<void(Geometry&)> change;
  };
  // Most of these variants leave stt.variant out and one writes it empty; both must yield the
  // default name checked below.
  for (const Case& c : {Case{"no second stack", [](Geometry& g) { g.tp_blocks = 0; }},
                        Case{"swish", [&](Geometry& g) { g.str_keys[p + "decoder.activation"] = "swish"; }},
                        Case{"tied named", [&](Geometry& g) { g.bool_keys[p + "decoder.tie_word_embeddings"] = true; }},
                        Case{"empty variant", [](Geometry& g) { g.str_keys["stt.variant"] = ""; }},
                        Case{"no adaptor blocks", [](Geometry& g) { g.adaptor_blocks = 0; }},
                        Case{"frame per token", [](Geometry& g) { g.low_frame_rate = false; }}}) {
    SCOPED_TRACE(c.what);
    Geometry g;
    // The scripted decoder picks each token from the fed token alone, so the text is the same
    // whatever the encoder and adaptor produce. The run thus shows that every variant builds and
    // executes, not that its numbers are right.
    g.script = hello_script();
    c.change(g);
    Loaded l(write_model(std::string("funasr_accept_") + c.what + ".gguf", g));
    ASSERT_NE(l.session, nullptr);
    EXPECT_STREQ(vocrin_model_variant_string(l.model), "fun-asr-nano-2512");
    EXPECT_EQ(l.run(chirp(16000)), VOCRIN_STATUS_OK);
    EXPECT_STREQ(vocrin_full_text(l.session), "Hello world");
  }
  Geometry g;
  // A variant name that is not empty is reported as the file gives it.
  g.str_keys["stt.variant"] = "fun-asr-mlt-nano-2512";
  Loaded l(write_model("funasr_variant.gguf", g));
  ASSERT_NE(l.model, nullptr);
  EXPECT_STREQ(vocrin_model_variant_string(l.model), "fun-asr-mlt-nano-2512");
  EXPECT_EQ(l.m()->chat_template, "{% for m in messages %}{{ m.content }}{% endfor %}");
  EXPECT_TRUE(vocrin_model_supports(l.model, VOCRIN_FEATURE_ITN));
  vocrin_capabilities caps;
  vocrin_capabilities_init(&caps);
  ASSERT_EQ(vocrin_model_get_capabilities(l.model, &caps), VOCRIN_STATUS_OK);
  // The 1024 positions of the tiny model less the 304 reserved, at 480 ms a token: 720 * 480 =
  // 345600.
  EXPECT_EQ(caps.max_audio_ms, 345600u);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(l.m()->ms_per_audio_token, 480.0);
}

TEST(FunAsrNanoSession, ContextCapOnlyFromAFullRecordAndTheCacheType) {
  Loaded l(write_model("funasr_session.gguf"));
  ASSERT_NE(l.model, nullptr);
  struct Case {
    uint64_t size;
    int32_t kv_type;
    int32_t want_ctx;
    ggml_type want_type;
  };
  // In the first case the record claims only 16 bytes, so the 500 set in n_ctx must be ignored and
  // the cap stays 0. The full records pass the 500 on. Cache type 1 selects F32, while 0 and 2
  // both end as F16 with this model.
  for (const Case& c : {Case{16, 0, 0, GGML_TYPE_F16}, Case{sizeof(vocrin_session_params), 1, 500, GGML_TYPE_F32},
                        Case{sizeof(vocrin_session_params), 2, 500, GGML_TYPE_F16}}) {
    vocrin_session_params p;
    vocrin_session_params_init(&p);
    // Set after the init call, which fills in a size of its own. The memory behind the record is
    // complete in every case; only the claimed size differs.
    p.struct_size = c.size;
    p.kv_type = c.kv_type;
    p.n_ctx = 500;
    vocrin_session* s = nullptr;
    ASSERT_EQ(f::init_context(l.model, &p, &s), VOCRIN_STATUS_OK);
    auto* fs = static_cast<f::FunAsrNanoSession*>(s);
    EXPECT_EQ(fs->n_ctx, c.want_ctx) << c.size;
    ASSERT_NE(fs->kv.k, nullptr);
    EXPECT_EQ(fs->kv.k->type, c.want_type) << c.kv_type;
    // The cache length is the same in all three cases, so it does not follow the session's cap of
    // 500.
    EXPECT_EQ(fs->kv.n_ctx, 2048);
    // This session was made by calling init_context directly, so the test frees it itself; the one
    // inside l is separate.
    vocrin_session_free(s);
  }
  // A model of another family is refused.
  vocrin_session* s = nullptr;
  EXPECT_EQ(f::init_context(nullptr, nullptr, &s), VOCRIN_STATUS_INVALID_ARGUMENT);
}

TEST(FunAsrNanoRun, ScriptedDecodersGiveTheirTextAndStatus) {
  struct Case {
    std::map<int32_t, int32_t> script;
    vocrin_status status;
    const char* text;  // null: the exhausted budget's text
  };
  // The prompt ends on a line break, so each script starts from kNewline. The second goes straight
  // to the end token and must succeed with empty text. The third swaps between two words for ever,
  // so only the budget can stop it.
  const std::vector<Case> cases = {
      {hello_script(), VOCRIN_STATUS_OK, "Hello world"},
      {{{kNewline, kEnd}}, VOCRIN_STATUS_OK, ""},
      {{{kNewline, kHello}, {kHello, kWorld}, {kWorld, kHello}}, VOCRIN_STATUS_OUTPUT_TRUNCATED, nullptr},
  };
  const std::vector<float> pcm = chirp(16000);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    Geometry g;
    g.script = c.script;
    Loaded l(write_model("funasr_script_" + std::to_string(i) + ".gguf", g));
    ASSERT_NE(l.session, nullptr);
    vocrin_test::LogCapture log;
    EXPECT_EQ(l.run(pcm, "en", VOCRIN_CONTROL_ON), c.status);
    // A single segment covers the whole clip, 16000 samples at 16 kHz or 1000 ms, even when the
    // decoder gave no text.
    ASSERT_EQ(vocrin_n_segments(l.session), 1);
    vocrin_segment seg;
    vocrin_segment_init(&seg);
    ASSERT_EQ(vocrin_get_segment(l.session, 0, &seg), VOCRIN_STATUS_OK);
    EXPECT_STREQ(seg.text, vocrin_full_text(l.session));
    EXPECT_EQ(seg.start_ms, 0);
    EXPECT_EQ(seg.end_ms, 1000);
    EXPECT_STREQ(vocrin_raw_text(l.session), vocrin_full_text(l.session));
    if (c.text != nullptr) {
      EXPECT_STREQ(vocrin_full_text(l.session), c.text);
      continue;
    }
    // Budget exhausted: 256 tokens of the two-word cycle, kept, with the warning.
    std::string want = "Hello";
    // Token 0 is "Hello", odd tokens are " world" and even ones "Hello". Only the second piece
    // holds a space, so the text reads "Hello worldHello world" and so on, 128 times each word.
    for (int k = 1; k < 256; ++k) want += k % 2 == 1 ? " world" : "Hello";
    EXPECT_EQ(vocrin_full_text(l.session), want);
    EXPECT_TRUE(log.contains("funasr_nano run: output truncated at 256 tokens"));
  }
}

TEST(FunAsrNanoRun, RefusesShortInputAndAPromptThatLeavesNoRoom) {
  Geometry g;
  g.script = hello_script();
  const std::string path = write_model("funasr_ctx.gguf", g);
  const std::vector<float> pcm = chirp(16000);
  int32_t T_prompt = 0;
  {
    Loaded l(path);
    ASSERT_NE(l.session, nullptr);
    // This length already includes the 3 audio placeholders, which is why the message checked
    // below subtracts 3 to get the prompt's own tokens.
    T_prompt = int32_t(l.prompt(pcm.size()).size());
    vocrin_test::LogCapture log;
    // 300 samples are fewer than one analysis window of 400, so there is no frame and no audio
    // token.
    EXPECT_EQ(l.run(chirp(300)), VOCRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("funasr_nano run: input too short (n_samples=300 -> T_lfr=0)"));
    EXPECT_EQ(f::run(l.session, pcm.data(), 0, nullptr), VOCRIN_STATUS_INVALID_ARGUMENT);
  }
  ASSERT_GT(T_prompt, 0);
  {
    // One position short: the prompt needs T_prompt and the output at least 256, so T_prompt + 255
    // must be refused. The load at the end of the test uses exactly T_prompt + 256 and must
    // succeed, which pins the boundary from both sides.
    Loaded l(path, T_prompt + 255);
    vocrin_test::LogCapture log;
    EXPECT_EQ(l.run(pcm), VOCRIN_STATUS_INPUT_TOO_LONG);
    const std::string want = "funasr_nano run: input too long — 3 audio + " + std::to_string(T_prompt - 3) +
                             " prompt tokens leave no room for output within the " + std::to_string(T_prompt + 255) +
                             "-token context (need " + std::to_string(T_prompt + 256) + ").";
    EXPECT_TRUE(log.contains(want)) << want;
    EXPECT_STREQ(vocrin_full_text(l.session), "");
  }
  Loaded l(path, T_prompt + 256);
  EXPECT_EQ(l.run(pcm), VOCRIN_STATUS_OK);
  EXPECT_STREQ(vocrin_full_text(l.session), "Hello world");
}

TEST(FunAsrNanoNetwork, EncoderAdaptorAndGreedyDecodeMatchTorch) {
  Geometry g;
  // The reference cases are written with this seed too, which gives them the same random weights
  // as the loaded model.
  const uint32_t seed = 13;
  Loaded l(write_model("funasr_net.gguf", g, seed));
  ASSERT_NE(l.session, nullptr);
  const std::vector<float> pcm = chirp(24000);
  const vocrin_status ran = l.run(pcm);
  // Random weights may or may not reach the end token within the budget, and either outcome serves
  // the comparison.
  ASSERT_TRUE(ran == VOCRIN_STATUS_OK || ran == VOCRIN_STATUS_OUTPUT_TRUNCATED) << ran;
  f::FunAsrNanoSession* s = l.s();
  const int64_t d_input = g.num_mels * g.lfr_m, T_lfr = int64_t(s->features.size()) / d_input;
  ASSERT_GT(T_lfr, 8) << "more than one audio token";
  // The encoder and the adaptor both keep one row per LFR frame, d_model and h wide. The reduction
  // to audio tokens does not show in the size of adaptor_out.
  ASSERT_EQ(s->enc_out.size(), size_t(T_lfr) * size_t(g.d_model));
  ASSERT_EQ(s->adaptor_out.size(), size_t(T_lfr) * size_t(g.h));
  int32_t prefix = 0;
  const std::vector<int32_t> prompt = l.prompt(pcm.size(), &prefix);

  // The same file with the run's features, encoder rows and prompt as the reference's inputs.
  auto write_case = [&](const char* name, const char* block) {
    vocrin_kit::ModelWriter c(seed);
    write_keys(c, g);
    write_weights(c, g);
    c.set_str("kit.block", block);
    c.add_values("in.features", {d_input, T_lfr}, s->features);
    c.add_values("in.enc", {g.d_model, T_lfr}, s->enc_out);
    c.add_i32("in.prompt", {int64_t(prompt.size())}, prompt);
    // The position and number of the placeholders tell the reference which prompt rows the audio
    // replaces.
    c.set_i32("cfg.audio_at", prefix);
    c.set_i32("cfg.audio", f::audio_token_count(int32_t(T_lfr), true));
    c.set_i32("cfg.steps", 16);
    const std::string path = vocrin_kit::temp_file(name);
    EXPECT_TRUE(c.write(path));
    return path;
  };
  const std::string enc_case = write_case("funasr_enc.case", "funasr_nano.encoder");
  const std::string adaptor_case = write_case("funasr_adaptor.case", "funasr_nano.adaptor");
  const std::string greedy_case = write_case("funasr_greedy.case", "funasr_nano.greedy");
  ASSERT_TRUE(vocrin_kit::run_reference({enc_case, adaptor_case, greedy_case}));
  EXPECT_TRUE(vocrin_kit::all_close(s->enc_out, vocrin_kit::read_reference(enc_case), vocrin_kit::kF32Tolerance));
  EXPECT_TRUE(
      vocrin_kit::all_close(s->adaptor_out, vocrin_kit::read_reference(adaptor_case), vocrin_kit::kF32Tolerance));
  std::vector<int32_t> tokens;
  for (float t : vocrin_kit::read_reference(greedy_case)) tokens.push_back(int32_t(t));
  // Guards the back() call below, which needs at least one element.
  ASSERT_FALSE(tokens.empty());
  if (tokens.back() == kEnd) tokens.pop_back();
  const std::string want = l.m()->tok.decode(tokens.data(), tokens.size());
  const std::string got = vocrin_raw_text(l.session);
  // An empty reference text would make the prefix comparison below pass for any output.
  EXPECT_FALSE(want.empty());
  // Only the beginning is compared, since the reference is limited to 16 steps while the run may
  // go on to its full budget.
  EXPECT_EQ(got.substr(0, want.size()), want) << "torch's first " << tokens.size() << " tokens begin the run's text";
}

// Both batch paths: all utterances in lock step (decoder flash attention) and one by one.
class FunAsrNanoBatch : public ::testing::TestWithParam<bool> {};

TEST_P(FunAsrNanoBatch, EachUtteranceGetsWhatItsOwnRunGivesTruncatedTextIncluded) {
  const bool together = GetParam();
  // The scripts cover utterances that end normally, ones that exhaust the budget and, with the
  // empty script, a decoder of random weights whose output depends on the audio.
  const std::vector<std::map<int32_t, int32_t>> scripts = {
      hello_script(), {{kNewline, kHello}, {kHello, kWorld}, {kWorld, kHello}}, {}};
  for (size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    Geometry g;
    g.script = scripts[i];
    Loaded l(write_model("funasr_batch_" + std::to_string(i) + ".gguf", g, 17));
    ASSERT_NE(l.session, nullptr);
    l.s()->decoder_use_flash = together;
    const std::vector<float> a = chirp(16000), b = chirp(8000), c = chirp(24000);
    const std::vector<const std::vector<float>*> clips = {&a, &b, &c};
    std::vector<vocrin::RunResult> want;
    // Each result is copied before the next run replaces it in the session. These single runs are
    // the standard that the batch is held to.
    for (const auto* clip : clips) want.push_back(vocrin::snapshot_result(l.session, l.run(*clip, "ja")));
    // The null clip sits in the middle on purpose: the utterances after it must still land in
    // their own slots.
    const float* pcm[] = {a.data(), nullptr, b.data(), c.data()};
    const int32_t n[] = {int32_t(a.size()), 5, int32_t(b.size()), int32_t(c.size())};
    vocrin_run_params rp;
    vocrin_run_params_init(&rp);
    rp.language = "ja";
    // The batch entry is called through the ops table, so the test clears the old results itself.
    l.session->batch_results.clear();
    // The call as a whole succeeds although one clip is invalid and others may be truncated; those
    // outcomes are reported per utterance.
    ASSERT_EQ(l.model->ops->run_batch(l.session, pcm, n, 4, &rp), VOCRIN_STATUS_OK);
    const auto& r = l.session->batch_results;
    ASSERT_EQ(r.size(), 4u);
    // The batched cache has a buffer only when the utterances were decoded together, so it reveals
    // which path ran.
    EXPECT_EQ(l.s()->kv_batched.buffer != nullptr, together) << "the path taken";
    EXPECT_EQ(r[1].status, VOCRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_FALSE(r[1].valid);
    // Pairs a batch slot with its single run. Slot 1 has none, so slots 2 and 3 go with runs 1 and
    // 2.
    for (auto [got, w] : {std::pair{0, 0}, std::pair{2, 1}, std::pair{3, 2}}) {
      SCOPED_TRACE("utterance " + std::to_string(got));
      EXPECT_EQ(r[size_t(got)].status, want[size_t(w)].status);
      EXPECT_EQ(r[size_t(got)].text, want[size_t(w)].text);
      // Rules out a match between two empty texts, above all for truncated utterances, whose
      // partial text must be kept.
      EXPECT_FALSE(r[size_t(got)].text.empty());
      EXPECT_EQ(r[size_t(got)].raw_text, want[size_t(w)].raw_text);
      ASSERT_EQ(r[size_t(got)].segments.size(), 1u);
      EXPECT_EQ(r[size_t(got)].segments[0].end_ms, want[size_t(w)].segments[0].end_ms);
    }
    if (i == 1) {
      EXPECT_EQ(r[0].status, VOCRIN_STATUS_OUTPUT_TRUNCATED) << "the cycle runs out of budget";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, FunAsrNanoBatch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Together" : "OneByOne"; });

TEST(FunAsrNanoBatchPath, PromptsTooLongAbortAndTheSerialTriggers) {
  Geometry g;
  g.script = hello_script();
  const std::string path = write_model("funasr_batch_edges.gguf", g);
  const std::vector<float> a = chirp(16000), b = chirp(8000);
  const float* pcm[] = {a.data(), b.data(), nullptr};
  const int32_t n[] = {int32_t(a.size()), int32_t(b.size()), 0};
  {
    // A context of 200 cannot hold even the 256 output tokens, so both real clips are too long
    // whatever their prompts measure.
    Loaded l(path, 200);
    ASSERT_NE(l.session, nullptr);
    vocrin_test::LogCapture log;
    ASSERT_EQ(l.model->ops->run_batch(l.session, pcm, n, 3, nullptr), VOCRIN_STATUS_OK);
    const auto& r = l.session->batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, VOCRIN_STATUS_INPUT_TOO_LONG);
    EXPECT_EQ(r[1].status, VOCRIN_STATUS_INPUT_TOO_LONG);
    EXPECT_EQ(r[2].status, VOCRIN_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("funasr_nano run_batch: utterance 1 input too long"));
  }
  Loaded l(path);
  ASSERT_NE(l.session, nullptr);
  // An abort while the utterances are encoded leaves the results as they were.
  vocrin::RunResult mark;
  mark.text = "earlier";
  // A known earlier result makes it visible whether the aborted call touched the list.
  l.session->batch_results = {mark};
  vocrin_session_set_abort_callback(l.session, [](void*) -> int32_t { return 1; }, nullptr);
  EXPECT_EQ(l.model->ops->run_batch(l.session, pcm, n, 3, nullptr), VOCRIN_STATUS_ABORTED);
  ASSERT_EQ(l.session->batch_results.size(), 1u);
  EXPECT_EQ(l.session->batch_results[0].text, "earlier");
  EXPECT_TRUE(l.session->aborted);
  // The cases below reuse this session, and with the callback still in place they would abort as
  // well.
  vocrin_session_set_abort_callback(l.session, nullptr, nullptr);
  // One utterance or no decoder flash: one by one, no batched cache.
  struct Case {
    const char* what;
    bool flash;
    int32_t count;
    bool together;
  };
  for (const Case& c : {Case{"batched", true, 2, true}, Case{"one utterance", true, 1, false},
                        Case{"no decoder flash", false, 2, false}}) {
    SCOPED_TRACE(c.what);
    // Without this release, the buffer left by the "batched" case would make the two serial cases
    // look as if they had run together.
    l.s()->kv_batched.release();
    l.s()->decoder_use_flash = c.flash;
    l.session->batch_results.clear();
    ASSERT_EQ(l.model->ops->run_batch(l.session, pcm, n, c.count, nullptr), VOCRIN_STATUS_OK);
    EXPECT_EQ(l.s()->kv_batched.buffer != nullptr, c.together);
    ASSERT_EQ(l.session->batch_results.size(), size_t(c.count));
    for (const auto& r : l.session->batch_results) EXPECT_EQ(r.text, "Hello world");
  }
}

}  // namespace
