#include "gen/app_context.h"

#include <cstdlib>
#include <regex>

#include "fw/assets.h"

const char* const kUpdateEndpoint = "https://updates.tivok.app/derizur/latest.json";
const char* const kUpdatePublicKey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTkxQTUwNzhGNjIzQTU3NApSV1IwcFNQMmVGQWFXUVVmRjIreUJlZkJNUGk2RkNBM2Z6QURYM3FUNzZvS1hXWDMwd3B4RU5VMwo=";

std::optional<SemanticVersion> parse_semantic_version(const std::string& text) {
  static const std::regex re(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  try {
    return SemanticVersion{std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), m[4], m[5]};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Pre-release precedence: identifiers left to right, numbers below words, numbers by value.
int compare_pre(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  auto parts = [](const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t dot; (dot = s.find('.', start)) != std::string::npos; start = dot + 1) out.push_back(s.substr(start, dot - start));
    out.push_back(s.substr(start));
    return out;
  };
  auto numeric = [](const std::string& s) { return s.find_first_not_of("0123456789") == std::string::npos; };
  const auto pa = parts(a), pb = parts(b);
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    if (pa[i] == pb[i]) continue;
    const bool na = numeric(pa[i]), nb = numeric(pb[i]);
    if (na && nb) return pa[i].size() != pb[i].size() ? (pa[i].size() < pb[i].size() ? -1 : 1) : (pa[i] < pb[i] ? -1 : 1);
    if (na != nb) return na ? -1 : 1;
    return pa[i] < pb[i] ? -1 : 1;
  }
  return pa.size() == pb.size() ? 0 : (pa.size() < pb.size() ? -1 : 1);
}

}  // namespace

bool semantic_version_newer(const std::string& candidate, const std::string& current) {
  auto strip = [](const std::string& v) { return !v.empty() && (v[0] == 'v' || v[0] == 'V') ? v.substr(1) : v; };
  const auto a = parse_semantic_version(strip(candidate));
  const auto b = parse_semantic_version(strip(current));
  if (!a || !b) return false;
  if (a->major != b->major) return a->major > b->major;
  if (a->minor != b->minor) return a->minor > b->minor;
  if (a->patch != b->patch) return a->patch > b->patch;
  return compare_pre(a->pre, b->pre) > 0;
}

const AppWindowConfig* AppContext::window(const std::string& label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

namespace {

AppConfig build_config() {
  AppConfig c;
  c.product_name = "Tivok Derizur";
  c.main_binary_name = "tivok-derizur";
  c.version = "1.0.30";
  auto version = parse_semantic_version(c.version);
  if (!version) std::abort();  // a constant: a parse failure is a programming fault
  c.semantic_version = *version;
  c.identifier = "app.tivok.derizur";
  c.content_security_policy = fw::kAssetContentSecurityPolicy;
  c.dev_content_security_policy = fw::kAssetContentSecurityPolicy;
  // Local files reach the pages only from the recordings folder (history playback).
  c.asset_scope = {true, {"$APPDATA/recordings/*"}, {}, true};
  c.dev_url = "http://localhost:1420/";
  if (c.dev_url.rfind("http://", 0) != 0) std::abort();
  c.frontend_dist = "../dist";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.bundle.external_binaries = {"binaries/llama-server"};
  c.bundle.macos_minimum_system_version = "10.13";
  c.plugins = {{"updater", {{"endpoints", nlohmann::json::array({kUpdateEndpoint})}, {"pubkey", kUpdatePublicKey}}}};
  return c;
}

// The default window icon: a round ink-blue badge on a transparent ground.
std::vector<uint8_t> build_icon() {
  std::vector<uint8_t> px(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const int dx = 2 * x - 31, dy = 2 * y - 31;
      if (dx * dx + dy * dy > 30 * 30) continue;
      uint8_t* p = &px[static_cast<size_t>(y * 32 + x) * 4];
      p[0] = 0x2b, p[1] = 0x3a, p[2] = 0x67, p[3] = 0xff;
    }
  return px;
}

}  // namespace

AppContext build_app_context(fw::AssetTable assets) {
  AppContext c;
  c.config = build_config();
  c.package = {c.config.product_name, c.config.semantic_version};
  c.permissions = build_permission_table();
  c.assets = assets;
  c.default_window_icon = build_icon();
  c.windows = {
      {"main", "Tivok Derizur", "/", 680, 570, false},
      {"recording_overlay", "Recording Overlay", "/src/overlay/index.html", 172, 36, false},
  };
  return c;
}
