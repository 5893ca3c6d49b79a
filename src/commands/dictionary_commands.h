#pragma once
// The interface's dictionary and product-settings commands: snippets, replacements, languages,
// formatting choices, per-application styles and the Fn-key check.

namespace fw {
class App;
}

namespace tivok {

void register_dictionary_commands(fw::App& app);

}  // namespace tivok
