// The formatter-model catalog as shipped.
#include "llm/model_catalog.h"

namespace tivok::download {

// Returns the catalog as unparsed JSON text; the view stays valid for the whole run because the
// literal has static storage.
std::string_view embedded_models_json() {
  // "default" repeats the "filename" of the first entry, so renaming that file means changing
  // both. The last entry has no "fewshot" key, so a reader must cope with its absence. "urls" is
  // an array even when it holds a single address.
  static constexpr std::string_view kText = R"json({
  "default": "Tivok-Format-0.8B-v1-Q4_K_M.gguf",
  "models": [
    {
      "filename": "Tivok-Format-0.8B-v1-Q4_K_M.gguf",
      "name": "Standard",
      "fewshot": false,
      "size_bytes": 541903776,
      "sha256": null,
      "license": "apache-2.0",
      "urls": ["https://models.tivok-derizur.app/formatter/Tivok-Format-0.8B-v1-Q4_K_M.gguf"]
    },
    {
      "filename": "Tivok-Format-2B-v1-Q4_K_M.gguf",
      "name": "Higher accuracy",
      "fewshot": false,
      "size_bytes": 1312164768,
      "sha256": null,
      "license": "apache-2.0",
      "urls": ["https://models.tivok-derizur.app/formatter/Tivok-Format-2B-v1-Q4_K_M.gguf"]
    },
    {
      "filename": "Qwen3.5-2B-Q4_K_M.gguf",
      "name": "Edit by voice",
      "size_bytes": 1280835840,
      "sha256": null,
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
