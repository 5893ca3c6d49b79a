#pragma once
#include "fw/assets.h"

// The web interface built into the executable.
fw::AssetTable tivok_embedded_assets();
