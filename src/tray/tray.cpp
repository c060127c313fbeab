#include "tray/tray.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <unordered_map>

namespace korvane {
namespace {

using Callback = TrayMenuItem::Callback;

const char kSeparatorText[] = "-";
const uint16_t kSeparatorWideText[] = {0x002D, 0x0000};

CTrayMenu terminator() { return CTrayMenu{nullptr, nullptr, 0, 0, tray_handler_callback, nullptr, nullptr, 0}; }

// Copies of the containers' records followed by a terminator, on the heap so
// the address handed to the native layer never moves.
std::unique_ptr<CTrayMenu[]> pin_records(const std::vector<CTrayMenuContainer>& containers) {
  auto array = std::make_unique<CTrayMenu[]>(containers.size() + 1);
  for (size_t i = 0; i < containers.size(); ++i) array[i] = containers[i].menu;
  array[containers.size()] = terminator();
  return array;
}

CTrayMenuContainer convert_text(TrayMenuItem::Text& item) {
  CTrayMenuContainer c;
  c.text_storage = tray_c_string(item.text);
  void* context = item.callback ? new Callback(std::move(item.callback)) : nullptr;
  c.menu = CTrayMenu{c.text_storage.get(),
                     nullptr,
                     item.disabled ? 1 : 0,
                     item.checked ? 1 : 0,
                     tray_handler_callback,
                     context,
                     nullptr,
                     item.checkable ? 1 : 0};
  return c;
}

CTrayMenuContainer convert_separator() {
  CTrayMenuContainer c;
  c.menu = CTrayMenu{kSeparatorText, kSeparatorWideText, 0, 0, tray_handler_callback, nullptr, nullptr, 0};
  return c;
}

CTrayMenuContainer convert_submenu(TrayMenuItem::Submenu& item) {
  CTrayMenuContainer c;
  c.text_storage = tray_c_string(item.text);
  c.children = Tray::tray_create_c_structs(std::move(item.children));
  c.submenu_storage = pin_records(c.children);
  c.menu = CTrayMenu{c.text_storage.get(),    nullptr, 0, item.checked ? 1 : 0, tray_handler_callback, nullptr,
                     c.submenu_storage.get(), 0};
  c.fingerprint = std::move(item.fingerprint);
  return c;
}

void convert_item(std::vector<CTrayMenuContainer>& out, TrayMenuItem& item) {
  std::visit(
      [&out](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TrayMenuItem::Text>) {
          out.push_back(convert_text(v));
        } else if constexpr (std::is_same_v<T, TrayMenuItem::Separator>) {
          out.push_back(convert_separator());
        } else {
          if (v.children.empty() && v.make_children) v.children = v.make_children();
          if (!v.children.empty()) out.push_back(convert_submenu(v));
        }
      },
      item.value);
}

// The title as a record shows it: cut at the first NUL.
std::string_view shown_title(const std::string& text) { return std::string_view(text.c_str()); }

// Whether `shown` is a submenu with this fingerprint, shown with the item's
// title and check mark.
bool shows_as(const CTrayMenuContainer& shown, std::string_view fingerprint, const TrayMenuItem::Submenu& item) {
  return shown.menu.submenu != nullptr && shown.fingerprint == fingerprint &&
         std::string_view(shown.menu.text) == shown_title(item.text) && (shown.menu.checked != 0) == item.checked;
}

// Submenus of the shown menu that may be kept, by fingerprint.
class KeptSubmenus {
 public:
  explicit KeptSubmenus(std::vector<CTrayMenuContainer>& shown) : shown_(shown), taken_(shown.size(), false) {}

  // The shown container for the item at `position` of the new menu, moved
  // out, or nothing. Mostly the menu keeps its order, so the same position
  // is looked at first; the index is made at the first miss.
  std::optional<CTrayMenuContainer> take(const TrayMenuItem::Submenu& item, size_t position) {
    if (item.fingerprint.empty()) return std::nullopt;
    if (position < shown_.size() && fits(position, item)) return take_at(position);
    if (!indexed_) index();
    auto [first, last] = by_fingerprint_.equal_range(item.fingerprint);
    for (auto it = first; it != last; ++it) {
      if (!fits(it->second, item)) continue;
      return take_at(it->second);
    }
    return std::nullopt;
  }

 private:
  bool fits(size_t i, const TrayMenuItem::Submenu& item) const {
    return !taken_[i] && shows_as(shown_[i], item.fingerprint, item);
  }

