// The desktop services on GTK and GIO. Notifications go to the notification
// server over asynchronous D-Bus calls: a server that is slow or never answers
// costs a pending call, never a wait on the main loop.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/desktop.h"

#ifndef KORVANE_BUNDLE_ID
#define KORVANE_BUNDLE_ID "org.korvane.KorvaneUI"
#endif

namespace korvane {
namespace {

const char kNotifications[] = "org.freedesktop.Notifications";
const char kNotificationsPath[] = "/org/freedesktop/Notifications";
const char kTitle[] = "Korvane";
const char kAppIcon[] = "korvane-ui";  // the app's icon in the icon theme
const char kActionKey[] = "open";
const char kDefaultActionKey[] = "default";  // clicking the notification itself
constexpr int kCallTimeoutMs = 25000;
// Notices kept while the bus or the server's capabilities are not known yet,
// and notification tags remembered: a server that never answers costs a
// bounded amount of memory.
constexpr size_t kMaxWaiting = 64;
constexpr size_t kMaxTags = 256;
constexpr size_t kMaxTokens = 16;

struct Notice {
  std::string message, action_label;
  std::function<void()> on_action;
  std::string summary = kTitle;
  std::string tag = {};  // notices with one tag update one notification
  const char* action_key = kActionKey;
};

// Main thread only. Notices wait for the session bus (opened asynchronously)
// and the server's capabilities (asked once, asynchronously) so that bodies
// are escaped exactly when the server reads markup and actions are offered
// only where they can be picked.
class Notifier {
 public:
  static Notifier& get() {
    static Notifier notifier;
    return notifier;
  }

  void withdraw(const std::string& tag) {
    if (tag.empty()) return;
    std::erase_if(waiting_, [&](const Notice& w) { return w.tag == tag; });
    const auto it = tags_.find(tag);
    if (it == tags_.end()) return;
    Tag& t = it->second;
    t.next.reset();
    if (t.in_flight) {
      t.withdrawn = true;  // closed when its id comes back
      return;
    }
    close_notification(t.id);
    tags_.erase(it);
  }

  void send(Notice notice) {
    if (bus_state_ == Bus::Ready && caps_ == Caps::Known) {
      call_notify(std::move(notice));
      return;
    }
    keep_waiting(std::move(notice));
    if (bus_state_ == Bus::None) connect();
    if (bus_state_ == Bus::Ready) ask_capabilities();
  }

 private:
  enum class Bus { None, Connecting, Ready };
  enum class Caps { Unknown, Asking, Known };

  // A later notice with the same tag takes the waiting one's place.
  void keep_waiting(Notice notice) {
    if (!notice.tag.empty()) {
      for (Notice& w : waiting_) {
        if (w.tag == notice.tag) {
          w = std::move(notice);
          return;
        }
      }
    }
    if (waiting_.size() >= kMaxWaiting) waiting_.erase(waiting_.begin());
    waiting_.push_back(std::move(notice));
  }

  void connect() {
    bus_state_ = Bus::Connecting;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, this);
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer self_ptr) {
    auto& self = *static_cast<Notifier*>(self_ptr);
    self.bus_ = g_bus_get_finish(result, nullptr);
    if (!self.bus_) {
      // No session bus: these notices are lost; the next one tries again.
      self.bus_state_ = Bus::None;
      self.waiting_.clear();
      return;
    }
    g_dbus_connection_signal_subscribe(self.bus_, nullptr, kNotifications, "ActionInvoked", kNotificationsPath, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_action_invoked, &self, nullptr);
    g_dbus_connection_signal_subscribe(self.bus_, nullptr, kNotifications, "NotificationClosed", kNotificationsPath,
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_closed, &self, nullptr);
    g_dbus_connection_signal_subscribe(self.bus_, nullptr, kNotifications, "ActivationToken", kNotificationsPath,
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_activation_token, &self, nullptr);
    self.bus_state_ = Bus::Ready;
    self.ask_capabilities();
  }

