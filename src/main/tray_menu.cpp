/*
 * Turns the client's cached service state into the tray's menu and status, or into a few submenu
 * patches when little has changed. A full build reads the cache under the client's lock into a
 * ServiceView, derives the status, fills the memo and then makes the menu, which moves the submenu
 * entries out of the view. A patch compares the cached list's element hashes with that memo and
 * remakes only the submenus that differ; when anything outside them may have changed it returns
 * nothing, and the caller must build in full. Fingerprints of network ID and content hash tie both
 * paths to the submenus the tray already shows.
 */
#include "main/tray_menu.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <tuple>
#include <unordered_set>

#include "main/tray_actions.h"
#include "util/app_paths.h"
#include "util/json.h"

namespace korvane {
namespace {

using Item = TrayMenuItem;

// What the menu needs of one joined network. The network's object is read in
// place under the client's lock; only networks whose submenu must be made
// again have their entries made there, so a rebuild copies no network whole.
struct NetworkView {
  NetworkSummary top;
  std::optional<std::vector<TrayMenuItem>> entries;  // absent: left to the tray to keep
};

// Everything the menu reads from the client, taken under one lock.
struct ServiceView {
  bool connected = false;
  std::string offline_hint, address, version;
  std::vector<NetworkView> networks;
  std::vector<SavedNetwork> saved;
  std::vector<uint64_t> hashes;  // of the list's elements, when the client keeps them
  std::vector<size_t> places;    // of each network in the list
  size_t list_size = 0;
};

bool non_empty_array(const Json* v) { return v && v->is_array() && !v->empty(); }

// dump() throws when a string is not valid UTF-8; the empty text then takes the place of the
// settings.
std::string compact_json(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return {};
  }
}

// `key` is both the member read from the network's object and the name handed to setting_action.
struct Setting {
  const char* label;
  const char* key;
};
constexpr Setting kSettings[] = {
    {"Allow Managed Addresses", "allowManaged"},
    {"Allow Assignment of Global IPs", "allowGlobal"},
    {"Allow Default Router Override", "allowDefault"},
    {"Allow DNS Configuration", "allowDNS"},
};

using SsoList = std::vector<std::pair<std::string, std::string>>;

// Each line appears only if its member has the expected form. An empty device or domain is left
// out, while an empty "mac" or "type" string still gets its line.
void add_detail_lines(std::vector<Item>& out, const Json& net) {
  if (const Json* mac = member(net, "mac"); mac && mac->is_string()) {
    out.push_back(Item::greyed("Ethernet:\t\t\t  " + mac->get<std::string>()));
  }
  if (const std::string dev = string_member(net, "portDeviceName"); !dev.empty()) {
    out.push_back(Item::greyed("Device:\t\t\t  " + dev));
  }
  if (const Json* type = member(net, "type"); type && type->is_string()) {
    out.push_back(Item::greyed("Type:\t\t\t  " + type->get<std::string>()));
  }
  if (const Json* dns = object_member(net, "dns")) {
    if (const std::string domain = string_member(*dns, "domain"); !domain.empty()) {
      out.push_back(Item::greyed("DNS Domain:\t\t  " + domain));
    }
  }
}

// The fallback makes a network without a status count as neither working nor waiting for sign-on.
std::string network_status(const Json& net) { return string_member(net, "status", "REQUESTING_CONFIGURATION"); }

// Points into `net`, so the result may be used only as long as that object stays in place; null
// when the member is not a string.
const Json* sso_url(const Json& net) {
  const Json* url = member(net, "authenticationURL");
  return url && url->is_string() ? url : nullptr;
}

// What a network's state means beyond its own submenu: done on every rebuild,
// whether or not the submenu itself is made again.
void note_sign_on(const TrayContext& ctx, const NetworkSummary& net, SsoList* sso) {
  // `sso` may be null: then only the mark of a working network is cleared and no sign-on entry is
  // collected.
  if (net.ok) {
    std::lock_guard lock(ctx.sso_notified->mutex);
    ctx.sso_notified->value.erase(net.id);
  } else if (sso && net.needs_sign_on && !net.sign_on_url.empty()) {
    sso->emplace_back(net.id, net.sign_on_url);
  }
}

void add_status_lines(std::vector<Item>& out, const Json& net) {
  const std::string status = network_status(net);
  out.push_back(Item::greyed("Status:\t\t\t  " + status));
  if (status == "OK") {
    if (const Json* exp = member(net, "authenticationExpiryTime")) {
      if (const auto text = format_auth_expiry(*exp)) out.push_back(Item::greyed("Auth Expire:\t\t  " + *text));
    }
  } else if (status == "AUTHENTICATION_REQUIRED") {
    if (const Json* url = sso_url(net)) {
      out.push_back(Item::text("Open SSO Login URL...", browser_action(url->get<std::string>())));
    }
  }
}

// Either list being non-empty is enough for the separator; each submenu is then decided on its
// own.
void add_managed_lists(std::vector<Item>& out, const Json& net) {
  const Json* addresses = member(net, "assignedAddresses");
  if (!non_empty_array(addresses) && !non_empty_array(member(net, "routes"))) return;
  out.push_back(Item::separator());
  if (non_empty_array(addresses)) {
    std::vector<Item> children;
    for (const Json& a : *addresses) {
      if (!a.is_string()) continue;
      const std::string text = a.get<std::string>();
      children.push_back(Item::text(text, copy_action(text.substr(0, text.find('/')), "Copied address to clipboard.")));
    }
    out.push_back(Item::submenu("Managed Addresses ", std::move(children)));
  }
  std::vector<Item> routes;
  for (const ManagedRoute& r : managed_routes(net)) {
    std::string text = r.target + " via " + r.gateway;
    routes.push_back(Item::text(text, copy_action(text, "Copied managed route to clipboard.")));
  }
  if (!routes.empty()) out.push_back(Item::submenu("Managed Routes ", std::move(routes)));
}

// `net` is read in place, so callers run this under the client's lock. `settings` is the network's
// object as compact JSON, passed on to the disconnect action.
std::vector<Item> network_entries(const TrayContext& ctx, const std::string& id, const Json& net,
                                  std::string settings) {
  std::vector<Item> c;
  c.push_back(Item::text("Network ID:\t\t  " + id, copy_action(id, "Copied network ID to clipboard.")));
  c.push_back(Item::separator());
  for (const Setting& s : kSettings) {
    // The click carries the opposite of the value read now: an entry shown checked sends false.
    // The entry is therefore right only until the value changes, when the object's new hash gets
    // the submenu made again.
    const bool on = bool_member(net, s.key);
    c.push_back(Item::check(s.label, setting_action(ctx.client, id, s.key, !on), on));
  }
  c.push_back(Item::separator());
  add_detail_lines(c, net);
  c.push_back(Item::separator());
  add_status_lines(c, net);
  add_managed_lists(c, net);
  c.push_back(Item::separator());
  c.push_back(
      Item::text("Disconnect ", disconnect_action(ctx.client, id, string_member(net, "name"), std::move(settings))));
  return c;
}

// Fills the digits from the last to the first, always sixteen of them: 0x2a becomes fourteen zeros
// followed by "2a".
std::string hex64(uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (size_t i = 16; i-- > 0; value >>= 4) text[i] = kDigits[value & 0xf];
  return text;
}

// Everything the entries show or capture comes from the network's object: the
// same object (as the client tells changes apart) lets the tray keep the
// submenu it already shows.
std::string network_fingerprint(const std::string& id, uint64_t hash) { return id + "\n" + hex64(hash); }
// For callers without a stored hash. entries_made_late compares this with fingerprints that may
// come from the client's element hashes, so an exact match needs both to be hashed alike;
// otherwise its match by ID decides.
std::string network_fingerprint(const std::string& id, const Json& net) {
  return network_fingerprint(id, hash_result(net, 0));
}

// The network's current object, when the tray needs entries it was told it
// could keep: the one with this fingerprint, else the one with its ID.
std::optional<std::vector<Item>> entries_made_late(const TrayContext& ctx, const std::string& fingerprint) {
  // Cutting at the last newline is exact even if the ID holds one, because the hex digits after it
  // never do.
  const std::string id = fingerprint.substr(0, fingerprint.rfind('\n'));
  return ctx.client->with_client([&](const ServiceClient& c) -> std::optional<std::vector<Item>> {
    const Json* found = nullptr;
    c.with({"network"}, [&](const Json& list) {
      if (!list.is_array()) return;
      for (const Json& net : list) {
        if (!net.is_object() || string_member(net, "id") != id) continue;
        // The first network with this ID is the fallback; the search goes on because a later
        // element with the same ID may match the fingerprint exactly.
        if (!found) found = &net;
        if (network_fingerprint(id, net) == fingerprint) {
          found = &net;
          break;
        }
      }
    });
    // A network that has left the list gives nothing, which network_submenu turns into an empty
    // submenu. `found` still points into the cache here, which is why the entries are made before
    // the client's lock is released.
    if (!found) return std::nullopt;
    return network_entries(ctx, id, *found, compact_json(*found));
  });
}

// `shared` is the context once for all the networks' late entries.
Item network_submenu(const std::shared_ptr<const TrayContext>& shared, NetworkView& net, SsoList& sso) {
  note_sign_on(*shared, net.top, &sso);
  // Moves the entries out, so a view can serve one menu only.
  if (net.entries) return Item::submenu(net.top.title, std::move(*net.entries), true, net.top.fingerprint);
  // Made only if the tray cannot keep its submenu after all.
  auto make = [shared, fingerprint = net.top.fingerprint] {
    // Captures copies and a shared context, never the view: the tray may call this after the view
    // is gone.
    return entries_made_late(*shared, fingerprint).value_or(std::vector<Item>{});
  };
  return Item::lazy_submenu(net.top.title, std::move(make), true, net.top.fingerprint);
}

// A joined network as cached, with its hash when the client kept one.
struct CachedNetwork {
  // Both pointers lead into the client's cache and must not outlive the with_client call that
  // produced them.
  const Json* net;
  const std::string* id;
  std::optional<uint64_t> hash;
  size_t place;  // in the list
};

// The joined networks in ID order, read in place.
std::vector<CachedNetwork> joined_networks(const ServiceClient& c) {
  std::vector<CachedNetwork> out;
  const std::vector<uint64_t>* hashes = c.element_hashes("network");
  c.with({"network"}, [&](const Json& list) {
    if (!list.is_array()) return;
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& net = list[i];
      const Json* id = member(net, "id");
      // Skipped elements still count towards `i`, so `place` remains the index in the client's
      // list and not in this result.
      if (!net.is_object() || !id || !id->is_string()) continue;
      out.push_back(
          {&net, &id->get_ref<const std::string&>(), hashes ? std::optional<uint64_t>((*hashes)[i]) : std::nullopt, i});
    }
  });
  // Compares IDs only. The stable sort keeps networks with the same ID in list order and next to
  // each other, and remember_view finds repeats by that.
  const auto by_id = [](const CachedNetwork& a, const CachedNetwork& b) { return *a.id < *b.id; };
  // The service usually lists them in order already.
  if (!std::is_sorted(out.begin(), out.end(), by_id)) std::stable_sort(out.begin(), out.end(), by_id);
  return out;
}

