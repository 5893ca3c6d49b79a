// The formatter-model catalog as shipped.
#include "llm/model_catalog.h"

namespace tivok::download {

std::string_view embedded_models_json() {
  static constexpr std::string_view kText = R"json({
  "default": "Tivok-Format-0.8B-v1-Q4_K_M.gguf",
  "models": [
    {
      "filename": "Tivok-Format-0.8B-v1-Q4_K_M.gguf",
      "name": "Standard",
      "fewshot": false,
      "size_bytes": 541903776,
      "sha256": "6f1d0c1fe7f7a5b8e1c3f5d0a2b4c6d8e0f1a3b5c7d9e1f3a5b7c9d1e3f5a7b9",
      "license": "apache-2.0",
      "urls": ["https://models.tivok-derizur.app/formatter/Tivok-Format-0.8B-v1-Q4_K_M.gguf"]
    },
    {
      "filename": "Tivok-Format-2B-v1-Q4_K_M.gguf",
      "name": "Higher accuracy",
      "fewshot": false,
      "size_bytes": 1312164768,
      "sha256": "0b2d4f6a8c0e2a4c6e8a0c2e4a6c8e0a2c4e6a8c0e2a4c6e8a0c2e4a6c8e0a2c",
      "license": "apache-2.0",
      "urls": ["https://models.tivok-derizur.app/formatter/Tivok-Format-2B-v1-Q4_K_M.gguf"]
    },
    {
      "filename": "Qwen3.5-2B-Q4_K_M.gguf",
      "name": "Edit by voice",
      "size_bytes": 1280835840,
      "sha256": "c3e5a7c9e1a3c5e7a9c1e3a5c7e9a1c3e5a7c9e1a3c5e7a9c1e3a5c7e9a1c3e5",
      "license": "apache-2.0",
      "urls": [
        "https://models.tivok-derizur.app/formatter/Qwen3.5-2B-Q4_K_M.gguf",
        "https://huggingface.co/unsloth/Qwen3.5-2B-GGUF/resolve/main/Qwen3.5-2B-Q4_K_M.gguf"
      ]
    }
  ]
}
)json";
  return kText;
}

}  // namespace tivok::download
