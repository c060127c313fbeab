#pragma once
// How the thread view's lines and the history database's rows map onto each
// other, and how a page read from disk joins the lines a thread already
// holds. No widgets, no threads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secure_chat/history/history_types.h"
#include "secure_chat/state/session.h"
#include "secure_chat/window/window_state.h"

namespace korvane::secure_chat::window {

// Lines a thread shows when it is opened, and how many more "Show older" adds.
inline constexpr size_t kHistoryPageLines = 200;

std::string_view delivery_words(history::DeliveryState state);
// Nothing for words that name no delivery state (an empty status).
std::optional<history::DeliveryState> delivery_from_words(std::string_view words);

history::ThreadKey history_key(const state::ThreadKey& key);
// A line as it is kept: `unread` when it came in while its thread was not
// shown (own lines never are).
history::NewLine stored_form(const state::ThreadKey& key, const state::ChatLine& line, bool unread);
// A kept line as the thread shows it. A sender saved as a contact is shown
// under the contact's name. An own line of an earlier session (its ID does
// not carry `line_tag`) still "sending" or waiting went nowhere: the session
// that sent it is gone, so it reads as not delivered and can be sent again.
state::ChatLine shown_form(const WindowState& s, const history::StoredLine& line);

// The thread becomes `page` (read from disk, oldest first) followed by the
// lines appended since the read was asked (`appended_at_ask` is the thread's
// `appended` count then: those before it are on disk, so in the page). An
// own line still held keeps its newer state. `more` says the disk holds
// older lines than the page.
void merge_page(state::ChatThread& thread, std::vector<state::ChatLine> page, uint64_t appended_at_ask, bool more);

// True when `line` repeats one of the thread's newest lines: the same
// message ID, or, without one, the same sender, time and text.
bool repeats_recent_line(const state::ChatThread& thread, const state::ChatLine& line);

// A fresh random tag for this session's own line IDs.
std::string new_line_tag();

// The newest own line of the thread that was not delivered, if any.
const state::ChatLine* last_undelivered(const state::ChatThread& thread);

}  // namespace korvane::secure_chat::window
