#pragma once
// The interface's formatter-model commands: the formatter models with their install state, the
// status of the selected formatter model and of the edit-by-voice model, the choice of model, and
// the start and cancel of their downloads.
namespace fw {
class App;
}

namespace tivok {

// Registers the seven commands. They read the catalog managed as `download::FormatterCatalog` when
// there is one, else the embedded one, and the `ModelDownloadSlot` of the managed state.
void register_formatter_model_commands(fw::App& app);

}  // namespace tivok
