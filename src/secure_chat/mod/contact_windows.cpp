// The three small windows of the chat: Add Contact, My QR and Scan QR. Built
// hidden at start, then only shown and hidden.
#include <sys/stat.h>

#include <charconv>
#include <initializer_list>
#include <vector>

#include "secure_chat/contacts/contacts.h"
#include "secure_chat/mod/chat_ui.h"
#include "secure_chat/qr/contact_qr.h"
#include "secure_chat/state/chat_text.h"
#include "secure_chat/state/display_text.h"
#include "secure_chat/state/session.h"
#include "secure_chat/webhub/hub_wire.h"
#include "secure_chat/window/jobs.h"

namespace korvane::secure_chat::ui {

namespace {

uiWindow* small_window(const char* title, int width, int height) {
  uiWindow* w = uiNewWindow(title, width, height, 0);
  // The title bar's close button and Escape hide the window like Cancel or
  // Close; it is never destroyed, since its widget handles live on.
  uiWindowOnClosing(
      w,
      [](uiWindow* sender, void*) {
        uiControlHide(uiControl(sender));
        return 0;
      },
      nullptr);
  uiWindowSetCloseOnEscape(w, 1);
  return w;
}

// The code shown in the window, from the PNG just written (read off the
// user-interface thread), so what is shown is what a scan of the file gives.
struct OwnCard {
  // Holds the error when no card could be made. The image is empty then, but also when the saved
  // file could not be read back, so a success may come without a picture.
  Outcome<std::string> path = Outcome<std::string>::failure("");
  qr::GreyImage image;
};

// Spreads each grey value over red, green and blue and makes the pixel opaque: the pixel at i = 2
// fills bytes 8, 9 and 10, and byte 11 is 255. An empty image, as open_my_qr_window passes, gives
// the view a null pointer instead of a buffer.
void show_code(const qr::GreyImage& grey) {
  if (W.my_qr_image == nullptr) return;
  std::vector<uint8_t> rgba(grey.pixels.size() * 4);
  for (size_t i = 0; i < grey.pixels.size(); ++i) {
    rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = grey.pixels[i];
    rgba[4 * i + 3] = 255;
  }
  uiImageViewSetPixels(W.my_qr_image, rgba.empty() ? nullptr : rgba.data(), grey.width, grey.height, grey.width * 4);
}

uiBox* padded_column() {
  uiBox* box = uiNewVerticalBox();
  uiBoxSetPadded(box, 1);
  return box;
}

// The row and its entry belong to the parent box once appended; the returned pointer is only
// borrowed and is good for as long as the window lives.
uiEntry* labelled_entry(uiBox* parent, const char* label) {
  uiBox* row = uiNewHorizontalBox();
  uiBoxAppend(row, uiControl(uiNewLabel(label)), 0);
  uiEntry* entry = uiNewEntry();
  uiBoxAppend(row, uiControl(entry), 1);
  uiBoxAppend(parent, uiControl(row), 0);
  return entry;
}

struct ButtonSpec {
  const char* text;
  void (*handler)(uiButton*, void*);
};

// A row of buttons, not padded, at the bottom of a window.
void button_row(uiBox* parent, std::initializer_list<ButtonSpec> buttons) {
  uiBox* row = uiNewHorizontalBox();
  for (const auto& b : buttons) add_button(row, b.text, b.handler);
  uiBoxAppend(parent, uiControl(row), 0);
}

// ---- Add Contact ----

void on_add_peer_changed(uiCombobox*, void*) {
  // Runs when the user picks a peer and is also called directly after a load. It relies on the
  // selector listing the peers in the order of add_peers: with 3 peers, indexes 0 to 2 fill the
  // entries, while -1 or 3 leaves them as they are.
  auto* c = ctx();
  if (c == nullptr || W.add_peer_combo == nullptr) return;
  const int index = uiComboboxSelected(W.add_peer_combo);
  // Recorded before the range check, so that the next load can ask picker_shown which peer to
  // keep.
  c->picker_shown.selected(index);
  if (index < 0 || static_cast<size_t>(index) >= c->state.add_peers.size()) return;
  const auto& peer = c->state.add_peers[static_cast<size_t>(index)];
  set_entry_text(W.add_name_entry, peer.peer_id.str());
  set_entry_text(W.add_ip_entry, peer.ip == secure_chat::kNoAddress ? std::string() : peer.ip);
  set_entry_text(W.add_port_entry, std::to_string(c->picker_webhub_port));
}

// Loads the peers in the background and shows the window only once they are in. When the gate says
// the result is not to be applied, the load is dropped and started again, with the network
// selected by then.
void start_picker_job() {
  auto* c = ctx();
  if (c == nullptr) return;
  auto client = c->client;
  // Copied here because the job runs on another thread and must not read the window's state.
  const auto network = c->state.selected_network_id();
  in_background<window::PickerLoad>([client, network] { return window::load_picker(*client, network); },
                                    [](window::PickerLoad load) {
                                      auto* c = ctx();
                                      if (c == nullptr) return;
                                      if (!c->picker_job.finish().apply) {
                                        start_picker_job();
                                        return;
                                      }
                                      c->picker_webhub_port = load.webhub_port;
                                      // Must be worked out before the peers are moved into the
                                      // state below.
                                      const bool any = !load.peers.empty();
                                      // The peer picked before stays picked wherever it moved.
                                      const auto keep = c->picker_shown.selected_key();
                                      // The state is updated first, since peer_items builds the
                                      // selector's items from it.
                                      window::apply_picker(c->state, std::move(load.peers));
                                      const auto edits = c->picker_shown.update(
                                          window::peer_items(c->state, keep.value_or("")));
                                      show_selector(W.add_peer_combo, {c->picker_shown.shown(), edits});
                                      // show_selector does not tell the handler about its
                                      // selection, so the entries are filled by calling it here.
                                      // This happens even when the same peer stays picked, which
                                      // replaces what was typed in them. Without peers they keep
                                      // their texts.
                                      if (any) on_add_peer_changed(W.add_peer_combo, nullptr);
                                      uiControlShow(uiControl(W.add_window));
                                    },
                                    window::PickerLoad{{}, c->state.facts.webhub_port});
}

std::optional<uint16_t> read_port(const std::string& text) {
  const std::string t = trim_text(text);
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  // The whole trimmed text must be a number that fits 16 bits: "443" gives 443, while "443x"
  // leaves a rest, "70000" is out of range and "-1" is no unsigned number, so these give nothing.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return port;
}

void on_add_save(uiButton*, void*) {
  auto* c = ctx();
  if (c == nullptr) return;
  const auto network = c->state.selected_network_id();
  if (!network) {
    show_error("Add Contact", "Select a network first");
    return;
  }
  const int index = W.add_peer_combo != nullptr ? uiComboboxSelected(W.add_peer_combo) : -1;
  if (index < 0 || static_cast<size_t>(index) >= c->state.add_peers.size()) {
    show_error("Add Contact", "Select a peer from the list");
    return;
  }
  contacts::SecureContact contact;
  // The identity comes from the selected peer, not from the entries: editing the name changes only
  // how the contact is called.
  contact.peer_id = c->state.add_peers[static_cast<size_t>(index)].peer_id;
  const std::string name = entry_text(W.add_name_entry);
  // A blank name falls back to the peer ID; any other is passed on as typed, with its outer
  // spaces.
  contact.name = trim_text(name).empty() ? contact.peer_id.str() : name;
  contact.ip = entry_text(W.add_ip_entry);
  // A port that read_port refuses does not stop the save: the WebHub port that came with the peer
  // load takes its place.
  contact.port = read_port(entry_text(W.add_port_entry)).value_or(c->picker_webhub_port);
  contact.network_id = *network;
  contact.added_at = webhub::now_ms();
  // Saved off the user-interface thread; the window closes once it is on disk.
  c->controller->add_contact(std::move(contact), [](const std::string& error) {
    // An empty error means success. On failure the window stays open with its entries untouched,
    // so the user can correct them and save again.
    if (!error.empty()) {
      show_error("Add Contact", error);
      return;
    }
    uiControlHide(uiControl(W.add_window));
    show_msg("Add Contact", "Contact saved");
  });
}

// Only hides the window: a save already under way still finishes and shows its message.
void on_add_cancel(uiButton*, void*) { uiControlHide(uiControl(W.add_window)); }

// ---- My QR ----

// A click while a card is being made runs once more afterwards with the
// name as it is then; only that newest card is announced.
void start_qr_job() {
  auto* c = ctx();
  if (c == nullptr) return;
  auto client = c->client;
  const auto network = c->state.selected_network_id();
  // The entry is read on the user-interface thread and the job gets a copy. A repeated run comes
  // through here again, which is how it picks up the newest name, network and key.
  const std::string name = entry_text(W.my_qr_name_entry);
  const std::string key = c->controller->own_card_key();
  in_background<OwnCard>(
      [client, network, name, key] {
        OwnCard card{window::generate_own_card(*client, network, name, key), {}};
        if (card.path) {
          auto image = qr::read_grey_image(card.path.value());
          if (image) card.image = std::move(image.value());
        }
        return card;
      },
      [](OwnCard card) {
        auto* c = ctx();
        if (c == nullptr) return;
        // Every result passes the gate before anything is shown, failures and the no-thread
        // fallback included; otherwise a failed run would leave the gate waiting for its end.
        if (!c->qr_job.finish().apply) {
          start_qr_job();
          return;
        }
        const auto& result = card.path;
        if (!result) {
          show_error("My QR", result.error());
          return;
        }
        show_code(card.image);
        set_label(W.my_qr_path_label, "Saved: " + result.value());
        show_msg("My QR",
                 "QR saved to " + result.value() + "\nShare this so others can add you to their contact list.");
      },
      OwnCard{Outcome<std::string>::failure("Failed to generate QR: no thread available"), {}});
}

// The card carries the chat key: it is made once the key pair has been read.
void on_my_qr_generate(uiButton*, void*) {
  // The gate is asked at the click, before the wait for the key pair, so further clicks during
  // that wait do not start jobs of their own.
  if (auto* c = ctx(); c != nullptr && c->qr_job.ask()) c->controller->when_identity_ready(start_qr_job);
}

// Called through when_identity_ready once the window is opened. There may still be no identity
// then, and own_key_text is given nothing in place of a key.
void show_own_key() {
  auto* c = ctx();
  if (c == nullptr) return;
  const auto* identity = c->controller->identity();
  set_label(W.my_qr_key_label, window::own_key_text(identity ? std::optional(identity->public_key()) : std::nullopt));
}

void on_my_qr_open(uiButton*, void*) {
  const std::string path = qr::contacts_qr_path();
  struct stat st {};
  // Looks for the file on disk, not for a card made since the window was opened, so one saved
  // before can be opened without generating again.
  if (::stat(path.c_str(), &st) != 0) {
    show_error("My QR", "Generate a QR first");
    return;
  }
  open_with_default_app(path);
}

void on_my_qr_close(uiButton*, void*) { uiControlHide(uiControl(W.my_qr_window)); }

// ---- Scan QR ----

void on_scan_choose(uiButton*, void*) {
  char* path = uiOpenFile(W.scan_window);
  // Null means the user cancelled, and the path entered before stays. Otherwise the text is ours
  // to free, after the entry has taken it.
  if (path == nullptr) return;
  set_entry_text(W.scan_image_entry, path);
  uiFreeText(path);
}

using ContactResult = Outcome<contacts::SecureContact>;
// Tells three outcomes apart: a failed plan; a plan with `saved` set, where the commit was tried
// and holds its own success or error; and a plan without it, where the question about the changed
// key is still open.
struct ImportStep {
  Outcome<qr::ImportPlan> plan;
  std::optional<ContactResult> saved;  // nothing while a changed key waits for the user's answer
};

// Ends both ways of importing, with or without the question. On failure the scan window stays open
// with its input; on success the contact selector is refilled before the message. The callers
// clear import_running first.
void import_finished(const ContactResult& result) {
  if (!result) {
    show_error("Scan QR", result.error());
    return;
  }
  uiControlHide(uiControl(W.scan_window));
  refill_contact_combo();
  show_msg("Scan QR", "Added contact " + display_name(result.value().name) + " (" +
                          display_line(result.value().peer_id.str()) + ")");
}

// An import saves the contact, so a click while one runs starts nothing: the
// running import's result is the one shown.
void start_import_job() {
  auto* c = ctx();
  if (c == nullptr || c->import_running) return;
  // Stays set until the import has fully ended, through the question and the second job too. Each
  // way out of the handlers below has to clear it, or no further import could start.
  c->import_running = true;
  const std::string pasted = multiline_text(W.scan_json_entry);
  const std::string image = entry_text(W.scan_image_entry);
  const std::string own = c->state.facts.self_address.str();
  in_background<ImportStep>(
      [pasted, image, own] {
        ImportStep step{qr::plan_contact_import(pasted, image, own), std::nullopt};
        // A changed key is stored only once the user has said yes.
        if (step.plan && step.plan.value().decision != contacts::KeyImport::KeyChanged) {
          step.saved = qr::commit_contact_import(step.plan.value());
        }
        return step;
      },
      [](ImportStep step) {
        auto* c = ctx();
        if (c == nullptr) return;
        // Checked first, because the code after it reads the plan's value.
        if (!step.plan) {
          c->import_running = false;
          show_error("Scan QR", step.plan.error());
          return;
        }
        if (step.saved) {
          c->import_running = false;
          import_finished(*step.saved);
          return;
        }
        // Reached only with a good plan whose key differs from the stored one; nothing has been
        // written yet, so answering no needs no undoing.
        if (!ask_yes_no("Key changed", qr::key_change_message(step.plan.value()))) {
          c->import_running = false;
          show_msg("Scan QR",
                   "Not imported: the stored key of " + display_name(step.plan.value().contact.name) + " was kept");
          return;
        }
        // Commits a copy of the very plan the user was asked about, rather than reading the
        // entries again, which may have changed meanwhile.
        in_background<ContactResult>([plan = step.plan.value()] { return qr::commit_contact_import(plan); },
                                     [](ContactResult saved) {
                                       if (auto* c = ctx()) c->import_running = false;
                                       import_finished(saved);
                                     },
                                     ContactResult::failure("Failed to import: no thread available"));
      },
      ImportStep{Outcome<qr::ImportPlan>::failure("Failed to import: no thread available"), std::nullopt});
}

void on_scan_import(uiButton*, void*) { start_import_job(); }

// An import already running is not cancelled; its result, or the question about a changed key,
// still appears.
void on_scan_cancel(uiButton*, void*) { uiControlHide(uiControl(W.scan_window)); }

}  // namespace

void build_add_contact_window() {
  W.add_window = small_window("Add Contact", 480, 280);
  uiBox* box = padded_column();
  uiBoxAppend(box, uiControl(uiNewLabel("Select a VL1 peer, then edit name, IP, and WebHub port")), 0);
  uiBox* peer_row = uiNewHorizontalBox();
  uiBoxAppend(peer_row, uiControl(uiNewLabel("Peer")), 0);
  W.add_peer_combo = uiNewCombobox();
  uiComboboxPopUpAsList(W.add_peer_combo);  // a network may have hundreds of peers
  uiComboboxSizeByShownItem(W.add_peer_combo);
  // The handler fills entries that are created further down. That works because the new selector
  // has no items, so nothing can be picked before a load.
  uiComboboxOnSelected(W.add_peer_combo, on_add_peer_changed, nullptr);
  uiBoxAppend(peer_row, uiControl(W.add_peer_combo), 1);
  uiBoxAppend(box, uiControl(peer_row), 0);
  W.add_name_entry = labelled_entry(box, "Name");
  W.add_ip_entry = labelled_entry(box, "IP");
  W.add_port_entry = labelled_entry(box, "Port");
  button_row(box, {{"Save", on_add_save}, {"Cancel", on_add_cancel}});
  uiWindowSetChild(W.add_window, uiControl(box));
}

void build_scan_qr_window() {
  W.scan_window = small_window("Scan QR", 520, 320);
  uiBox* box = padded_column();
  uiBoxAppend(box, uiControl(uiNewLabel("Paste contact JSON or enter a QR image file path")), 0);
  W.scan_json_entry = uiNewMultilineEntry();
  // Stretchy, so the pasted text gets the spare height. Both this text and the image path go to
  // plan_contact_import.
  uiBoxAppend(box, uiControl(W.scan_json_entry), 1);
  uiBox* image_row = uiNewHorizontalBox();
  uiBoxAppend(image_row, uiControl(uiNewLabel("Image path")), 0);
  W.scan_image_entry = uiNewEntry();
  uiBoxAppend(image_row, uiControl(W.scan_image_entry), 1);
  add_button(image_row, "Choose File\u2026", on_scan_choose);
  uiBoxAppend(box, uiControl(image_row), 0);
  button_row(box, {{"Import", on_scan_import}, {"Cancel", on_scan_cancel}});
  uiWindowSetChild(W.scan_window, uiControl(box));
}

void build_my_qr_window() {
  W.my_qr_window = small_window("My QR", 480, 220);
  uiBox* box = padded_column();
  uiBoxAppend(box, uiControl(uiNewLabel("Generate a QR with your peer ID, overlay IP, and WebHub port")), 0);
  W.my_qr_name_entry = labelled_entry(box, "Display name");
  // The code itself, at whole-pixel scale so a phone camera reads it.
  W.my_qr_image = uiNewImageView();
  uiImageViewSetDescription(W.my_qr_image, "Your contact QR code");
  uiBoxAppend(box, uiControl(W.my_qr_image), 1);
  W.my_qr_path_label = uiNewLabel("Generate QR to save a PNG file");
  uiBoxAppend(box, uiControl(W.my_qr_path_label), 0);
  // Empty until show_own_key fills it on opening the window.
  W.my_qr_key_label = uiNewLabel("");
  uiBoxAppend(box, uiControl(W.my_qr_key_label), 0);
  button_row(box, {{"Generate", on_my_qr_generate}, {"Open PNG", on_my_qr_open}, {"Close", on_my_qr_close}});
  uiWindowSetChild(W.my_qr_window, uiControl(box));
}

// Nothing appears at once: start_picker_job shows the window when its load ends. If one is already
// running, the gate has it run again instead of a second one starting beside it.
void open_add_contact_window() {
  auto* c = ctx();
  if (c == nullptr) return;
  // The peers on screen stay until the new ones are in: they are edited, not refilled.
  if (c->picker_job.ask()) start_picker_job();
}

void open_my_qr_window() {
  auto* c = ctx();
  if (c == nullptr) return;
  set_entry_text(W.my_qr_name_entry, c->state.facts.display_name);
  set_label(W.my_qr_path_label, "Generate QR to save a PNG file");
  // Cleared before show_own_key is asked for; the other way round, a key shown at once would be
  // wiped.
  set_label(W.my_qr_key_label, "");
  c->controller->when_identity_ready(show_own_key);
  show_code({});
  uiControlShow(uiControl(W.my_qr_window));
}

// Both inputs are emptied on each opening, so what was pasted or chosen for an earlier import is
// not taken again.
void open_scan_qr_window() {
  set_entry_text(W.scan_image_entry, "");
  set_multiline_text(W.scan_json_entry, "");
  uiControlShow(uiControl(W.scan_window));
}

}  // namespace korvane::secure_chat::ui