  void ask_capabilities() {
    if (caps_ == Caps::Asking) return;
    caps_ = Caps::Asking;
    g_dbus_connection_call(bus_, kNotifications, kNotificationsPath, kNotifications, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_capabilities,
                           this);
  }

  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer self_ptr) {
    auto& self = *static_cast<Notifier*>(self_ptr);
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply) {
      self.markup_ = self.actions_ = false;
      GVariantIter* iter = nullptr;
      const char* cap = nullptr;
      g_variant_get(reply, "(as)", &iter);
      while (g_variant_iter_loop(iter, "&s", &cap)) {
        if (g_strcmp0(cap, "body-markup") == 0) self.markup_ = true;
        if (g_strcmp0(cap, "actions") == 0) self.actions_ = true;
      }
      g_variant_iter_free(iter);
      g_variant_unref(reply);
      self.caps_ = Caps::Known;
    } else {
      // No answer: send as to a server that reads markup (escaped text is
      // safe there) and ask again with the next notice.
      self.caps_ = Caps::Unknown;
    }
    std::vector<Notice> waiting;
    waiting.swap(self.waiting_);
    for (Notice& n : waiting) self.call_notify(std::move(n));
  }

  // One notification per tag: while its Notify call is out, a newer notice
  // waits (replacing any older one waiting), then goes out replacing it.
  struct Tag {
    guint32 id = 0;  // the server's id for it; 0 when none is open
    bool in_flight = false;
    bool withdrawn = false;  // while in flight: close it once its id is known
    std::optional<Notice> next;
  };

  void close_notification(guint32 id) {
    if (id == 0 || !bus_) return;
    actions_by_id_.erase(id);
    tokens_.erase(id);
    g_dbus_connection_call(bus_, kNotifications, kNotificationsPath, kNotifications, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr,
                           nullptr);
  }

  void call_notify(Notice notice) {
    guint32 replaces = 0;
    if (!notice.tag.empty()) {
      forget_idle_tags(notice.tag);
      Tag& tag = tags_[notice.tag];
      if (tag.in_flight) {
        tag.next = std::move(notice);
        tag.withdrawn = false;  // the newer notice takes its place instead
        return;
      }
      tag.in_flight = true;
      replaces = tag.id;
    }
    const std::string body = markup_ ? escape_markup(notice.message) : notice.message;
    const bool with_action = actions_ && notice.on_action;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (with_action) {
      g_variant_builder_add(&actions, "s", notice.action_key);
      g_variant_builder_add(&actions, "s", notice.action_label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    auto* pending = new PendingCall{this, notice.tag, notice.action_key,
                                    with_action ? std::move(notice.on_action) : std::function<void()>()};
    g_dbus_connection_call(bus_, kNotifications, kNotificationsPath, kNotifications, "Notify",
                           g_variant_new("(susssasa{sv}i)", KORVANE_BUNDLE_ID, replaces, kAppIcon,
                                         notice.summary.c_str(), body.c_str(), &actions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_notified,
                           pending);
  }

  // Past kMaxTags, tags without a call out are forgotten (all but `keep`):
  // their next notice opens a new notification.
  void forget_idle_tags(const std::string& keep) {
    if (tags_.size() < kMaxTags) return;
    for (auto it = tags_.begin(); it != tags_.end();) {
      it = it->second.in_flight || it->first == keep ? std::next(it) : tags_.erase(it);
    }
  }

  struct PendingCall {
    Notifier* self;
    std::string tag;
    const char* action_key;
    std::function<void()> on_action;
  };

  struct Action {
    const char* key;
    std::function<void()> run;
  };

  static void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    Notifier& self = *call->self;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    guint32 id = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &id);
      g_variant_unref(reply);
    }
    if (id != 0) {
      if (call->on_action) {
        self.actions_by_id_[id] = {call->action_key, std::move(call->on_action)};
      } else {
        self.actions_by_id_.erase(id);
      }
    }
    if (call->tag.empty()) return;
    const auto it = self.tags_.find(call->tag);
    if (it == self.tags_.end()) return;
    Tag& tag = it->second;
    tag.in_flight = false;
    if (tag.withdrawn) {
      if (tag.id != 0 && tag.id != id) self.close_notification(tag.id);
      self.close_notification(id);
      self.tags_.erase(it);
      return;
    }
    if (id != 0) {
      if (tag.id != 0 && tag.id != id) self.actions_by_id_.erase(tag.id);
      tag.id = id;
    }
    if (tag.next) {
      Notice next = std::move(*tag.next);
      tag.next.reset();
      self.call_notify(std::move(next));
    }
  }

  static void on_action_invoked(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                                gpointer self_ptr) {
    auto& self = *static_cast<Notifier*>(self_ptr);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const char* key = nullptr;
    g_variant_get(params, "(u&s)", &id, &key);
    const auto it = self.actions_by_id_.find(id);
    std::string token;
    if (const auto t = self.tokens_.find(id); t != self.tokens_.end()) {
      token = std::move(t->second);
      self.tokens_.erase(t);
    }
    if (it == self.actions_by_id_.end() || g_strcmp0(key, it->second.key) != 0) return;
    const std::function<void()> action = it->second.run;  // the action may send notices itself
    self.activation_token_ = std::move(token);
    action();
    self.activation_token_.clear();
  }

  // Sent just before ActionInvoked, for the same notification.
  static void on_activation_token(GDBusConnection*, const char*, const char*, const char*, const char*,
                                  GVariant* params, gpointer self_ptr) {
    auto& self = *static_cast<Notifier*>(self_ptr);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const char* token = nullptr;
    g_variant_get(params, "(u&s)", &id, &token);
    if (!self.actions_by_id_.contains(id)) return;
    if (self.tokens_.size() >= kMaxTokens) self.tokens_.clear();
    self.tokens_[id] = token;
  }

 public:
  const std::string& activation_token() const { return activation_token_; }

 private:
  static void on_closed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                        gpointer self_ptr) {
    auto& self = *static_cast<Notifier*>(self_ptr);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
    guint32 id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    self.actions_by_id_.erase(id);
    self.tokens_.erase(id);
    // The next notice of its conversation opens a new notification.
    for (auto& [name, tag] : self.tags_) {
      if (tag.id == id) tag.id = 0;
    }
  }

  GDBusConnection* bus_ = nullptr;
  Bus bus_state_ = Bus::None;
  Caps caps_ = Caps::Unknown;
  bool markup_ = true, actions_ = true;
  std::vector<Notice> waiting_;
  std::map<guint32, Action> actions_by_id_;
  std::map<std::string, Tag> tags_;
  std::map<guint32, std::string> tokens_;
  std::string activation_token_;
};

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void()>> on_failure(static_cast<std::function<void()>*>(data));
  if (g_app_info_launch_default_for_uri_finish(result, nullptr)) return;
  if (*on_failure) (*on_failure)();
}

