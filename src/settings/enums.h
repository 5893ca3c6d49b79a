/*
 * Defines each settings enumeration together with the table of its spellings. The generic code in
 * enum_spec.h uses the enumerator's value as an index into `names` when writing, and the index of
 * the matching name as the value when reading. The two lists must therefore keep the same order
 * and length. OverlayPosition and LogLevel add more to their tables, because they accept more
 * input than their own spellings.
 */
#pragma once
// The settings enumerations, each value with its one spelling.
#include "settings/enum_spec.h"

namespace tivok {

// No enumerator here has an explicit number, so values run from 0 without gaps, as the name tables
// need.
enum class ShortcutActivation { Toggle, PushToTalk, HoldOrToggle };
enum class SoundTheme { Marimba, Pop, Custom };
enum class OverlayPosition { Top, Bottom };
enum class OverlayStyle { None, Minimal, Live };
// Sec15 stands last, after Hour1, so the numeric values do not follow the length of the wait. Use
// unload_timeout_seconds to compare durations.
enum class ModelUnloadTimeout { Never, Immediately, Min2, Min5, Min10, Min15, Hour1, Sec15 };
// Never and PreserveLimit carry no age; retention_seconds gives 0 for both.
enum class RecordingRetentionPeriod { Never, PreserveLimit, Days3, Weeks2, Months3 };
enum class PasteMethod { CtrlV, Direct, None, ShiftInsert, CtrlShiftV, ExternalScript };
enum class ClipboardHandling { DontModify, CopyToClipboard };
enum class AutoSubmitKey { Enter, CtrlEnter, CmdEnter };
// A new AppStyle starts with Clean here and None as its tone.
enum class FormatMode { Verbatim, Light, Clean, Polished };
enum class FormatTone { None, Casual, Professional, Formal };
enum class FormatBackend { Auto, AppleIntelligence, Local, Off };
enum class Theme { System, Light, Dark };
enum class Look { Diary, Ink };
enum class KeyboardImplementation { Framework, KelvoKeys };
enum class TypingTool { Auto, Wtype, Kwtype, Dotool, Ydotool, Xdotool };
enum class ChineseScript { AsTranscribed, Simplified, Traditional };
enum class VocrinAcceleratorSetting { Auto, Cpu, Gpu };
enum class OrtAcceleratorSetting { Auto, Cpu, Cuda, Directml, Rocm };
enum class VadBackend { Silero, Earshot };
// The order is tied to the stored integers: 1 to 5 are read as value plus one, so moving a level
// changes what a stored number means.
enum class LogLevel { Trace, Debug, Info, Warn, Error };

// The pattern for the tables below. to_string(HoldOrToggle) reads names[2], "hold_or_toggle", and
// parse_enum finds index 2 again from that text.
template <>
struct EnumSpec<ShortcutActivation> {
  static constexpr std::string_view type_name = "ShortcutActivation";
  // The count is written out by hand. Too many names fail to compile, but too few leave empty
  // spellings at the end, so raise the count and add the name together with a new enumerator.
  static constexpr std::array<std::string_view, 3> names = {"toggle", "push_to_talk", "hold_or_toggle"};
};
template <>
struct EnumSpec<SoundTheme> {
  static constexpr std::string_view type_name = "SoundTheme";
  static constexpr std::array<std::string_view, 3> names = {"marimba", "pop", "custom"};
};
template <>
struct EnumSpec<OverlayPosition> {
  static constexpr std::string_view type_name = "OverlayPosition";
  static constexpr std::array<std::string_view, 2> names = {"top", "bottom"};
  // Earlier versions stored "none"; it reads as bottom.
  static constexpr std::string_view extra_name = "none";
  // Only reading knows the extra spelling: "none" gives Bottom, which is written back as "bottom".
  // The error for an unknown text lists it too, as "one of `top`, `bottom`, `none`".
  static constexpr OverlayPosition extra_value = OverlayPosition::Bottom;
};
template <>
struct EnumSpec<OverlayStyle> {
  static constexpr std::string_view type_name = "OverlayStyle";
  static constexpr std::array<std::string_view, 3> names = {"none", "minimal", "live"};
};
template <>
struct EnumSpec<ModelUnloadTimeout> {
  static constexpr std::string_view type_name = "ModelUnloadTimeout";
  // "sec15" comes after "hour1" to match the enumerator order.
  static constexpr std::array<std::string_view, 8> names = {"never", "immediately", "min2", "min5", "min10", "min15", "hour1", "sec15"};
};
template <>
struct EnumSpec<RecordingRetentionPeriod> {
  static constexpr std::string_view type_name = "RecordingRetentionPeriod";
  static constexpr std::array<std::string_view, 5> names = {"never", "preserve_limit", "days3", "weeks2", "months3"};
};
template <>
struct EnumSpec<PasteMethod> {
  static constexpr std::string_view type_name = "PasteMethod";
  // "none" is an ordinary value at index 2 here, unlike the extra spelling of OverlayPosition.
  static constexpr std::array<std::string_view, 6> names = {"ctrl_v", "direct", "none", "shift_insert", "ctrl_shift_v", "external_script"};
};
template <>
struct EnumSpec<ClipboardHandling> {
  static constexpr std::string_view type_name = "ClipboardHandling";
  static constexpr std::array<std::string_view, 2> names = {"dont_modify", "copy_to_clipboard"};
};
template <>
struct EnumSpec<AutoSubmitKey> {
  static constexpr std::string_view type_name = "AutoSubmitKey";
  static constexpr std::array<std::string_view, 3> names = {"enter", "ctrl_enter", "cmd_enter"};
};
template <>
struct EnumSpec<FormatMode> {
  static constexpr std::string_view type_name = "FormatMode";
  static constexpr std::array<std::string_view, 4> names = {"verbatim", "light", "clean", "polished"};
};
template <>
struct EnumSpec<FormatTone> {
  static constexpr std::string_view type_name = "FormatTone";
  static constexpr std::array<std::string_view, 4> names = {"none", "casual", "professional", "formal"};
};
template <>
struct EnumSpec<FormatBackend> {
  static constexpr std::string_view type_name = "FormatBackend";
  static constexpr std::array<std::string_view, 4> names = {"auto", "apple_intelligence", "local", "off"};
};
template <>
struct EnumSpec<Theme> {
  // The Reader puts this name in its error when the JSON value is not a string, as "enum Theme".
  static constexpr std::string_view type_name = "Theme";
  static constexpr std::array<std::string_view, 3> names = {"system", "light", "dark"};
};
template <>
struct EnumSpec<Look> {
  static constexpr std::string_view type_name = "Look";
  // With two spellings the error for an unknown text reads "expected `diary` or `ink`".
  static constexpr std::array<std::string_view, 2> names = {"diary", "ink"};
};
template <>
struct EnumSpec<KeyboardImplementation> {
  static constexpr std::string_view type_name = "KeyboardImplementation";
  static constexpr std::array<std::string_view, 2> names = {"framework", "kelvo_keys"};
};
template <>
struct EnumSpec<TypingTool> {
  static constexpr std::string_view type_name = "TypingTool";
  // Spellings are compared whole and with letter case, so "Wtype" is refused.
  static constexpr std::array<std::string_view, 6> names = {"auto", "wtype", "kwtype", "dotool", "ydotool", "xdotool"};
};
template <>
struct EnumSpec<ChineseScript> {
  static constexpr std::string_view type_name = "ChineseScript";
  static constexpr std::array<std::string_view, 3> names = {"as_transcribed", "simplified", "traditional"};
};
template <>
struct EnumSpec<VocrinAcceleratorSetting> {
  static constexpr std::string_view type_name = "VocrinAcceleratorSetting";
  static constexpr std::array<std::string_view, 3> names = {"auto", "cpu", "gpu"};
};
template <>
struct EnumSpec<OrtAcceleratorSetting> {
  static constexpr std::string_view type_name = "OrtAcceleratorSetting";
  // "directml" is the spelling that debug_variant_name treats apart, printing it as DirectMl; the
  // plain rule would give Directml. A changed spelling here has to be followed there.
  static constexpr std::array<std::string_view, 5> names = {"auto", "cpu", "cuda", "directml", "rocm"};
};
template <>
struct EnumSpec<VadBackend> {
  static constexpr std::string_view type_name = "VadBackend";
  static constexpr std::array<std::string_view, 2> names = {"silero", "earshot"};
};
// Letter case is ignored for this one, so parse_enum is specialised for it at the end of the
// header and forwards to parse.
template <>
struct EnumSpec<LogLevel> {
  static constexpr std::string_view type_name = "LogLevel";
  // Lower case is required here, because parse lowers its input before comparing.
  static constexpr std::array<std::string_view, 5> names = {"trace", "debug", "info", "warn", "error"};
  // Any letter case, or the integers 1 (trace) to 5 (error).
  static fw::Result<LogLevel> parse(std::string_view text);
  // The JSON Reader detects this member by name and signature and then hands it the whole value,
  // which is how integers get through.
  static fw::Result<LogLevel> read_json(const nlohmann::json& v);
};

// Seconds of idleness before the model is unloaded; 0 for never and immediately.
uint64_t unload_timeout_seconds(ModelUnloadTimeout t);
// Age in seconds past which unsaved history entries go; 0 for never and preserve_limit.
uint64_t retention_seconds(RecordingRetentionPeriod p);

// LogLevel compares its spelling case-insensitively.
template <>
inline fw::Result<LogLevel> parse_enum<LogLevel>(std::string_view text) { return EnumSpec<LogLevel>::parse(text); }

}  // namespace tivok
