// The menu of a view: the idle and busy layouts, the memo item, the model submenu, the warning and
// the update item.
#include <gtest/gtest.h>

#include "tray/tray_menu.h"

namespace tivok {
namespace {

using Kind = platform::TrayMenuItem::Kind;

// "version", "-", "copy_last_transcript", ...; a submenu as "model_submenu[a,b]".
std::vector<std::string> ids(const platform::TrayMenu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) {
    // Separators are told by kind and written as "-", whatever id they carry.
    if (item.kind == Kind::Separator) {
      out.push_back("-");
      continue;
    }
    std::string id = item.id;
    if (item.kind == Kind::Submenu) {
      id += "[";
      // The comma goes before each child but the first, so two children give "[a,b]" and an empty
      // submenu gives "[]".
      for (size_t i = 0; i < item.children.size(); ++i) id += (i ? "," : "") + item.children[i].id;
      id += "]";
    }
    out.push_back(id);
  }
  return out;
}

// Searches the top level only and returns the first match; submenu children are not found by their
// id. The reference points into the menu passed in and is valid only as long as that menu is
// unchanged.
const platform::TrayMenuItem& find(const platform::TrayMenu& menu, const std::string& id) {
  for (const auto& item : menu)
    if (item.id == id) return item;
  // There is no item to refer to here; the exception fails the test and names the id.
  throw std::runtime_error("no item " + id);
}

// The starting point that the tests vary. The selected model is the second of two, so a check mark
// that simply went to the first one would be noticed.
TrayView idle_view() {
  TrayView v;
  v.selected_model = "base";
  v.models = {{"tiny", "Tiny"}, {"base", "Base"}};
  v.app_language = "en";
  v.update_checks_enabled = true;
  v.model_loaded = true;
  return v;
}

TEST(TrayMenu, LayoutsByViewStateTable) {
  struct Case {
    const char* name;
    bool busy, memo, warning, updater_disabled;
    std::vector<std::string> expected;
  };
  // While busy, the model group disappears and "cancel" comes in; a memo item is then shown only
  // if a memo is recording. The warning forms a group of its own below the version, and a disabled
  // updater removes the update item altogether.
  const std::vector<Case> cases = {
      {"idle", false, false, false, false,
       {"version", "-", "copy_last_transcript", "memo_start", "-", "model_submenu[model_select:tiny,model_select:base]",
        "unload_model", "-", "settings", "check_updates", "-", "quit"}},
      {"idle, memo recording", false, true, false, false,
       {"version", "-", "copy_last_transcript", "memo_stop", "-", "model_submenu[model_select:tiny,model_select:base]",
        "unload_model", "-", "settings", "check_updates", "-", "quit"}},
      {"busy", true, false, false, false,
       {"version", "-", "cancel", "-", "copy_last_transcript", "-", "settings", "check_updates", "-", "quit"}},
      {"busy, memo recording", true, true, false, false,
       {"version", "-", "cancel", "memo_stop", "-", "copy_last_transcript", "-", "settings", "check_updates", "-",
        "quit"}},
      {"idle, warning, updater disabled", false, false, true, true,
       {"version", "-", "secure_input_warning", "-", "copy_last_transcript", "memo_start", "-",
        "model_submenu[model_select:tiny,model_select:base]", "unload_model", "-", "settings", "-", "quit"}},
      {"busy, warning", true, false, true, false,
       {"version", "-", "secure_input_warning", "-", "cancel", "-", "copy_last_transcript", "-", "settings",
        "check_updates", "-", "quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh view for each case, so no flag carries over from the one before.
    TrayView v = idle_view();
    v.busy = c.busy;
    v.memo_recording = c.memo;
    v.secure_input_warning = c.warning;
    const BuiltTrayMenu built = build_tray_menu(v, tray_label("en"), c.updater_disabled);
    EXPECT_EQ(ids(built.menu), c.expected);
    // The tooltip repeats the version line and, with a warning, appends the warning label after a
    // dash.
    EXPECT_EQ(built.tooltip, c.warning ? "Tivok Derizur v1.0.30 — ⚠ Shortcuts blocked by Secure Input"
                                       : "Tivok Derizur v1.0.30");
    const auto& version = find(built.menu, "version");
    EXPECT_EQ(version.text, "Tivok Derizur v1.0.30");
    EXPECT_FALSE(version.enabled);
  }
}

TEST(TrayMenu, ItemsCarryTheirLabelsFlagsAndKeys) {
  TrayView v = idle_view();
  v.model_loaded = false;
  // Turning the checks off by setting leaves the item in the menu but greyed out, unlike the
  // disabled updater, which the last argument stands for and which removes it.
  v.update_checks_enabled = false;
  BuiltTrayMenu built = build_tray_menu(v, tray_label("de"), false);
  // This reference ends with the menu it points into: once built is assigned again further down,
  // the submenu has to be looked up anew.
  const auto& sub = find(built.menu, "model_submenu");
  EXPECT_EQ(sub.text, "Base") << "titled with the selected model";
  ASSERT_EQ(sub.children.size(), 2u);
  EXPECT_EQ(sub.children[0].kind, Kind::Check);
  EXPECT_EQ(sub.children[0].text, "Tiny");
  EXPECT_FALSE(sub.children[0].checked);
  // "base" is both the selected id and the second model, so only the second child is checked.
  EXPECT_TRUE(sub.children[1].checked);
  EXPECT_FALSE(find(built.menu, "unload_model").enabled) << "no model loaded";
  EXPECT_FALSE(find(built.menu, "check_updates").enabled) << "update checks off";
  EXPECT_EQ(find(built.menu, "check_updates").text, "Nach Updates suchen...");
  EXPECT_EQ(find(built.menu, "memo_start").text, "Sprachmemo aufnehmen");
  EXPECT_EQ(find(built.menu, "settings").accelerator, "Cmd+,");
  EXPECT_EQ(find(built.menu, "quit").accelerator, "Cmd+Q");
  EXPECT_EQ(find(built.menu, "quit").text, "Beenden");

  // A selection that is not downloaded, and no model at all.
  v.selected_model = "gone";
  // The id "gone" matches no listed model, so there is no name to use as a title and the submenu
  // falls back to the translated word for "Model".
  built = build_tray_menu(v, tray_label("de"), false);
  EXPECT_EQ(find(built.menu, "model_submenu").text, "Modell");
  for (const auto& c : find(built.menu, "model_submenu").children) EXPECT_FALSE(c.checked);
  v.models.clear();
  built = build_tray_menu(v, tray_label("de"), false);
  // Without models the submenu stays in the menu, with nothing in it.
  EXPECT_TRUE(find(built.menu, "model_submenu").children.empty());

  // An empty warning label falls back to the English one.
  v.secure_input_warning = true;
  // A copy, so clearing the label leaves the translation table as it was.
  TrayStrings labels = tray_label("de");
  labels.secure_input_warning.clear();
  built = build_tray_menu(v, labels, false);
  EXPECT_EQ(find(built.menu, "secure_input_warning").text, "⚠ Shortcuts blocked by Secure Input");
}

}  // namespace
}  // namespace tivok
