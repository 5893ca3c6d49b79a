#pragma once

namespace tivok::download {

// File name of the formatter model that a fresh record selects.
inline constexpr const char* kDefaultFormatterModel = "Tivok-Format-0.8B-v1-Q4_K_M.gguf";

}  // namespace tivok::download