std::function<void()>& quit_handler() {
  static std::function<void()> handler;
  return handler;
}

gboolean on_quit_signal(gpointer) {
  if (quit_handler()) quit_handler()();
  return G_SOURCE_CONTINUE;
}

bool wayland_session() {
  const char* display = g_getenv("WAYLAND_DISPLAY");
  return display && *display;
}

// A copy handed to the helper program: it reads the text on its standard
// input, takes the selection and leaves a child of its own serving it; its
// first process ends once the selection is set.
class HelperCopy {
 public:
  static void start(const std::string& text, std::function<void(bool)> done) {
    gchar* program = g_find_program_in_path(kHelper);
    if (!program) {
      if (done) done(false);
      return;
    }
    const gchar* argv[] = {program, nullptr};
    // Output silenced rather than piped: the serving child keeps its copies of
    // the descriptors open for as long as the selection lives.
    GSubprocess* process = g_subprocess_newv(
        argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE),
        nullptr);
    g_free(program);
    if (!process) {
      if (done) done(false);
      return;
    }
    auto* copy = new HelperCopy(process, std::move(done));
    GBytes* input = g_bytes_new(text.data(), text.size());
    g_subprocess_communicate_async(process, input, nullptr, on_finished, copy);
    g_bytes_unref(input);
    copy->timer_ = g_timeout_add(kHelperTimeoutMs, on_timeout, copy);
  }

 private:
  static constexpr const char* kHelper = "wl-copy";
  static constexpr guint kHelperTimeoutMs = 5000;

  HelperCopy(GSubprocess* process, std::function<void(bool)> done) : process_(process), done_(std::move(done)) {}

 public:
  ~HelperCopy() {
    if (timer_) g_source_remove(timer_);
    g_object_unref(process_);
  }

  HelperCopy(const HelperCopy&) = delete;
  HelperCopy& operator=(const HelperCopy&) = delete;

 private:
  // The helper that never ends (a compositor that never answers) is stopped,
  // and the copy counts as failed.
  static gboolean on_timeout(gpointer data) {
    auto* copy = static_cast<HelperCopy*>(data);
    copy->timer_ = 0;
    copy->timed_out_ = true;
    g_subprocess_force_exit(copy->process_);
    return G_SOURCE_REMOVE;
  }

  static void on_finished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<HelperCopy> copy(static_cast<HelperCopy*>(data));
    const bool written = g_subprocess_communicate_finish(G_SUBPROCESS(source), result, nullptr, nullptr, nullptr);
    const bool copied = written && !copy->timed_out_ && g_subprocess_get_successful(copy->process_);
    if (copy->done_) copy->done_(copied);
  }

  GSubprocess* process_;
  std::function<void(bool)> done_;
  guint timer_ = 0;
  bool timed_out_ = false;
};

