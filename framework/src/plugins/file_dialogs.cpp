#include "fw/file_dialogs.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <mutex>

#include "base/ascii.h"
#include "fw/app.h"
#include "fw/gtk.h"
#include "fw/platform_ops.h"
#include "fw/run_on_main.h"

namespace fw {
namespace {

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_digit(s[i + 1]);
    int lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

std::string chooser_path(GtkFileChooser* chooser) {
  gchar* name = gtk_file_chooser_get_filename(chooser);
  std::string path = name ? name : "";
  g_free(name);
  return path;
}

// The folder of the last path a save dialog answered, for the next one.
std::mutex g_save_mu;
std::string g_last_save_folder;

std::string special_dir(GUserDirectory which) {
  const gchar* d = g_get_user_special_dir(which);
  return d ? d : "";
}

Result<json> run_chooser(const FileDialogRequest& req, bool save, const std::string& label) {
  GtkWindow* parent = gtk::window_handle(label);
  const char* title = req.title.empty() ? (save ? "Save" : "Open") : req.title.c_str();
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (req.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title, parent, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  for (const auto& f : req.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    std::string last;
    {
      std::lock_guard lock(g_save_mu);
      last = g_last_save_folder;
    }
    const SaveTarget target =
        save_dialog_target(req.default_path, last, special_dir(G_USER_DIRECTORY_DOCUMENTS), g_get_home_dir());
    if (!target.folder.empty()) gtk_file_chooser_set_current_folder(chooser, target.folder.c_str());
    if (!target.name.empty()) gtk_file_chooser_set_current_name(chooser, target.name.c_str());
  }
  if (!save && req.multiple) gtk_file_chooser_set_select_multiple(chooser, TRUE);
  json answer = nullptr;
  int response = GTK_RESPONSE_CANCEL;
  if (!gtk::quit_requested()) {
    // Hiding the chooser ends its run.
    gtk::ModalDialog open([dialog] { gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog)); });
    response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  }
  if (response == GTK_RESPONSE_ACCEPT) {
    if (!save && req.multiple) {
      answer = json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* it = files; it; it = it->next) answer.push_back(static_cast<const char*>(it->data));
      g_slist_free_full(files, g_free);
    } else {
      answer = chooser_path(chooser);
      if (save && !answer.get<std::string>().empty()) {
        std::lock_guard lock(g_save_mu);
        g_last_save_folder = std::filesystem::path(answer.get<std::string>()).parent_path().string();
      }
    }
  }
  g_object_unref(dialog);
  return answer;
}

}  // namespace

SaveTarget save_dialog_target(const std::string& default_path, const std::string& last_folder,
                              const std::string& documents, const std::string& home) {
  namespace fs = std::filesystem;
  const fs::path proposed(default_path);
  std::error_code ec;
  SaveTarget t{"", proposed.filename().string()};
  if (proposed.has_parent_path() && proposed.is_absolute() && fs::is_directory(proposed.parent_path(), ec)) {
    t.folder = proposed.parent_path().string();
    return t;
  }
  for (const std::string& folder : {last_folder, documents})
    if (!folder.empty() && fs::is_directory(folder, ec)) {
      t.folder = folder;
      return t;
    }
  t.folder = home;
  return t;
}

Result<FileDialogRequest> parse_file_dialog_request(const json& args) {
  FileDialogRequest req;
  if (!args.is_object()) return args.is_null() ? Result<FileDialogRequest>(req) : err("dialog arguments must be an object");
  auto text = [&](const char* key, std::string& out) -> Result<void> {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return {};
    if (!it->is_string()) return err("{} must be a text", key);
    out = it->get<std::string>();
    return {};
  };
  auto flag = [&](const char* key, bool& out) -> Result<void> {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return {};
    if (!it->is_boolean()) return err("{} must be true or false", key);
    out = it->get<bool>();
    return {};
  };
  FW_TRY(text("title", req.title));
  FW_TRY(text("defaultPath", req.default_path));
  FW_TRY(flag("multiple", req.multiple));
  FW_TRY(flag("directory", req.directory));
  if (auto it = args.find("filters"); it != args.end() && !it->is_null()) {
    if (!it->is_array()) return err("filters must be a list");
    for (const auto& f : *it) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array())
        return err("a filter needs a name and a list of extensions");
      FileFilter filter{f["name"].get<std::string>(), {}};
      for (const auto& e : f["extensions"]) {
        if (!e.is_string() || e.get<std::string>().empty() ||
            e.get<std::string>().find_first_of("/*?[") != std::string::npos)
          return err("a filter extension must be a plain non-empty text");
        filter.extensions.push_back(e.get<std::string>());
      }
      req.filters.push_back(std::move(filter));
    }
  }
  return req;
}

std::vector<std::string> paths_from_uri_list(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    constexpr std::string_view scheme = "file://";
    if (line.substr(0, scheme.size()) != scheme) continue;
    line.remove_prefix(scheme.size());
    // "file:///p" or "file://localhost/p"; any other host is not a local file.
    if (line.substr(0, 10) == "localhost/") line.remove_prefix(9);
    if (line.empty() || line.front() != '/') continue;
    if (auto path = percent_decode(line)) out.push_back(std::move(*path));
  }
  return out;
}

void register_file_dialog_operations(App& app, std::function<void(const std::string&)> chosen) {
  for (bool save : {false, true}) {
    app.platform_ops().add(save ? "dialog:save" : "dialog:open", [save, chosen](App& a, const Invocation& inv) -> Result<json> {
      FW_TRY_ASSIGN(FileDialogRequest req, parse_file_dialog_request(inv.args));
      const std::string label = inv.window;
      FW_TRY_ASSIGN(json answer, run_on_main<Result<json>>(a.main_loop(), [req, save, label] { return run_chooser(req, save, label); }));
      if (chosen && answer.is_string()) chosen(answer.get<std::string>());
      if (chosen && answer.is_array())
        for (const auto& p : answer) chosen(p.get<std::string>());
      return answer;
    });
  }
}

}  // namespace fw
