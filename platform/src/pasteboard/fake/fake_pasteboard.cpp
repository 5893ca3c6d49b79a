/*
 * Keeps a clipboard in memory, with switches that make reads, writes or publishing fail and
 * counters of what happened. Content is held either as finished items or as a list of lazy targets
 * plus a provider that makes the bytes on demand, and storing one form empties the other. Our own
 * writes go through take(), while external_write() plays another client and fires the lost
 * callback. Methods that hold mu_ call others that lock it again, so mu_ must be lockable twice by
 * one thread.
 */
#include <algorithm>

#include "platform/pasteboard.h"

namespace platform {

fw::Result<void> FakePasteboard::take(ClipContent items) {
  std::function<void()> lost;
  {
    std::lock_guard lock(mu_);
    if (fail_writes) return fw::err("clipboard is not writable");
    ++writes;
    items_ = std::move(items);
    lazy_targets_.clear();
    provide_ = nullptr;
    lost = std::exchange(lost_, nullptr);
    ++count_;
  }
  // Taking the clipboard from our own lazy item does not count as losing it to someone else.
  (void)lost;
  return {};
}

fw::Result<std::string> FakePasteboard::read_text() {
  std::lock_guard lock(mu_);
  if (fail_reads) return fw::err("clipboard is not readable");
  // A lazy board that has no UTF8_STRING answer yields an empty string here, not an error.
  if (!lazy_targets_.empty()) return answer("UTF8_STRING").value_or("");
  for (const auto& it : items_)
    if (is_text_target(it.target)) return it.data;
  return std::string();
}

fw::Result<std::vector<std::string>> FakePasteboard::read_targets() {
  std::lock_guard lock(mu_);
  if (fail_reads) return fw::err("clipboard is not readable");
  if (!lazy_targets_.empty()) return lazy_targets_;
  std::vector<std::string> out;
  for (const auto& it : items_) out.push_back(it.target);
  return out;
}

fw::Result<ClipItem> FakePasteboard::read_target(const std::string& target) {
  std::lock_guard lock(mu_);
  if (fail_reads) return fw::err("clipboard is not readable");
  for (const auto& it : items_)
    if (it.target == target) return it;
  if (auto lazy = answer(target)) return ClipItem{target, target, 8, *lazy};
  return fw::err("the clipboard has no {}", target);
}

fw::Result<ClipContent> FakePasteboard::read_all(size_t max_bytes) {
  std::lock_guard lock(mu_);
  if (fail_reads) return fw::err("clipboard is not readable");
  ClipContent out;
  size_t total = 0;
  auto targets = read_targets();
  for (const auto& t : *targets) {
    auto item = read_target(t);
    if (!item) continue;
    // The limit skips one item and does not end the loop: with max_bytes 10 and sizes 6, 8 and 4,
    // the 8 is left out (14 > 10) and the 4 still fits (10 is not over).
    if (total + item->data.size() > max_bytes) continue;
    total += item->data.size();
    out.push_back(std::move(*item));
  }
  return out;
}

fw::Result<void> FakePasteboard::write_text(const std::string& text) {
  ClipContent items;
  for (const auto& t : text_targets()) items.push_back({t, t == "TEXT" ? "UTF8_STRING" : t, 8, text});
  return take(std::move(items));
}

fw::Result<void> FakePasteboard::write_items(const ClipContent& items) { return take(items); }

fw::Result<void> FakePasteboard::clear() { return take({}); }

fw::Result<int64_t> FakePasteboard::publish_lazy(std::vector<std::string> targets, LazyProvider provide,
                                                 std::function<void()> lost) {
  std::lock_guard lock(mu_);
  if (fail_publish) return fw::err("the clipboard could not be taken");
  // take() wipes the lazy state, so the new targets and callbacks can be stored only after it. It
  // also raises count_, and that new value is what the caller gets.
  auto r = take({});
  if (!r) return fw::err(r.error());
  lazy_targets_ = std::move(targets);
  provide_ = std::move(provide);
  lost_ = std::move(lost);
  return count_;
}

int64_t FakePasteboard::change_count() {
  std::lock_guard lock(mu_);
  return count_;
}

std::optional<std::string> FakePasteboard::client_read(const std::string& target) {
  std::lock_guard lock(mu_);
  auto data = answer(target);
  if (data && (is_text_target(target) || is_html_target(target))) count_text_read();
  return data;
}

std::optional<std::string> FakePasteboard::answer(const std::string& target) {
  std::lock_guard lock(mu_);
  if (!lazy_targets_.empty()) {
    if (std::find(lazy_targets_.begin(), lazy_targets_.end(), target) == lazy_targets_.end()) return std::nullopt;
    return provide_ ? provide_(target) : std::nullopt;
  }
  for (const auto& it : items_)
    if (it.target == target) return it.data;
  return std::nullopt;
}

void FakePasteboard::external_write(const std::string& text) {
  std::function<void()> lost;
  {
    std::lock_guard lock(mu_);
    lost = std::exchange(lost_, nullptr);
    items_ = {{"UTF8_STRING", "UTF8_STRING", 8, text}};
    lazy_targets_.clear();
    provide_ = nullptr;
    ++count_;
  }
  // Called after this function has released mu_, so the callback may wait for another thread that
  // uses the board.
  if (lost) lost();
}

ClipContent FakePasteboard::content() {
  std::lock_guard lock(mu_);
  if (!lazy_targets_.empty()) {
    ClipContent out;
    // Lazy targets are listed with empty data, so looking at the content does not run the
    // provider.
    for (const auto& t : lazy_targets_) out.push_back({t, t, 8, ""});
    return out;
  }
  return items_;
}

bool FakePasteboard::lazy() const { return !lazy_targets_.empty(); }

}  // namespace platform
