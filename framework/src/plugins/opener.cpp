#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

#include "base/ascii.h"
#include "fw/app.h"
#include "fw/services.h"
#include "service_plugin.h"

namespace fw {
namespace fs = std::filesystem;
using plugins_detail::ServicePlugin;

namespace {

// The parameter name as a mail client reads it: percent-decoded once, lower-cased, up to a decoded "=".
std::string header_name(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c == '%' && i + 2 < field.size() && hex_digit(field[i + 1]) >= 0 && hex_digit(field[i + 2]) >= 0) {
      c = static_cast<char>(hex_digit(field[i + 1]) * 16 + hex_digit(field[i + 2]));
      i += 2;
    }
    if (c == '=') break;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const auto first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(" \t") - first + 1);
}

// A mailto link without the fields that make a mail client attach a local file.
std::string without_attachments(const std::string& url) {
  const size_t query = url.find('?');
  if (query == std::string::npos) return url;
  std::string kept;
  std::string_view fields = std::string_view(url).substr(query + 1);
  while (true) {
    const size_t amp = fields.find('&');
    const std::string_view field = fields.substr(0, amp);
    const std::string name = header_name(field.substr(0, field.find('=')));
    if (name != "attach" && name != "attachment" && !field.empty()) {
      if (!kept.empty()) kept += '&';
      kept += field;
    }
    if (amp == std::string_view::npos) break;
    fields.remove_prefix(amp + 1);
  }
  return url.substr(0, query) + (kept.empty() ? "" : "?" + kept);
}

}  // namespace

Result<void> Opener::run(const std::string& arg) const {
  pid_t pid = 0;
  std::string program = program_;
  std::string a = arg;
  char* argv[] = {program.data(), a.data(), nullptr};
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return err("cannot start {}: {}", program_, std::strerror(rc));
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return err("{} did not finish: {}", program_, std::strerror(errno));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return err("{} could not open {}", program_, arg);
  return {};
}

Result<void> Opener::open_url(const std::string& url) const {
  static const char* const schemes[] = {"http://", "https://", "mailto:", "tel:"};
  bool allowed = false;
  for (const char* s : schemes) allowed |= url.rfind(s, 0) == 0;
  if (!allowed) return err("Refusing to open {}: only http, https, mailto and tel links are opened", url);
  if (url.rfind("mailto:", 0) == 0) return run(without_attachments(url));
  return run(url);
}

Result<void> Opener::open_path(const fs::path& path) const {
  std::error_code ec;
  if (!fs::exists(path, ec)) return err("{} does not exist", path.string());
  return run(fs::absolute(path).string());
}

std::unique_ptr<Plugin> make_opener_plugin() {
  return std::make_unique<ServicePlugin>("opener", [](App& app) -> Result<void> {
    app.manage(std::make_shared<Opener>());
    app.platform_ops().add("opener:open_url", [](App& a, const Invocation& inv) -> Result<json> {
      const auto url = inv.args.is_object() ? inv.args.find("url") : inv.args.end();
      if (!inv.args.is_object() || url == inv.args.end() || !url->is_string())
        return err("invalid args for command `{}`: the url must be a text", inv.name);
      auto opener = a.try_state<Opener>();
      if (!opener) return err("no opener");
      FW_TRY(opener->open_url(url->get<std::string>()));
      return json(nullptr);
    });
    return {};
  });
}

}  // namespace fw
