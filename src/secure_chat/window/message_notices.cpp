#include "secure_chat/window/message_notices.h"

#include "secure_chat/state/display_text.h"
#include "util/files.h"
#include "util/json.h"

namespace korvane::secure_chat::window {

namespace {

constexpr size_t kMaxSettingsBytes = 64 * 1024;

std::string unread_words(size_t unread) {
  return unread <= 1 ? std::string("New message") : std::to_string(unread) + " new messages";
}

}  // namespace

MessageNoticeSettings parse_message_notice_settings(std::string_view text) {
  MessageNoticeSettings settings;
  const auto doc = parse_json(text);
  if (doc) settings.show_text = bool_member(*doc, "messageText", true);
  return settings;
}

MessageNoticeSettings read_message_notice_settings(const std::string& path) {
  const auto text = read_small_file(path, kMaxSettingsBytes);
  return text ? parse_message_notice_settings(*text) : MessageNoticeSettings{};
}

std::string notice_tag(const state::ThreadKey& thread) { return thread.first.str() + "/" + thread.second.str(); }

std::optional<MessageNotice> message_notice(const WindowState& s, const state::ThreadKey& thread_key,
                                            const LineAdded& added, const MessageNoticeSettings& settings) {
  if (added.shown && s.focused) return std::nullopt;
  const auto& [network, peer] = thread_key;
  const state::ChatThread* thread = s.session.find_thread(network, peer);
  if (thread == nullptr || thread->lines.empty()) return std::nullopt;
  const state::ChatLine& line = thread->lines.back();
  MessageNotice notice{network.str(), peer.str(), notice_tag(thread_key), state::shown_label(line), {}};
  if (!settings.show_text) {
    notice.body = unread_words(thread->unread);
  } else {
    // The line's worth leads, as on the line itself: a stranger's or an
    // unverified text never reads as a trusted one.
    notice.body = (line.trust.empty() ? std::string() : "(" + line.trust + ") ") + display_preview(line.text);
  }
  return notice;
}

}  // namespace korvane::secure_chat::window