// Holds what the top level of the menu depends on, plus the fingerprint of the whole object.
NetworkSummary summarize_network(const Json& net, const std::string& id, uint64_t hash) {
  NetworkSummary s;
  s.id = id;
  s.title = id + "\t" + string_member(net, "name") + "  ";
  const std::string status = network_status(net);
  s.ok = status == "OK";
  s.needs_sign_on = status == "AUTHENTICATION_REQUIRED";
  // The address is taken only while sign-on is needed, so one left on a working network cannot
  // make same_top_level see a difference.
  if (const Json* url = sso_url(net); url && s.needs_sign_on) s.sign_on_url = url->get<std::string>();
  s.fingerprint = network_fingerprint(id, hash);
  return s;
}

NetworkView view_network(const TrayContext& ctx, const CachedNetwork& cached, const ShownSubmenu& keep) {
  const Json& net = *cached.net;
  NetworkView v{summarize_network(net, *cached.id, cached.hash ? *cached.hash : hash_result(net, 0)), std::nullopt};
  // `keep` answers whether the tray already shows a submenu with this fingerprint. If it does, the
  // entries stay absent and network_submenu makes a lazy item; with an empty `keep`, as on the
  // first build, they are made here.
  if (!keep || !keep(v.top.fingerprint)) v.entries = network_entries(ctx, v.top.id, net, compact_json(net));
  return v;
}

