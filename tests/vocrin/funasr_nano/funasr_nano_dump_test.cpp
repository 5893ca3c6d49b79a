// Tensor dumps of a run (its own test entry sets VOCRIN_DUMP_DIR): the features, the encoder and
// adaptor stages, the prefill's stages and logits, and the logits of the eighth decoder step only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "funasr_nano/funasr_nano.h"
#include "funasr_nano/tiny_funasr_nano.h"
#include "kit/dumps.h"
#include "kit/loaded.h"

namespace {

namespace fs = std::filesystem;
namespace f = vocrin::funasr_nano;
using namespace funasr_nano_test;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, so a
// search in it finds nothing and the check on the JSON text fails.
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(FunAsrNanoDump, ARunWritesItsStagesAndTheEighthStepsLogits) {
  const std::string dir = vocrin_kit::fresh_dump_dir();
  // An empty directory name ends the test here as skipped, before a model is written or loaded.
  if (dir.empty()) GTEST_SKIP() << "runs as FunAsrNanoDump.Enabled, with VOCRIN_DUMP_DIR";
  Geometry g;
  // Twelve letters keep the decoder going past its eighth step; a script that ended earlier would
  // leave no gen8 logits to check.
  g.script = vocrin_kit::twelve_letters(kNewline, kEnd);
  const std::string path = write_model("funasr_dump.gguf", g);
  const vocrin_kit::LoadedFile<vocrin_model, vocrin_session> loaded(path, [](vocrin_session_params& p) { p.n_threads = 2; });
  ASSERT_NE(loaded.session, nullptr);
  vocrin_model* model = loaded.model;
  vocrin_session* session = loaded.session;
  const std::vector<float> pcm = chirp(16000);
  ASSERT_EQ(vocrin_run(session, pcm.data(), int32_t(pcm.size()), nullptr), VOCRIN_STATUS_OK);
  EXPECT_STREQ(vocrin_full_text(session), "ABCDEFGHIJKL");

  // These casts are unchecked and hold because the file loaded above is a FunASR Nano model. They
  // give access to the tokenizer and to the session's own buffers, which the dumps are compared
  // with.
  const auto* m = static_cast<const f::FunAsrNanoModel*>(model);
  const auto* s = static_cast<const f::FunAsrNanoSession*>(session);
  // The frame count comes from the features the run left in the session, so the expected sizes
  // follow the chirp's length. d_input must be declared first, since T_lfr divides by it.
  const size_t d_input = size_t(g.num_mels * g.lfr_m), T_lfr = s->features.size() / d_input;
  const size_t T_audio = size_t(f::audio_token_count(int32_t(T_lfr), true));
  std::vector<int32_t> prompt;
  int32_t prefix = 0;
  // Rebuilds the prompt to learn its length and where its audio starts. The arguments have to
  // match what a run with null params uses, or T and prefix would describe another prompt.
  ASSERT_EQ(f::build_prompt(m->tok, kImStart, kImEnd, nullptr, false, int32_t(T_audio), &prompt, &prefix),
            VOCRIN_STATUS_OK);
  const size_t T = prompt.size(), h = size_t(g.h), V = size_t(kVocab), D = size_t(g.d_model);
  const fs::path d(dir);
  // Each row holds the file's stem, the number of floats in its .f32 and the stage named in its
  // .json.
  const struct {
    const char* name;
    size_t count;
    const char* stage;
  } files[] = {
      {"frontend.fbank.lfr.cmvn.out", T_lfr * d_input, "frontend.lfr.cmvn"},
      {"enc.embed.out", T_lfr * d_input, "encoder.embed.pos_added"},
      {"enc.encoders0.0.out", T_lfr * D, "encoder.encoders0.0"},
      {"enc.encoders.0.out", T_lfr * D, "encoder.encoders.0"},
      {"enc.encoders.1.out", T_lfr * D, "encoder.encoders.mid"},  // of two layers, the second is the middle one
      {"enc.after_norm.out", T_lfr * D, "encoder.after_norm"},
      {"enc.tp_encoders.1.out", T_lfr * D, "encoder.tp_encoders.mid"},
      {"enc.tp_norm.out", T_lfr * D, "encoder.tp_norm"},
      {"adaptor.linear1.out", T_lfr * size_t(g.pre_ffn), "adaptor.linear1"},
      {"adaptor.blocks.0.out", T_lfr * h, "adaptor.blocks.0"},
      {"adaptor.out", T_lfr * h, "adaptor.out"},
      {"dec.token_emb", T * h, "dec.token_emb"},
      {"dec.inputs_embeds.with_audio", T * h, "dec.audio_injected"},
      {"dec.block.0.out", T * h, "dec.block.0"},
      {"dec.block.1.out", T * h, "dec.block.last"},
      {"dec.out_before_head", T * h, "dec.out_before_head"},
      {"dec.logits_raw.prefill", V, "decoder.logits.prefill"},
      {"dec.logits_raw.gen8", V, "decoder.logits.gen8"},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    ASSERT_TRUE(fs::exists(d / (std::string(file.name) + ".f32")));
    EXPECT_EQ(vocrin_kit::read_f32(d / (std::string(file.name) + ".f32")).size(), file.count);
    // The match is textual, including the single space after the colon, so a change in the JSON's
    // spacing fails here too.
    EXPECT_NE(contents(d / (std::string(file.name) + ".json")).find("\"stage\": \"" + std::string(file.stage) + "\""),
              std::string::npos);
  }
  // Vector equality has no tolerance: the dump must hold the very floats the session keeps.
  EXPECT_EQ(vocrin_kit::read_f32(d / "frontend.fbank.lfr.cmvn.out.f32"), s->features);
  EXPECT_EQ(vocrin_kit::read_f32(d / "adaptor.out.f32"), s->adaptor_out);
  // The audio rows take the placeholders' places after the instruction.
  const std::vector<float> joined = vocrin_kit::read_f32(d / "dec.inputs_embeds.with_audio.f32");
  // adaptor_out has T_lfr rows, but only the first T_audio have a place in the prompt. With prefix
  // 5 and h 8, say, the comparison would start at float 40 of the joined embeddings.
  EXPECT_TRUE(std::equal(s->adaptor_out.begin(), s->adaptor_out.begin() + long(T_audio * h),
                         joined.begin() + long(size_t(prefix) * h)));
  // The prefill picks 'A'; step j makes letter j + 1, so the eighth step (j = 7) makes 'I'.
  EXPECT_EQ(vocrin_kit::argmax(vocrin_kit::read_f32(d / "dec.logits_raw.prefill.f32")), 'A');
  // The index of the largest logit is compared with a character code, so a letter's token id is
  // its code: 'A' is 65 and 'I' is 73.
  EXPECT_EQ(vocrin_kit::argmax(vocrin_kit::read_f32(d / "dec.logits_raw.gen8.f32")), 'I');
  int step_dumps = 0;
  for (const auto& e : fs::directory_iterator(d))
    if (e.path().filename().string().rfind("dec.logits_raw.gen", 0) == 0 && e.path().extension() == ".f32")
      ++step_dumps;
  // Counts .f32 files alone, as each dump also has a .json. The prefill's name lacks the "gen"
  // prefix, so gen8 is the one match.
  EXPECT_EQ(step_dumps, 1);
}

}  // namespace
