#pragma once
// Lines and raw database access for the history tests.
#include <sqlite3.h>

#include <cstddef>
#include <string>
#include <utility>

#include "test_support/files.h"

#include "secure_chat/history/history_store.h"

namespace korvane::test {

namespace history = korvane::secure_chat::history;

inline history::NewLine incoming(const std::string& network, const std::string& peer, int64_t at, std::string text) {
  history::NewLine line;
  line.thread = {network, peer};
  line.direction = history::Direction::Incoming;
  line.sender_id = peer;
  line.sender_name = "Peer " + peer;
  line.at_ms = at;
  line.text = std::move(text);
  line.state = history::DeliveryState::Received;
  line.unread = true;
  return line;
}

inline history::NewLine outgoing(const std::string& network, const std::string& peer, int64_t at, std::string text,
                                 history::DeliveryState state = history::DeliveryState::Sending) {
  history::NewLine line;
  line.thread = {network, peer};
  line.direction = history::Direction::Outgoing;
  line.sender_id = "aaaaaaaaaa";
  line.sender_name = "me";
  line.at_ms = at;
  line.text = std::move(text);
  line.state = state;
  return line;
}

// Runs SQL on the file with a connection of the test's own.
inline int run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  int code = sqlite3_open(path.c_str(), &db);
  if (code == SQLITE_OK) code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return code;
}

// A database holding one thread of `lines` incoming lines of about 200
// bytes, line i reading "line <i> ..."; closed cleanly (the WAL folded in).
inline void make_thread(const std::string& path, const std::string& network, const std::string& peer, int lines) {
  auto opened = history::open_history(path);
  opened.store->begin();
  for (int i = 0; i < lines; ++i) {
    opened.store->append(incoming(network, peer, i, "line " + std::to_string(i) + " " + std::string(190, 'x')));
  }
  opened.store->commit();
}

// Overwrites the page that holds `text` with garbage, leaving the header,
// the schema and every other page as they were: damage that only a read of
// that page shows. False when the text is not in the file.
inline bool garble_page_holding(const std::string& path, const std::string& text) {
  auto bytes = read_text(path);
  if (!bytes) return false;
  const size_t at = bytes->find(text);
  if (at == std::string::npos) return false;
  size_t page_size = (static_cast<unsigned char>((*bytes)[16]) << 8) | static_cast<unsigned char>((*bytes)[17]);
  if (page_size == 1) page_size = 65536;
  const size_t start = at / page_size * page_size;
  if (start == 0) return false;
  for (size_t i = start; i < start + page_size && i < bytes->size(); ++i) (*bytes)[i] = static_cast<char>(i * 7 + 3);
  write_text(path, *bytes);
  return true;
}

}  // namespace korvane::test