ServiceView read_service(const TrayContext& ctx, const ShownSubmenu& keep) {
  ServiceView v;
  // Lock order: the client, then the tray's own (keep) and the sign-on marks.
  ctx.client->with_client([&](const ServiceClient& c) {
    v.connected = c.connected();
    // Offline, only the hint is filled in; the lists stay empty and list_size stays 0.
    if (!v.connected) {
      v.offline_hint = c.last_offline_hint();
      return;
    }
    v.address = c.get_str({"status", "address"});
    v.version = c.get_str({"status", "version"});
    for (const CachedNetwork& net : joined_networks(c)) {
      v.networks.push_back(view_network(ctx, net, keep));
      v.places.push_back(net.place);
    }
    v.saved = c.saved_networks();
    // Counts every element, including those joined_networks skipped, because the hashes are kept
    // per element and remember_view compares the two sizes.
    c.with({"network"}, [&](const Json& list) { v.list_size = list.is_array() ? list.size() : 0; });
    if (const std::vector<uint64_t>* hashes = c.element_hashes("network")) v.hashes = *hashes;
  });
  return v;
}

// Drops the joins that the service now lists and returns a copy of the rest, so the menu is made
// without holding this lock. The set's string_views point into `view`, which must stay unchanged
// meanwhile.
std::vector<std::string> take_pending_joins(const TrayContext& ctx, const ServiceView& view) {
  std::lock_guard lock(ctx.pending_joins->mutex);
  auto& pending = ctx.pending_joins->value;
  if (pending.empty()) return {};
  std::unordered_set<std::string_view> listed;
  for (const NetworkView& n : view.networks) listed.insert(n.top.id);
  std::erase_if(pending, [&](const std::string& id) { return listed.contains(id); });
  return pending;
}

