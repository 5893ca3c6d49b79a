#pragma once
// A tiny llama model whose head is a transition table: one-hot embeddings, zero attention-output
// and feed-forward-down weights, so the last prompt token alone picks the next one
// ("\u2581Q" -> "\u2581hello" -> "\u2581world" -> end). Written with the tensor library's own writer.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kit/kit.h"

namespace tivok::test {

// A wider variant: its projections in `proj_type` with random weights, attention output and
// feed-forward down `mix` small enough to leave the transition table in charge but large enough
// that a wrong product changes the answer, and the messages in the prompt so that it is long.
struct TinyLlamaShape {
  int64_t n_embd = 0;  // 0: just wide enough for the vocabulary
  ggml_type proj_type = GGML_TYPE_F32;
  float mix = 0.0f;
  bool prompt_has_messages = false;
};

// `answer` lists the pieces the model says after "\u2581Q", in order; each piece only once.
inline bool write_tiny_llama(const std::filesystem::path& path, const std::string& final_piece = "Q",
                             const std::vector<std::string>& answer = {"\u2581hello", "\u2581world"},
                             const TinyLlamaShape& shape = {}) {
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>", "<0x0A>", "\u2581Q", "\u2581", "Q"};
  const int first_answer = static_cast<int>(tokens.size());
  tokens.insert(tokens.end(), answer.begin(), answer.end());
  const int64_t n_vocab = static_cast<int64_t>(tokens.size());
  const int64_t n_embd = shape.n_embd > 0 ? shape.n_embd : (n_vocab + 6) / 4 * 4;
  const int64_t n_ff = shape.n_embd > 0 ? shape.n_embd : 16;
  vocrin_kit::ModelWriter w(3);
  w.set_str("general.architecture", "llama");
  w.set_str("general.name", "tiny transition table");
  w.set_u32("llama.context_length", 4096);
  w.set_u32("llama.embedding_length", static_cast<uint32_t>(n_embd));
  w.set_u32("llama.block_count", 1);
  w.set_u32("llama.feed_forward_length", static_cast<uint32_t>(n_ff));
  w.set_u32("llama.attention.head_count", 1);
  w.set_u32("llama.attention.head_count_kv", 1);
  w.set_u32("llama.rope.dimension_count", static_cast<uint32_t>(n_embd));
  w.set_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f);
  w.set_str("tokenizer.ggml.model", "llama");
  std::vector<const char*> texts;
  for (const auto& t : tokens) texts.push_back(t.c_str());
  gguf_set_arr_str(w.gguf(), "tokenizer.ggml.tokens", texts.data(), texts.size());
  std::vector<float> scores(tokens.size(), 0.0f);
  scores[4] = 1.0f;
  gguf_set_arr_data(w.gguf(), "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
  std::vector<int32_t> types(tokens.size(), 1);
  types[0] = 2;
  types[1] = types[2] = 3;
  types[3] = 6;
  gguf_set_arr_data(w.gguf(), "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  w.set_u32("tokenizer.ggml.bos_token_id", 1);
  w.set_u32("tokenizer.ggml.eos_token_id", 2);
  w.set_u32("tokenizer.ggml.unknown_token_id", 0);
  // The prompt always ends in "Q"; with thinking on it would end in another piece.
  w.set_str("tokenizer.chat_template",
            std::string(shape.prompt_has_messages ? "{% for m in messages %}{{ m.content }} {% endfor %}"
                                                  : "{% for m in messages %}{% endfor %}") +
                "{% if enable_thinking is defined and enable_thinking %}think{% endif %}" + final_piece);

  std::vector<float> embd(static_cast<size_t>(n_embd * n_vocab), 0.0f);
  for (int64_t i = 0; i < n_vocab; ++i) embd[static_cast<size_t>(i * n_embd + i)] = 1.0f;
  // output.weight: row j (the logit of token j) reads the one-hot input of its predecessor. Every
  // token but "\u2581Q" and the answer's pieces leads to the end.
  std::vector<std::pair<int, int>> next;
  for (int t = 0; t < static_cast<int>(n_vocab); ++t) next.emplace_back(t, 2);
  int prev = 4;
  for (int k = 0; k < static_cast<int>(answer.size()); ++k) {
    next[static_cast<size_t>(prev)].second = first_answer + k;
    prev = first_answer + k;
  }
  std::vector<float> head(static_cast<size_t>(n_embd * n_vocab), 0.0f);
  for (auto [from, to] : next) head[static_cast<size_t>(to * n_embd + from)] = 10.0f;
  const std::vector<float> ones(static_cast<size_t>(n_embd), 1.0f);
  w.add_values("token_embd.weight", {n_embd, n_vocab}, embd);
  w.add_values("output_norm.weight", {n_embd}, ones);
  w.add_values("output.weight", {n_embd, n_vocab}, head);
  w.add_values("blk.0.attn_norm.weight", {n_embd}, ones);
  w.add("blk.0.attn_q.weight", {n_embd, n_embd}, 0.5f, shape.proj_type);
  w.add("blk.0.attn_k.weight", {n_embd, n_embd}, 0.5f, shape.proj_type);
  w.add("blk.0.attn_v.weight", {n_embd, n_embd}, 0.5f, shape.proj_type);
  auto mix = [&](int64_t n) {
    return shape.mix > 0 ? w.random(static_cast<size_t>(n), shape.mix) : std::vector<float>(static_cast<size_t>(n));
  };
  w.add_values("blk.0.attn_output.weight", {n_embd, n_embd}, mix(n_embd * n_embd));
  w.add_values("blk.0.ffn_norm.weight", {n_embd}, ones);
  w.add("blk.0.ffn_gate.weight", {n_embd, n_ff}, 0.5f, shape.proj_type);
  w.add("blk.0.ffn_up.weight", {n_embd, n_ff}, 0.5f, shape.proj_type);
  w.add_values("blk.0.ffn_down.weight", {n_ff, n_embd}, mix(n_ff * n_embd));
  return w.write(path.string());
}

}  // namespace tivok::test
