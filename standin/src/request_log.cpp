/*
 * Writes selected traffic as JSON lines, each stamped by the supplied clock. The logging methods
 * return at once while no file is open, so callers needn't check whether logging is on. Otherwise
 * they build an entry, pass client-supplied bytes through token redaction and a UTF-8 check, and
 * hand it to one writer that adds the time and flushes. There is no locking here, so calls must
 * not overlap.
 */
#include "request_log.hpp"

#include "json_text.hpp"

namespace standin {

using nlohmann::json;

RequestLog::RequestLog(std::string token, std::function<std::int64_t()> clock)
    : token_(std::move(token)), clock_(std::move(clock)) {}

RequestLog::~RequestLog() {
  if (file_ != nullptr) std::fclose(file_);
}

// An empty path counts as success and leaves file_ null, which is what turns the logging methods
// off.
std::optional<std::string> RequestLog::open(const std::string& path) {
  if (path.empty()) return std::nullopt;
  file_ = std::fopen(path.c_str(), "we");
  if (file_ == nullptr) return path + ": cannot write the request log";
  return std::nullopt;
}

// Drops the query, then compares the whole path, so "/controller/comms/ping?host=x" is a ping but
// the same path with a trailing slash is not.
std::string RequestLog::request_kind(const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  if (path == "/controller/comms/chat/relay") return "relay";
  if (path == "/controller/comms/chat/incoming") return "poll";
  if (path == "/controller/comms/ping") return "ping";
  return "";
}

std::string RequestLog::redact(std::string text) const {
  // An empty search text is found at every position, so the loop below must not run with one.
  if (token_.empty()) return text;
  // The step of 7 is the length of "<token>". Resuming past the replacement matters when the token
  // is itself part of that text, such as "token", which would otherwise be replaced without end.
  for (std::size_t at = text.find(token_); at != std::string::npos; at = text.find(token_, at + 7)) {
    text.replace(at, token_.size(), "<token>");
  }
  return text;
}

// Valid UTF-8 goes in as text ("key"), anything else as hex ("keyHex").
void RequestLog::put_bytes(json& entry, const std::string& key, const std::string& bytes) const {
  // Redaction comes before the encoding choice, because a token already turned into hex would no
  // longer be found.
  const std::string shown = redact(bytes);
  // The dump is made only for its check: nlohmann::json throws on text that isn't valid UTF-8.
  try {
    (void)json(shown).dump();
    entry[key] = shown;
  } catch (const json::exception&) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : shown) {
      // High digit first: byte 0xe9 gives digits[14] and digits[9], so "e9". The unsigned type
      // keeps bytes above 127 from becoming negative indexes.
      hex.push_back(digits[c >> 4]);
      hex.push_back(digits[c & 15]);
    }
    entry[key + "Hex"] = hex;
  }
}

void RequestLog::hub_open(const std::string& local, const std::string& remote, const std::string& site,
                          const std::string& target) {
  if (file_ == nullptr) return;
  json e{{"kind", "hub_open"}, {"local", local}, {"remote", remote}, {"site", site}};
  put_bytes(e, "target", target);
  write(std::move(e));
}

void RequestLog::hub_frame(const std::string& local, const std::string& remote, const std::string& site, bool text,
                           const std::string& payload) {
  if (file_ == nullptr) return;
  json e{{"kind", "hub_frame"}, {"local", local}, {"remote", remote}, {"site", site}, {"binary", !text}};
  put_bytes(e, "payload", payload);
  write(std::move(e));
}

void RequestLog::hub_close(const std::string& local, const std::string& remote, const std::string& site) {
  if (file_ == nullptr) return;
  write(json{{"kind", "hub_close"}, {"local", local}, {"remote", remote}, {"site", site}});
}

void RequestLog::http_request(const std::string& local, const std::string& remote, const std::string& method,
                              const std::string& target, const Headers& headers, const std::string& body) {
  if (file_ == nullptr) return;
  const std::string kind = request_kind(target);
  if (kind.empty()) return;
  json e{{"kind", kind}, {"local", local}, {"remote", remote}, {"method", method}};
  put_bytes(e, "target", target);
  // An array of name and value pairs keeps the order of the headers and any repeated names, which
  // an object would lose.
  json list = json::array();
  // Header bytes that are not UTF-8 are written as U+FFFD.
  for (const auto& [name, value] : headers) list.push_back(json::array({redact(name), redact(value)}));
  e["headers"] = list;
  put_bytes(e, "body", body);
  write(std::move(e));
}

// Callers must have checked that file_ is not null.
void RequestLog::write(json entry) {
  entry["at"] = clock_();
  const std::string line = json_text(entry) + "\n";
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);  // tests read it while the stand-in runs
}

}  // namespace standin