std::vector<Item> offline_menu(const TrayContext& ctx, const ServiceView& view) {
  std::vector<Item> menu;
  menu.push_back(Item::greyed(view.offline_hint));
  menu.push_back(Item::text("Quit Korvane UI ", quit_action(ctx.quit_requested)));
  return menu;
}

std::vector<Item> online_menu(const TrayContext& ctx, ServiceView& view) {
  std::vector<Item> menu;
  menu.push_back(Item::text("My Address:  " + view.address + " ", copy_action(view.address, std::nullopt)));
  menu.push_back(Item::text("Join New Network...", join_action(ctx)));
  menu.push_back(Item::separator());
  if (!view.networks.empty()) menu.push_back(Item::separator());

  SsoList sso;
  // The copy shares its values with `ctx`, since the context holds shared pointers; one copy
  // serves all the lazy submenus.
  const auto shared = std::make_shared<const TrayContext>(ctx);
  // Also fills `sso`, whose entries come further down. Only the entries are moved out of the
  // views: their IDs are still needed by take_pending_joins and by `joined`.
  for (NetworkView& net : view.networks) menu.push_back(network_submenu(shared, net, sso));
  const std::vector<std::string> pending = take_pending_joins(ctx, view);
  for (const auto& id : pending) menu.push_back(Item::greyed(id));
  if (view.networks.empty() && pending.empty()) menu.push_back(Item::greyed("(no networks joined)"));
  menu.push_back(Item::separator());

  bool saved_shown = false;
  std::unordered_set<std::string_view> joined;
  if (!view.saved.empty()) {
    joined.reserve(view.networks.size());
    for (const NetworkView& n : view.networks) joined.insert(n.top.id);
  }
  for (const SavedNetwork& s : view.saved) {
    // A network that is both saved and joined appears only as joined.
    if (joined.contains(s.id)) continue;
    std::vector<Item> children;
    children.push_back(Item::text("Reconnect", reconnect_action(ctx.client, s.id, s.settings)));
    children.push_back(Item::text("Forget", forget_action(ctx.client, s.id)));
    // The settings are part of the fingerprint because Reconnect captures them: a submenu kept
    // across a change of settings would reconnect with the old ones.
    menu.push_back(Item::submenu(s.id + "\t" + s.name + "  ", std::move(children), false, s.id + "\n" + s.settings));
    saved_shown = true;
  }
  if (saved_shown) menu.push_back(Item::separator());

  if (!sso.empty()) {
    // Orders by ID first, then by address.
    std::sort(sso.begin(), sso.end());
    for (const auto& [id, url] : sso) menu.push_back(Item::text(id + "\tOpen SSO Login URL... ", browser_action(url)));
    menu.push_back(Item::separator());
  }

  // The tick is taken from START_ON_LOGIN now; patch_tray_view refuses to patch once it differs
  // from the remembered value.
  menu.push_back(Item::check("Start UI at Login ", start_on_login_action(ctx.dirty), START_ON_LOGIN));
  menu.push_back(Item::separator());
  menu.push_back(Item::text("Secure Chat...", child_window_action(ctx.secure_chat_child, {"secure_chat"})));
  menu.push_back(Item::text("About ", child_window_action(ctx.about_child, {"about", view.version})));
  menu.push_back(Item::text("Quit Korvane UI ", quit_action(ctx.quit_requested)));
  return menu;
}

