#include "main/tray_actions.h"

#include <system_error>
#include <thread>

#include "main/desktop.h"
#include "main/start_on_login.h"

namespace korvane {

std::string network_path(const std::string& id) { return "network/" + encode_path_segment(id); }

std::string setting_body(std::string_view key, bool value) {
  return "{ \"" + std::string(key) + "\": " + (value ? "true" : "false") + " }";
}

Action copy_action(std::string text, std::optional<std::string> notice) {
  return [text = std::move(text), notice = std::move(notice)] {
    copy_to_clipboard(text);
    if (notice) notify(*notice);
  };
}

Action browser_action(std::string url) {
  return [url = std::move(url)] { open_url(url); };
}

Action setting_action(std::shared_ptr<SharedClient> client, std::string id, std::string key, bool value) {
  return [client = std::move(client), path = network_path(id), body = setting_body(key, value)] {
    std::lock_guard lock(client->mutex);
    client->client.queue_post(path, body);
  };
}

Action disconnect_action(std::shared_ptr<SharedClient> client, std::string id, std::string name,
                         std::string settings) {
  return [client = std::move(client), id = std::move(id), name = std::move(name), settings = std::move(settings)] {
    std::lock_guard lock(client->mutex);
    client->client.queue_delete(network_path(id));
    client->client.remember_network(id, name, settings);
  };
}

Action reconnect_action(std::shared_ptr<SharedClient> client, std::string id, std::string settings) {
  return [client = std::move(client), path = network_path(id), settings = std::move(settings)] {
    std::lock_guard lock(client->mutex);
    client->client.queue_post(path, settings);
  };
}

Action forget_action(std::shared_ptr<SharedClient> client, std::string id) {
  return [client = std::move(client), id = std::move(id)] {
    std::lock_guard lock(client->mutex);
    client->client.forget_network(id);
  };
}

Action child_window_action(std::shared_ptr<ChildSlot> slot, std::vector<std::string> args) {
  return [slot = std::move(slot), args = std::move(args)] {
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
    dirty->store(true);
  };
}

Action quit_action(AtomicFlag quit_requested) {
  return [quit_requested = std::move(quit_requested)] { quit_requested->store(true); };
}

Action join_action(const TrayContext& ctx) {
  return [ctx] {
    if (ctx.join_prompt_open->exchange(true)) return;  // one dialog at a time
    try {
      std::thread([ctx] {
        const auto exe = own_executable_path();
        const auto output = exe ? run_and_capture(*exe, {"join_prompt"}) : std::nullopt;
        ctx.join_prompt_open->store(false);
        finish_join(ctx, output);
      }).detach();
    } catch (const std::system_error&) {
      ctx.join_prompt_open->store(false);  // no thread, no dialog
    }
  };
}

void finish_join(const TrayContext& ctx, const std::optional<std::string>& output) {
  if (!output) return;
  const auto id = parse_join_output(decode_utf8_lossy(*output));
  if (!id) return;
  {
    std::lock_guard lock(ctx.client->mutex);
    ctx.client->client.queue_post(network_path(*id), "{}");
  }
  {
    std::lock_guard lock(ctx.pending_joins->mutex);
    ctx.pending_joins->value.push_back(*id);
  }
  // Show the pending entry now, not only after the service's next change.
  ctx.dirty->store(true);
  wake_main_loop();
}

namespace {

// Length of the well-formed UTF-8 sequence at `s`, or 0.
size_t utf8_sequence_length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t n = utf8_sequence_length(bytes.substr(i));
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<std::string> parse_join_output(std::string_view output) {
  constexpr std::string_view kMarker = "!!!JOIN";
  const size_t at = output.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = output.substr(at + kMarker.size());
  if (rest.size() < 16) return std::nullopt;
  // 16 characters: count code points, not bytes (the text is valid UTF-8 here).
  size_t end = 0;
  for (int chars = 0; chars < 16 && end < rest.size(); ++chars) {
    ++end;
    while (end < rest.size() && (static_cast<unsigned char>(rest[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(rest.substr(0, end));
}

}  // namespace korvane
