// The real llama-server started by LocalLlm, on a tiny llama model written here whose head is a
// transition table: one-hot embeddings, zero attention-output and feed-forward-down weights, so
// the last prompt token alone picks the next one ("▁Q" -> "▁hello" -> "▁world" -> end).
#include <gtest/gtest.h>

#include <filesystem>

#include "kit/kit.h"
#include "llm/local_llm.h"
#include "llm/voice_edit.h"
#include "llm_client/http.h"
#include "support/temp_dir.h"

namespace tivok::llm {
namespace {

namespace fs = std::filesystem;
const fs::path kServer = fs::path(TIVOK_SOURCE_DIR) / "binaries/llama-server";

void write_tiny_llama(const fs::path& path, const std::string& final_piece) {
  const std::vector<std::string> tokens = {"<unk>", "<s>", "</s>", "<0x0A>", "\u2581Q", "\u2581hello",
                                           "\u2581world", "\u2581", "Q"};
  const int64_t n_vocab = static_cast<int64_t>(tokens.size()), n_embd = 12, n_ff = 16;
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
  std::vector<int32_t> types = {2, 3, 3, 6, 1, 1, 1, 1, 1};
  gguf_set_arr_data(w.gguf(), "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  w.set_u32("tokenizer.ggml.bos_token_id", 1);
  w.set_u32("tokenizer.ggml.eos_token_id", 2);
  w.set_u32("tokenizer.ggml.unknown_token_id", 0);
  // The prompt always ends in "Q"; with thinking on it would end in another piece.
  w.set_str("tokenizer.chat_template",
            "{% for m in messages %}{% endfor %}{% if enable_thinking is defined and enable_thinking %}"
            "think{% endif %}" + final_piece);

  std::vector<float> embd(static_cast<size_t>(n_embd * n_vocab), 0.0f);
  for (int64_t i = 0; i < n_vocab; ++i) embd[static_cast<size_t>(i * n_embd + i)] = 1.0f;
  // output.weight: row j (the logit of token j) reads the one-hot input of its predecessor.
  const std::pair<int, int> next[] = {{4, 5}, {5, 6}, {6, 2}, {8, 2}, {7, 2}, {1, 2}, {0, 2}, {3, 2}, {2, 2}};
  std::vector<float> head(static_cast<size_t>(n_embd * n_vocab), 0.0f);
  for (auto [from, to] : next) head[static_cast<size_t>(to * n_embd + from)] = 10.0f;
  const std::vector<float> ones(static_cast<size_t>(n_embd), 1.0f);
  w.add_values("token_embd.weight", {n_embd, n_vocab}, embd);
  w.add_values("output_norm.weight", {n_embd}, ones);
  w.add_values("output.weight", {n_embd, n_vocab}, head);
  w.add_values("blk.0.attn_norm.weight", {n_embd}, ones);
  w.add("blk.0.attn_q.weight", {n_embd, n_embd});
  w.add("blk.0.attn_k.weight", {n_embd, n_embd});
  w.add("blk.0.attn_v.weight", {n_embd, n_embd});
  w.add_values("blk.0.attn_output.weight", {n_embd, n_embd}, std::vector<float>(static_cast<size_t>(n_embd * n_embd)));
  w.add_values("blk.0.ffn_norm.weight", {n_embd}, ones);
  w.add("blk.0.ffn_gate.weight", {n_embd, n_ff});
  w.add("blk.0.ffn_up.weight", {n_embd, n_ff});
  w.add_values("blk.0.ffn_down.weight", {n_ff, n_embd}, std::vector<float>(static_cast<size_t>(n_ff * n_embd)));
  ASSERT_TRUE(w.write(path.string()));
}

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kServer)) GTEST_SKIP() << "set-up builds " << kServer;
    ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    ::setenv("TIVOK_LLAMA_SERVER", kServer.c_str(), 1);
    write_tiny_llama(models.path / "tiny.gguf", "Q");
  }
  test::TempDir runtime, models;
};

TEST_F(RealServer, CompleteAnswersWithTheKeyAndRefusesWithoutIt) {
  LocalLlm llm;
  const nlohmann::json messages = nlohmann::json::array({{{"role", "user"}, {"content", "ok"}}});
  // The warm-up path: start, wait for health, then one short request.
  llm.start_and_wait_healthy(models.path / "tiny.gguf");
  auto answer = llm.complete(models.path / "tiny.gguf", messages, 4);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value(), " hello world");

  auto endpoint = llm.ensure_running(models.path / "tiny.gguf");
  ASSERT_TRUE(endpoint.ok());
  llm_client::HttpClient no_key(llm_client::Headers{{"Content-Type", "application/json"}});
  auto refused = no_key.post(fmt::format("http://127.0.0.1:{}/v1/chat/completions", endpoint->port),
                             local_request_body(messages, 4));
  ASSERT_TRUE(std::holds_alternative<llm_client::HttpResponse>(refused));
  EXPECT_EQ(std::get<llm_client::HttpResponse>(refused).status, 401);
}

TEST_F(RealServer, VoiceEditThroughTheEditServer) {
  // The edit request (ten messages, the budget) and the answer cleaning on the edit server; the
  // catalog's size check keeps `apply_voice_edit` itself for the real edit model file.
  EditLlm edit;
  auto answer = edit.llm().complete(models.path / "tiny.gguf",
                                    command::build_edit_messages("make it friendlier", "hi there"),
                                    command::edit_token_budget(8));
  ASSERT_TRUE(answer.ok()) << answer.error();
  const std::string cleaned = command::clean_edit_answer(answer.value(), "hi there");
  EXPECT_EQ(cleaned, "hello world");
  EXPECT_EQ(command::check_edit_answer(cleaned, "hi there"), "");
}

}  // namespace
}  // namespace tivok::llm