// More changed networks than this and the menu is built whole: patching pays
// for a few.
constexpr size_t kMostPatched = 16;

// A waiting join has a greyed line at the top level, which a submenu patch can neither add nor
// remove.
bool pending_joins_waiting(const TrayContext& ctx) {
  std::lock_guard lock(ctx.pending_joins->mutex);
  return !ctx.pending_joins->value.empty();
}

// A memo is only kept for a menu a patch can follow: connected, with the
// list's element hashes, each network ID once, and no join waiting to show.
void remember_view(const TrayContext& ctx, const ServiceView& view, TrayMemo& memo) {
  // Cleared first, so every early return below leaves the memo invalid and the next change leads
  // to a full build.
  memo = TrayMemo{};
  // The joins are checked before online_menu drops the listed ones, so the build that first lists
  // a joined network still leaves no memo; the next full build can.
  if (!view.connected || view.hashes.size() != view.list_size || pending_joins_waiting(ctx)) return;
  memo.networks.resize(view.list_size);
  for (size_t i = 0; i < view.networks.size(); ++i) {
    // Stored by place in the client's list, to line up with the hashes. Elements that are not
    // usable networks keep an empty summary, and changed_networks refuses to patch those.
    NetworkSummary& slot = memo.networks[view.places[i]];
    slot = view.networks[i].top;
    // Sorted by ID: a repeated ID is next to its twin.
    if (i > 0 && view.networks[i - 1].top.id == slot.id) return;
  }
  memo.address = view.address;
  memo.version = view.version;
  memo.start_on_login = START_ON_LOGIN;
  memo.saved = view.saved;
  memo.hashes = view.hashes;
  memo.valid = true;
}

// Everything but the network list as the memo saw it.
bool rest_unchanged(const ServiceClient& c, const TrayMemo& memo) {
  // Address, version and saved networks all show outside the joined networks' submenus, so a
  // change to any of them needs a full build.
  return c.connected() && c.get_str({"status", "address"}) == memo.address &&
         c.get_str({"status", "version"}) == memo.version && c.saved_networks() == memo.saved;
}

// The fingerprint is left out on purpose: it contains the hash, which differs for every network
// compared here.
bool same_top_level(const NetworkSummary& a, const NetworkSummary& b) {
  return a.id == b.id && a.title == b.title && a.ok == b.ok && a.needs_sign_on == b.needs_sign_on &&
         a.sign_on_url == b.sign_on_url;
}

// `net` is valid only under the client's lock; patch_tray_view uses just the other members once it
// has let go of it.
struct ChangedNetwork {
  size_t place;
  uint64_t hash;
  const Json* net;
  NetworkSummary now;
};

// The list's elements whose hashes differ from the memo's, read in place;
// nothing when one of them changed more than its own submenu shows, or more
// changed than a patch is worth.
std::optional<std::vector<ChangedNetwork>> changed_networks(const std::vector<uint64_t>& hashes, const Json& list,
                                                            const TrayMemo& memo) {
  // With a different number of elements, places no longer mean the same networks as in the memo.
  if (!list.is_array() || list.size() != hashes.size() || hashes.size() != memo.hashes.size()) return std::nullopt;
  std::vector<ChangedNetwork> out;
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (hashes[i] == memo.hashes[i]) continue;
    const NetworkSummary& before = memo.networks[i];
    const Json& net = list[i];
    const Json* id = member(net, "id");
    // The count is checked when a further change turns up: sixteen changed networks are patched, a
    // seventeenth gives up. A different ID at the same place means the list was reordered or a
    // network replaced.
    if (out.size() == kMostPatched || before.id.empty() || !net.is_object() || !id || !id->is_string() ||
        id->get_ref<const std::string&>() != before.id) {
      return std::nullopt;
    }
    NetworkSummary now = summarize_network(net, before.id, hashes[i]);
    if (!same_top_level(now, before)) return std::nullopt;
    out.push_back({i, hashes[i], &net, std::move(now)});
  }
  // An empty result is not a failure: no network changed, and the caller gets an empty list of
  // patches.
  return out;
}

}  // namespace

std::vector<TrayMenuItem> build_tray_menu(const TrayContext& ctx) { return build_tray_view(ctx).menu; }

