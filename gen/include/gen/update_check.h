#pragma once
// The updater's side of the context: fetching the update manifest and checking a minisign
// signature against the configured public key.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

// `public_key` is the configured value: base64 of the two-line key file (a bare key line works
// too). `signature` is the .minisig text, or its base64 as update manifests carry it. Both the
// file's signature (plain or BLAKE2b-prehashed) and the trusted comment's signature must verify;
// the answer is the trusted comment's text.
fw::Result<std::string> verify_minisign(std::string_view public_key, std::string_view data, std::string_view signature);

// GETs the manifest at `endpoint` (https, or http to the host 127.0.0.1 for tests) and parses it as JSON;
// it must carry a "version" text.
fw::Result<nlohmann::json> fetch_update_manifest(const std::string& endpoint);
