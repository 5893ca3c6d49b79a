#pragma once

namespace tivok {

// How a transfer that did not fail ended.
enum class DownloadOutcome { Completed, Cancelled };

}  // namespace tivok