// `shown` is asked under the client's lock, so it must not wait for anything that needs the
// client. A null `memo` skips the remembering.
TrayView build_tray_view(const TrayContext& ctx, ShownSubmenu shown, TrayMemo* memo) {
  ServiceView view = read_service(ctx, shown);
  size_t waiting = 0;
  for (const NetworkView& n : view.networks) waiting += n.top.needs_sign_on ? 1 : 0;
  TrayStatus status = tray_status(view.connected, view.offline_hint, view.networks.size(), waiting);
  if (memo) remember_view(ctx, view, *memo);  // before the menu takes the views' strings
  std::vector<TrayMenuItem> menu = view.connected ? online_menu(ctx, view) : offline_menu(ctx, view);
  return {std::move(menu), std::move(status)};
}

// On success the memo already describes the patched menu. If the tray then does not take the
// patches, the caller must build in full with the same memo, as tray_main does, to bring the two
// back in step.
std::optional<std::vector<SubmenuPatch>> patch_tray_view(const TrayContext& ctx, TrayMemo& memo) {
  if (!memo.valid || START_ON_LOGIN != memo.start_on_login || pending_joins_waiting(ctx)) return std::nullopt;
  std::optional<std::vector<SubmenuPatch>> out;
  std::vector<ChangedNetwork> changed;
  ctx.client->with_client([&](const ServiceClient& c) {
    const std::vector<uint64_t>* hashes = c.element_hashes("network");
    // Leaving here, or when changed_networks finds nothing it can patch, keeps `out` absent, which
    // is different from an empty list.
    if (!hashes || !rest_unchanged(c, memo)) return;
    c.with({"network"}, [&](const Json& list) {
      auto found = changed_networks(*hashes, list, memo);
      if (!found) return;
      changed = std::move(*found);
      std::vector<SubmenuPatch> patches;
      for (const ChangedNetwork& n : changed) {
        const NetworkSummary& top = n.now;
        // The old fingerprint finds the submenu on show; the new item carries the new one, which
        // the next patch or build will look for.
        patches.push_back({memo.networks[n.place].fingerprint,
                           Item::submenu(top.title, network_entries(ctx, top.id, *n.net, compact_json(*n.net)), true,
                                         top.fingerprint)});
      }
      out = std::move(patches);
    });
  });
  if (!out) return std::nullopt;
  for (ChangedNetwork& n : changed) {
    // No sign-on list is needed, as same_top_level has made sure those entries stay the same; only
    // a working network's mark is cleared. The memo is touched only now, when the whole patch is
    // known to be possible.
    note_sign_on(ctx, n.now, nullptr);
    memo.hashes[n.place] = n.hash;
    memo.networks[n.place] = std::move(n.now);
  }
  return out;
}

// Takes milliseconds since the epoch and gives local time in whole seconds: 1500 becomes 1 second,
// "1970-01-01 00:00:01" in UTC. Anything that is not a positive integer gives nothing.
std::optional<std::string> format_auth_expiry(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  int64_t ms;
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    // Checked while still unsigned, since a larger value would not fit the signed type.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    ms = static_cast<int64_t>(u);
  } else {
    ms = value.get<int64_t>();
  }
  if (ms <= 0) return std::nullopt;
  const time_t seconds = static_cast<time_t>(ms / 1000);
  std::tm local{};
  // Years are held to four digits, so the text is at most 19 characters and fits the buffer.
  if (localtime_r(&seconds, &local) == nullptr || local.tm_year + 1900 > 9999) return std::nullopt;
  char buffer[32];
  const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  if (n == 0) return std::nullopt;
  return std::string(buffer, n);
}

void sort_routes(std::vector<ManagedRoute>& routes) {
  const auto is_address = [](const std::string& g) { return g.find_first_of(".:") != std::string::npos; };
  std::stable_sort(routes.begin(), routes.end(), [&](const ManagedRoute& a, const ManagedRoute& b) {
    return std::make_tuple(is_address(a.gateway), std::string_view(a.gateway)) <
           std::make_tuple(is_address(b.gateway), std::string_view(b.gateway));
  });
}

std::vector<ManagedRoute> managed_routes(const Json& network) {
  std::vector<ManagedRoute> routes;
  const Json* list = member(network, "routes");
  if (!list || !list->is_array()) return routes;
  const std::string device = string_member(network, "portDeviceName");
  for (const Json& r : *list) {
    if (!r.is_object()) continue;
    const Json* target = member(r, "target");
    if (!target || !target->is_string()) continue;
    const std::string via = string_member(r, "via");
    routes.push_back({target->get<std::string>(), via.empty() ? device : via});
  }
  sort_routes(routes);
  return routes;
}

}  // namespace korvane
