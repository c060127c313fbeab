/*
 * Builds the callables that menu entries run, each owning its inputs so that it does not depend on
 * the caller's variables. Network actions pass a lambda to with_client, which queues a request or
 * updates the list of left networks. Joining takes a longer path: a detached thread runs the
 * dialog as a child process, then finish_join parses its output, queues the join and records the
 * pending ID. Actions that change what the menu shows set the shared dirty flag last.
 */
#include "main/tray_actions.h"

#include <system_error>
#include <thread>

#include "autostart/start_on_login.h"
#include "main/desktop.h"
#include "util/app_paths.h"

namespace korvane {

// The ID can be whatever text the join dialog printed, so a "/" in it must not add a path segment.
std::string network_path(const std::string& id) { return "network/" + encode_path_segment(id); }

// The key is inserted without JSON escaping, so it must be text that needs none.
std::string setting_body(std::string_view key, bool value) {
  return "{ \"" + std::string(key) + "\": " + (value ? "true" : "false") + " }";
}

Action copy_action(std::string text, std::optional<std::string> notice) {
  return [text = std::move(text), notice = std::move(notice)] {
    // Text and notice are captured by copy, so the callback does not rely on the action still
    // existing when it runs.
    copy_to_clipboard(text, [text, notice](bool copied) {
      if (!copied) {
        notify(copy_failed_message(text));
      } else if (notice) {
        notify(*notice);
      }
    });
  };
}

void open_url_or_tell(const std::string& url) {
  open_url(url, [url] {
    // The user asked for this page: hand it over another way.
    copy_to_clipboard(url, [url](bool copied) {
      notify("Korvane could not open " + url + " in a web browser. " +
             (copied ? "The address was copied to the clipboard." : "Copy the address by hand:\n" + url));
    });
  });
}

Action browser_action(std::string url) {
  return [url = std::move(url)] { open_url_or_tell(url); };
}

namespace {

// A leave or forget that could not be written to disk still happens now; only
// its memory across restarts is lost, and the user hears of it.
void tell_list_unsaved(const std::string& consequence) {
  notify("Korvane could not save its list of left networks to " + NETWORK_CACHE_PATH + ", so " + consequence);
}

}  // namespace

Action setting_action(std::shared_ptr<SharedClient> client, std::string id, std::string key, bool value) {
  return [client = std::move(client), path = network_path(id), body = setting_body(key, value)] {
    client->with_client([&](ServiceClient& c) { c.queue_post(path, body); });
  };
}

Action disconnect_action(std::shared_ptr<SharedClient> client, std::string id, std::string name, std::string settings) {
  return [client = std::move(client), id = std::move(id), name = std::move(name), settings = std::move(settings)] {
    // The lambda's result comes back through with_client. The delete is queued first, so a failed
    // save does not stop the leaving.
    const bool stored = client->with_client([&](ServiceClient& c) {
      c.queue_delete(network_path(id));
      return c.remember_network(id, name, settings);
    });
    if (!stored) {
      tell_list_unsaved((name.empty() ? id : name) + " will not be offered for Reconnect after a restart.");
    }
  };
}

Action reconnect_action(std::shared_ptr<SharedClient> client, std::string id, std::string settings) {
  return [client = std::move(client), path = network_path(id), settings = std::move(settings)] {
    client->with_client([&](ServiceClient& c) { c.queue_post(path, settings); });
  };
}

Action forget_action(std::shared_ptr<SharedClient> client, std::string id) {
  return [client = std::move(client), id = std::move(id)] {
    if (!client->with_client([&](ServiceClient& c) { return c.forget_network(id); }))
      tell_list_unsaved(id + " may be listed again after a restart.");
  };
}

Action child_window_action(std::shared_ptr<ChildSlot> slot, std::vector<std::string> args) {
  return [slot = std::move(slot), args = std::move(args)] {
    // Held across both the check and the spawn, so two quick clicks cannot start two children.
    std::lock_guard lock(slot->mutex);
    if (slot->value) return;  // already open
    const auto exe = own_executable_path();
    if (!exe) return;
    slot->value = ChildProcess::spawn(*exe, args);
  };
}

Action start_on_login_action(DirtyFlag dirty) {
  return [dirty = std::move(dirty)] {
    toggle_start_on_login();
    // Set after the toggle, so whoever reacts to the flag finds the switched state.
    dirty->store(true);
  };
}

Action quit_action(AtomicFlag quit_requested) {
  return [quit_requested = std::move(quit_requested)] { quit_requested->store(true); };
}

Action join_action(const TrayContext& ctx) {
  return [ctx] {
    // The exchange tests and sets in one step; the thread below clears the flag once the dialog
    // has ended.
    if (ctx.join_prompt_open->exchange(true)) return;  // one dialog at a time
    try {
      std::thread([ctx] {
        const auto exe = own_executable_path();
        const auto output = exe ? run_and_capture(*exe, {"join_prompt"}) : std::nullopt;
        ctx.join_prompt_open->store(false);
        finish_join(ctx, output);
      }).detach();
    } catch (const std::system_error&) {
      // Without this reset the flag would stay set and each later click would return at the
      // exchange.
      ctx.join_prompt_open->store(false);  // no thread, no dialog
    }
  };
}

void finish_join(const TrayContext& ctx, const std::optional<std::string>& output) {
  if (!output) return;
  // Decoding first gives the parser the valid UTF-8 that its character count relies on.
  const auto id = parse_join_output(decode_utf8_lossy(*output));
  if (!id) return;
  ctx.client->with_client([&](ServiceClient& c) { c.queue_post(network_path(*id), "{}"); });
  {
    // The ID is stored before the dirty flag is set, so a menu rebuilt because of the flag can
    // include it.
    std::lock_guard lock(ctx.pending_joins->mutex);
    ctx.pending_joins->value.push_back(*id);
  }
  // Show the pending entry now, not only after the service's next change.
  ctx.dirty->store(true);
  wake_main_loop();
}

// Text before the marker and after the ID is ignored: "x!!!JOIN0123456789abcdef\n" gives
// "0123456789abcdef".
std::optional<std::string> parse_join_output(std::string_view output) {
  constexpr std::string_view kMarker = "!!!JOIN";
  const size_t at = output.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = output.substr(at + kMarker.size());
  if (rest.size() < 16) return std::nullopt;
  // 16 characters: count code points, not bytes (the text is valid UTF-8 here).
  size_t end = 0;
  for (int chars = 0; chars < 16 && end < rest.size(); ++chars) {
    // Steps over the lead byte, then over continuation bytes (10xxxxxx): "é", bytes C3 A9, moves
    // end by two but counts once.
    ++end;
    while (end < rest.size() && (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(rest.substr(0, end));
}

}  // namespace korvane
