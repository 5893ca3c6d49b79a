#include "gen/app_context.h"

const AppWindowConfig* AppContext::window(const std::string& label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

AppContext build_app_context(fw::AssetTable assets) {
  AppContext c;
  c.identifier = "app.tivok.derizur";
  c.product_name = "Tivok Derizur";
  c.windows = {
      {"main", "Tivok Derizur", "/", 680, 570, false},
      {"recording_overlay", "Recording Overlay", "/src/overlay/index.html", 172, 36, false},
  };
  c.assets = assets;
  return c;
}
