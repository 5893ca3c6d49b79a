#pragma once
// The script folder of the scripted `llama-server` (FAKE_LLAMA_SCRIPT): what it answers and the
// requests it received.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tivok::test {

class LlamaScript {
 public:
  explicit LlamaScript(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // The content of every following answer.
  void answer(const std::string& content) {
    std::filesystem::remove(dir_ / "reply");
    std::ofstream(dir_ / "content", std::ios::binary) << content;
  }
  // A malformed answer instead: "html", "empty_choices", "null_content", "empty_content".
  void reply(const std::string& kind) { std::ofstream(dir_ / "reply") << kind; }
  struct Request {
    std::string authorization, body;
  };
  // The requests written so far; a line still being written is not one yet.
  std::vector<Request> requests() const {
    std::vector<Request> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) break;
      out.push_back({j["authorization"], j["body"]});
    }
    return out;
  }
  std::vector<nlohmann::json> bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : requests()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace tivok::test