  // The index views the fingerprints of entries not taken yet.
  void index() {
    indexed_ = true;
    for (size_t i = 0; i < shown_.size(); ++i) {
      const CTrayMenuContainer& c = shown_[i];
      if (!taken_[i] && !c.fingerprint.empty() && c.menu.submenu != nullptr) by_fingerprint_.emplace(c.fingerprint, i);
    }
  }

  // Its index entry goes before the move: the key views its fingerprint.
  std::optional<CTrayMenuContainer> take_at(size_t i) {
    if (indexed_) {
      auto [first, last] = by_fingerprint_.equal_range(shown_[i].fingerprint);
      for (auto it = first; it != last; ++it) {
        if (it->second != i) continue;
        by_fingerprint_.erase(it);
        break;
      }
    }
    taken_[i] = true;
    return std::move(shown_[i]);
  }

  std::vector<CTrayMenuContainer>& shown_;
  std::vector<bool> taken_;
  bool indexed_ = false;
  std::unordered_multimap<std::string_view, size_t> by_fingerprint_;
};

}  // namespace

std::unique_ptr<char[]> tray_c_string(const std::string& text) {
  // A NUL cannot be shown in a C title: the title ends there.
  const size_t length = std::strlen(text.c_str());
  auto copy = std::make_unique<char[]>(length + 1);
  std::memcpy(copy.get(), text.data(), length);
  copy[length] = '\0';
  return copy;
}

CTrayMenuContainer::CTrayMenuContainer(CTrayMenuContainer&& other) noexcept
    : submenu_storage(std::move(other.submenu_storage)),
      children(std::move(other.children)),
      wide_text_storage(std::move(other.wide_text_storage)),
      text_storage(std::move(other.text_storage)),
      menu(other.menu),
      fingerprint(std::move(other.fingerprint)) {
  other.menu.context = nullptr;  // the callable moves with the record
}

CTrayMenuContainer& CTrayMenuContainer::operator=(CTrayMenuContainer&& other) noexcept {
  if (this != &other) {
    release_callable();
    submenu_storage = std::move(other.submenu_storage);
    children = std::move(other.children);
    wide_text_storage = std::move(other.wide_text_storage);
    text_storage = std::move(other.text_storage);
    menu = other.menu;
    fingerprint = std::move(other.fingerprint);
    other.menu.context = nullptr;
  }
  return *this;
}

CTrayMenuContainer::~CTrayMenuContainer() { release_callable(); }

void CTrayMenuContainer::release_callable() noexcept {
  delete static_cast<Callback*>(menu.context);
  menu.context = nullptr;
}

std::vector<CTrayMenuContainer> Tray::tray_create_c_structs(std::vector<TrayMenuItem> items) {
  std::vector<CTrayMenuContainer> out;
  out.reserve(items.size());
  for (auto& item : items) convert_item(out, item);
  return out;
}

TrayRecords Tray::make_menu(std::vector<TrayMenuItem> items, std::vector<CTrayMenuContainer>& shown) {
  KeptSubmenus kept(shown);
  TrayRecords records;
  records.containers.reserve(items.size());
  for (auto& item : items) {
    const auto* submenu = std::get_if<TrayMenuItem::Submenu>(&item.value);
    if (submenu) {
      if (auto container = kept.take(*submenu, records.containers.size())) {
        records.containers.push_back(std::move(*container));
        continue;
      }
    }
    convert_item(records.containers, item);
  }
  records.c_menu = pin_records(records.containers);
  return records;
}

TrayRecords Tray::make_menu(std::vector<TrayMenuItem> items) {
  TrayRecords records;
  records.containers = tray_create_c_structs(std::move(items));
  records.c_menu = pin_records(records.containers);
  return records;
}

bool Tray::open_display() { return tray_open_display() == 0; }

std::unique_ptr<Tray> Tray::init(const std::string& icon, std::vector<TrayMenuItem> items,
                                 const std::optional<std::string>& title) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->icon = tray_c_string(icon);
  TrayRecords records = make_menu(std::move(items));
  const auto c_title = title ? tray_c_string(*title) : nullptr;
  CTray c_tray{tray->icon.get(), records.c_menu.get(), c_title.get()};
  if (tray_init(&c_tray) != 0) return nullptr;
  tray->set_menus(std::move(records.containers));
  tray->c_menu = std::move(records.c_menu);
  tray->active = true;
  return tray;
}

