#include "main/netinfo_import.h"

#include <plist/plist.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/isolated_run.h"
#include "main/plist_guard.h"
#include "util/files.h"

namespace korvane {

namespace {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// No name read from an archive can contain NUL, so this never equals a name.
const std::string PENDING_NAME("\0\0\0\0", 4);

// Nesting bound: keeps the recursion far from the stack limit on hostile files.
constexpr int MAX_DEPTH = 256;
// Shared references can make a small archive expand exponentially when walked;
// real network lists need a tiny fraction of this.
constexpr uint64_t MAX_VISITS = 1'000'000;

// Real network lists are a few KiB; anything near these bounds is not one.
constexpr size_t MAX_NETWORK_INFO_BYTES = 64u << 20;
constexpr size_t MAX_IMPORT_OUTPUT = 256u << 20;
constexpr std::chrono::seconds IMPORT_TIME_LIMIT{10};

std::string id_text(uint64_t id) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, id);
  return buf;
}

// This libplist has one integer kind; a negative number comes back as its
// two's complement. Its XML writer still knows the sign, so ask it.
bool is_negative_integer(plist_t node) {
  uint64_t value = 0;
  plist_get_uint_val(node, &value);
  if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  if (xml == nullptr) return false;
  const char* tag = std::strstr(xml, "<integer>");
  const bool negative = tag != nullptr && tag[9] == '-';
  plist_to_xml_free(xml);
  return negative;
}

std::string string_value(plist_t node) {
  char* text = nullptr;
  plist_get_string_val(node, &text);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

// XML archives spell a UID as a dictionary holding only "CF$UID" with an
// integer; this libplist leaves it a dictionary, so recognise it here.
std::optional<uint64_t> xml_uid(plist_t dict) {
  if (plist_dict_get_size(dict) != 1) return std::nullopt;
  plist_t value = plist_dict_get_item(dict, "CF$UID");
  if (value == nullptr || plist_get_node_type(value) != PLIST_UINT) return std::nullopt;
  uint64_t index = 0;
  plist_get_uint_val(value, &index);
  return index;
}

class Walker {
 public:
  explicit Walker(plist_t objects) : objects_(objects), on_path_(plist_array_get_size(objects), false) {}

  NetworkNames run() {
    const uint32_t count = plist_array_get_size(objects_);
    for (uint32_t i = 0; i < count; ++i) visit_object(i, 0);
    // A pair completed by the archive's last value has no later visit to
    // record it; it is a network all the same.
    record_if_complete();
    return std::move(names_);
  }

 private:
  void record_if_complete() {
    if (id_ && *id_ != 0 && name_ && *name_ != PENDING_NAME) {
      names_[id_text(*id_)] = *name_;
      id_.reset();
      name_.reset();
    }
  }

  // Visits an element of "$objects"; one already being visited further up is a
  // reference cycle and is cut here.
  void visit_object(uint64_t index, int depth) {
    if (index >= on_path_.size() || on_path_[index]) return;
    on_path_[index] = true;
    visit(plist_array_get_item(objects_, static_cast<uint32_t>(index)), depth);
    on_path_[index] = false;
  }

  void visit(plist_t node, int depth) {
    if (node == nullptr || depth > MAX_DEPTH || visits_ >= MAX_VISITS) return;
    ++visits_;
    record_if_complete();
    switch (plist_get_node_type(node)) {
      case PLIST_ARRAY: {
        const uint32_t count = plist_array_get_size(node);
        for (uint32_t i = 0; i < count; ++i) visit(plist_array_get_item(node, i), depth + 1);
        break;
      }
      case PLIST_DICT:
        if (const auto index = xml_uid(node)) {
          visit_object(*index, depth + 1);
        } else {
          visit_dict(node, depth);
        }
        break;
      case PLIST_UINT:
        if (id_ && *id_ == 0) {
          uint64_t value = 0;
          plist_get_uint_val(node, &value);
          id_ = is_negative_integer(node) ? 0 : value;
        }
        break;
      case PLIST_STRING:
        if (name_ && *name_ == PENDING_NAME) name_ = string_value(node);
        break;
      case PLIST_UID: {
        uint64_t index = 0;
        plist_get_uid_val(node, &index);
        visit_object(index, depth + 1);
        break;
      }
      default:
        break;
    }
  }

  void visit_dict(plist_t dict, int depth) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    if (it == nullptr) return;
    for (;;) {
      char* key = nullptr;
      plist_t value = nullptr;
      plist_dict_next_item(dict, it, &key, &value);
      if (key == nullptr) break;
      const std::string k(key);
      std::free(key);
      if (k == "nwid") {
        id_ = 0;
        visit(value, depth + 1);
      } else if (k == "name") {
        name_ = PENDING_NAME;
        visit(value, depth + 1);
      }
    }
    std::free(it);
  }

  plist_t objects_;
  std::vector<bool> on_path_;
  std::optional<uint64_t> id_;
  std::optional<std::string> name_;
  NetworkNames names_;
  uint64_t visits_ = 0;
};

}  // namespace

NetworkNames parse_network_info(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return {};
  const auto safe = guard_plist_bytes(bytes);
  if (!safe) return {};
  plist_t raw = nullptr;
  plist_from_memory(safe->data(), static_cast<uint32_t>(safe->size()), &raw);
  const PlistPtr root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return {};
  plist_t objects = plist_dict_get_item(root.get(), "$objects");
  if (objects == nullptr || plist_get_node_type(objects) != PLIST_ARRAY) return {};
  return Walker(objects).run();
}

std::string network_names_json(const NetworkNames& names) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [id, name] : names) out[id] = {{"id", id}, {"name", name}};
  // Names are bytes from the archive; invalid UTF-8 is replaced, not fatal.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

std::string import_json(const std::string& dat_path) {
  const auto bytes = read_small_file(dat_path, MAX_NETWORK_INFO_BYTES);
  return network_names_json(bytes ? parse_network_info(*bytes) : NetworkNames{});
}

}  // namespace

void import_network_info(const std::string& app_home, const std::string& cache_path) {
  const std::string dat_path = app_home + "/networkinfo.dat";
  // Most first starts have nothing to import: no child for that, and no sync,
  // it would cost the tray's start a process and a disk flush. A "{}" lost in
  // a power cut means looking again at the next start; one left empty reads
  // as no saved networks.
  std::error_code ec;
  if (!std::filesystem::exists(dat_path, ec) && !ec) {
    write_file_atomic(cache_path, network_names_json({}), 0644, Sync::skip);
    return;
  }
  // The parser library can crash on hostile files in ways no check beforehand
  // is sure to catch; a child takes that risk, and a failed import is written
  // as "{}" so it does not repeat at every start.
  IsolatedResult run = run_isolated([&] { return import_json(dat_path); }, IMPORT_TIME_LIMIT, MAX_IMPORT_OUTPUT);
  std::string json;
  switch (run.outcome) {
    case IsolatedResult::Outcome::done:
      json = std::move(run.output);
      break;
    case IsolatedResult::Outcome::failed:
      json = "{}";
      break;
    case IsolatedResult::Outcome::not_started:
      json = import_json(dat_path);
      break;
  }
  write_file_atomic(cache_path, json);
}

}  // namespace korvane
