#pragma once
// A settings read that never asks the credential store, which may take long to answer. It is what
// load_settings gives; only what sends an API key to a provider asks the store.
#include "settings/app_settings.h"

namespace fw {
class App;
}

namespace tivok {

class SettingsBackend;

// SettingsBackend::load_without_keys.
AppSettings load_without_keys(SettingsBackend& backend);
// The same as load_settings.
AppSettings load_settings_without_keys(fw::App& app);

}  // namespace tivok