void Tray::update(const std::optional<std::string>& new_icon, std::vector<TrayMenuItem> items,
                  const std::optional<std::string>& title) {
  std::lock_guard icon_lock(icon_mutex);
  if (new_icon && (!icon || *new_icon != icon.get())) icon = tray_c_string(*new_icon);
  // The shown containers stay alive here until the native menu has the new
  // records; the submenus kept from them keep their records' addresses.
  std::vector<CTrayMenuContainer> shown;
  {
    std::lock_guard lock(menus_mutex);
    shown_fingerprints.clear();  // its views go with the containers taken below
    shown.swap(menus);
  }
  TrayRecords records = make_menu(std::move(items), shown);
  const auto c_title = title ? tray_c_string(*title) : nullptr;
  CTray c_tray{icon.get(), records.c_menu.get(), c_title.get()};
  tray_update(&c_tray);
  // The native menu now points at the new records; the old ones may go.
  set_menus(std::move(records.containers));
  shown.clear();  // releases the callables and strings of what was not kept
  {
    std::lock_guard lock(c_menu_mutex);
    c_menu = std::move(records.c_menu);
  }
}

namespace {

using PlacedSubmenus = std::vector<std::pair<size_t, CTrayMenuContainer>>;

// Each patch converted, with the place of the shown submenu it replaces;
// nothing when one does not fit.
std::optional<PlacedSubmenus> place_patches(const std::vector<CTrayMenuContainer>& menus,
                                            std::vector<SubmenuPatch> patches) {
  PlacedSubmenus placed;
  for (SubmenuPatch& p : patches) {
    auto* submenu = std::get_if<TrayMenuItem::Submenu>(&p.submenu.value);
    if (!submenu || submenu->children.empty() || p.fingerprint.empty()) return std::nullopt;
    const auto shown = std::find_if(menus.begin(), menus.end(),
                                    [&](const CTrayMenuContainer& c) { return shows_as(c, p.fingerprint, *submenu); });
    const auto at = static_cast<size_t>(shown - menus.begin());
    if (shown == menus.end() ||
        std::any_of(placed.begin(), placed.end(), [at](const auto& done) { return done.first == at; })) {
      return std::nullopt;
    }
    placed.emplace_back(at, convert_submenu(*submenu));
  }
  return placed;
}

void put_in_place(std::vector<CTrayMenuContainer>& menus, CTrayMenu* records, PlacedSubmenus placed,
                  std::vector<CTrayMenuContainer>& retired) {
  for (auto& [at, container] : placed) {
    retired.push_back(std::move(menus[at]));
    menus[at] = std::move(container);
    records[at] = menus[at].menu;
  }
}

}  // namespace

bool Tray::patch_menu(std::vector<CTrayMenuContainer>& menus, CTrayMenu* records, std::vector<SubmenuPatch> patches,
                      std::vector<CTrayMenuContainer>& retired) {
  auto placed = place_patches(menus, std::move(patches));
  if (!placed) return false;
  put_in_place(menus, records, std::move(*placed), retired);
  return true;
}

bool Tray::patch(std::vector<SubmenuPatch> patches) {
  if (patches.empty()) return true;
  std::vector<CTrayMenuContainer> retired;
  std::lock_guard lock(menus_mutex);
  std::lock_guard records_lock(c_menu_mutex);
  if (!c_menu) return false;
  auto placed = place_patches(menus, std::move(patches));
  if (!placed) return false;
  // The views go before their strings move.
  std::vector<size_t> places;
  for (const auto& [at, container] : *placed) {
    shown_fingerprints.erase(menus[at].fingerprint);
    places.push_back(at);
  }
  put_in_place(menus, c_menu.get(), std::move(*placed), retired);
  for (const size_t at : places) shown_fingerprints.insert(menus[at].fingerprint);
  CTray c_tray{nullptr, c_menu.get(), nullptr};
  tray_update(&c_tray);
  return true;  // `retired` goes last: the native menu no longer points at it
}

void Tray::set_menus(std::vector<CTrayMenuContainer> containers) {
  std::lock_guard lock(menus_mutex);
  menus = std::move(containers);
  shown_fingerprints.clear();
  shown_fingerprints.reserve(menus.size());
  for (const CTrayMenuContainer& c : menus) {
    if (!c.fingerprint.empty() && c.menu.submenu != nullptr) shown_fingerprints.insert(c.fingerprint);
  }
}

bool Tray::shows_submenu(std::string_view fingerprint) {
  std::lock_guard lock(menus_mutex);
  return !fingerprint.empty() && shown_fingerprints.contains(fingerprint);
}

Tray::~Tray() {
  if (active) tray_exit();
}

}  // namespace korvane

extern "C" void tray_handler_callback(CTrayMenu* record) {
  if (record == nullptr || record->context == nullptr) return;
  (*static_cast<korvane::TrayMenuItem::Callback*>(record->context))();
}
