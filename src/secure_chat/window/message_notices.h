#pragma once
// Desktop notifications for incoming messages: whether one is due, and what
// it says. A message the user can't be looking at (the window has no focus,
// or another conversation is on screen) gets one; each conversation has one
// notification that later messages update.
#include <optional>
#include <string>
#include <string_view>

#include "secure_chat/window/window_state.h"

namespace korvane::secure_chat::window {

// The member of the notifications settings file (notices.json in the
// application folder) the chat reads: {"messageText": false} keeps message
// text off the screen, so notifications name only the sender.
inline constexpr char kNoticeSettingsName[] = "notices.json";
struct MessageNoticeSettings {
  bool show_text = true;
  bool operator==(const MessageNoticeSettings&) const = default;
};
// A missing, unreadable or malformed file, or a member that is not true or
// false, leaves the text shown.
MessageNoticeSettings parse_message_notice_settings(std::string_view text);
MessageNoticeSettings read_message_notice_settings(const std::string& path);

struct MessageNotice {
  // The conversation it is about (lower case); picking the notification opens it.
  std::string network_id, peer_id;
  // Notifications with the same tag replace one another.
  std::string tag;
  std::string title;  // the sender, as the thread names them
  std::string body;
  bool operator==(const MessageNotice&) const = default;
};

// The tag of a conversation's notification.
std::string notice_tag(const state::ThreadKey& thread);

// What the notification for the line just filed says, or nothing when the
// user sees it land: its thread on screen in the focused window.
// `thread` is where it was filed, `added` what filing it changed.
std::optional<MessageNotice> message_notice(const WindowState& s, const state::ThreadKey& thread,
                                            const LineAdded& added, const MessageNoticeSettings& settings);

}  // namespace korvane::secure_chat::window
