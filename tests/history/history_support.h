#pragma once
// Lines and raw database access for the history tests.
#include <sqlite3.h>

#include <string>
#include <utility>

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

}  // namespace korvane::test
