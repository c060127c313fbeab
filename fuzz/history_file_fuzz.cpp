// Any bytes where the history database should be: opening never fails to
// give a working store, and a file that was not used as it was is kept
// whole beside the new one.
#include <cstdint>
#include <string>

#include "secure_chat/history/history_store.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::secure_chat::history;
  const std::string dir = korvane::fuzz::scratch_dir() + "/history";
  korvane::fuzz::reset_dir(dir);
  const std::string path = dir + "/secure_chat_history.sqlite3";
  const auto bytes = korvane::fuzz::as_text(data, size);
  korvane::fuzz::write_bytes(path, bytes);

  auto opened = open_history(path);
  KORVANE_FUZZ_CHECK(opened.store != nullptr);
  if (opened.report.outcome == OpenReport::Outcome::Replaced) {
    KORVANE_FUZZ_CHECK(opened.report.set_aside_to.starts_with(path + ".broken-"));
  }
  // Whatever was found, the store takes a line and gives it back; a damaged
  // page met only now may refuse, but never crash.
  NewLine line;
  line.thread = {"8056c2e21c000001", "0123456789"};
  line.sender_id = "0123456789";
  line.text = "probe";
  line.unread = true;
  const auto appended = opened.store->append(line);
  const auto lines = opened.store->newest(line.thread, 5);
  if (opened.report.outcome != OpenReport::Outcome::Opened) {
    KORVANE_FUZZ_CHECK(appended.has_value() && lines.has_value() && !lines->empty());
    KORVANE_FUZZ_CHECK(lines->back().text == "probe");
  }
  opened.store->unread_counts();
  opened.store->own_lines_to_retry(5);
  return 0;
}