// Copies go to the helper one at a time, in the order asked: two helpers
// running at once may take the selection in either order, and the copy the
// user asked for last must be the one that stays.
struct PendingCopy {
  std::string text;
  std::function<void(bool)> done;
};

std::deque<PendingCopy>& pending_copies() {
  static std::deque<PendingCopy> queue;
  return queue;
}

bool copy_running = false;

void start_next_copy() {
  if (pending_copies().empty()) {
    copy_running = false;
    return;
  }
  PendingCopy next = std::move(pending_copies().front());
  pending_copies().pop_front();
  copy_running = true;
  HelperCopy::start(next.text, [done = std::move(next.done)](bool copied) {
    if (done) done(copied);
    start_next_copy();
  });
}

void copy_with_helper(const std::string& text, std::function<void(bool)> done) {
  pending_copies().push_back({text, std::move(done)});
  if (!copy_running) start_next_copy();
}

}  // namespace

void copy_to_clipboard(const std::string& text, std::function<void(bool)> done) {
  if (wayland_session()) {
    copy_with_helper(text, std::move(done));
    return;
  }
  // No gtk_clipboard_store: it runs a nested main loop until a clipboard
  // manager answers, and a manager that never answers freezes the tray.
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard) gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  if (done) done(clipboard != nullptr);
}

void present_own_windows() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    GtkWindow* window = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_visible(GTK_WIDGET(window))) {
      gtk_window_present(window);
    }
  }
  g_list_free(windows);
}

void notify(const std::string& message) { Notifier::get().send({message, {}, {}}); }

void notify_with_action(const std::string& message, const std::string& action_label, std::function<void()> on_action) {
  Notifier::get().send({message, action_label, std::move(on_action)});
}

void notify_conversation(ConversationNotice notice) {
  Notice n{std::move(notice.body), "Open",           std::move(notice.on_open), std::move(notice.summary),
           std::move(notice.tag),  kDefaultActionKey};
  Notifier::get().send(std::move(n));
}

void withdraw_conversation_notice(const std::string& tag) { Notifier::get().withdraw(tag); }

const std::string& notice_activation_token() { return Notifier::get().activation_token(); }

void open_url(const std::string& url, std::function<void()> on_failure) {
  if (!is_web_url(url)) {
    if (on_failure) on_failure();
    return;
  }
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, on_launched,
                                          new std::function<void()>(std::move(on_failure)));
}

void wake_main_loop() { g_main_context_wakeup(nullptr); }

void flush_session_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

void on_quit_signals(std::function<void()> handler) {
  quit_handler() = std::move(handler);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_quit_signal, nullptr);
}

}  // namespace korvane
