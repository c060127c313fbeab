/*
 * Turns the command line into an Options value or an error text, and holds the usage text.
 * parse_options walks the arguments once from left to right, sends numeric values through
 * parse_port and returns at the first argument it cannot use, so a caller never sees half-filled
 * options. Nothing here prints or exits, and the environment arrives as a parameter: main reads
 * the variable, reports the error and decides what to do with the help and demo flags.
 */
#include "cli.hpp"

#include <charconv>

namespace standin {
namespace {

// Converts the whole text to a number from 0 to 65535, or returns nothing. std::from_chars skips
// no blanks and takes no sign for an unsigned type, so " 80", "+80" and "-1" all fail, while
// "0080" gives 80. parse_options also uses it for the ping interval, with a narrower range check
// of its own.
std::optional<std::uint16_t> parse_port(const std::string& text) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Each test stops a different input: ec catches text without leading digits and values too big
  // for unsigned, ptr catches trailing characters as in "80x", and the last one catches numbers
  // such as 70000 that fit unsigned but would be cut to 4464 by the cast below.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// Returns the options, or a message without a program name, which main adds. When an option is
// repeated the last one wins. Names are compared as whole arguments, so "--port=8080" is an
// unknown option and the value has to be the next argument.
std::variant<Options, std::string> parse_options(const std::vector<std::string>& args,
                                                 const std::optional<std::string>& home_env) {
  Options o;
  // An empty variable counts as unset, so the default directory applies. The --home option
  // overrides both because it is handled later, in the loop.
  o.home = home_env && !home_env->empty() ? *home_env : "/Library/Application Support/Korvane";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The flags take no value and do not end the loop: "--help --bogus" is still an error, since
    // the later argument is checked before main can look at help.
    if (a == "--help" || a == "-h") {
      o.help = true;
      continue;
    }
    if (a == "--print-demo-scenario") {
      o.print_demo = true;
      continue;
    }
    // Names are checked before the value is asked for, so a misspelt last argument is reported as
    // unknown and not as lacking a value. A new option with a value must be added here and in the
    // chain below, whose final else treats what is left as a port option.
    if (a != "--home" && a != "--port" && a != "--webhub-port" && a != "--scenario" && a != "--request-log" &&
        a != "--hub-ping-seconds") {
      return "unknown option: " + a;
    }
    if (i + 1 >= args.size()) return a + " needs a value";
    // Moves the index past the value so that the loop does not read it as an option. The value is
    // taken as it stands, even when it begins with dashes: "--scenario --port" names a file called
    // "--port".
    const std::string& v = args[++i];
    if (a == "--home") {
      if (v.empty()) return "--home needs a directory";
      o.home = v;
    } else if (a == "--scenario") {
      o.scenario = v;
    } else if (a == "--request-log") {
      // An empty name is refused because an empty request_log in Options means that no log is
      // wanted.
      if (v.empty()) return "--request-log needs a file name";
      o.request_log = v;
    } else if (a == "--hub-ping-seconds") {
      // parse_port serves as the plain number parser here, and the range is then narrowed: 1 and
      // 3600 pass, 0 and 3601 do not. Zero has to stay out because the hub sessions derive their
      // idle timeout from this number.
      auto seconds = parse_port(v);
      if (!seconds || *seconds < 1 || *seconds > 3600) return a + ": not a number of seconds (1-3600): " + v;
      o.hub_ping_seconds = *seconds;
    } else {
      // Only --port and --webhub-port get here. Zero is a valid value and stays 0 in the options;
      // the listening code replaces it with the port the system picked.
      auto port = parse_port(v);
      if (!port) return a + ": not a port number (0-65535): " + v;
      (a == "--port" ? o.port : o.webhub_port) = *port;
    }
  }
  return o;
}

// Returns the text that main prints for --help. The defaults it quotes are set elsewhere: 9993,
// 9994 and 150 in the Options struct, and the service directory in parse_options. A change to one
// of them has to be made in both places.
std::string help_text() {
  // The raw string keeps quotes and line breaks as typed, so the JSON samples need no escapes. A
  // closing parenthesis directly followed by a double quote would end the string early.
  return R"(Usage: korvane-standin [OPTIONS]

A stand-in Korvane service with a small simulated world of peers, for tests
and demos. It answers the service's HTTP API on 127.0.0.1, runs the chat hub
(WebHub), and simulates other nodes on loopback aliases (127.x.y.z).

Options:
  --home DIR          Service directory. Default: $KORVANE_SERVICE_HOME, else
                      "/Library/Application Support/Korvane". Created when
                      missing. The stand-in writes "korvane.port" (the bound
                      API port, written last, once everything listens),
                      "authtoken.secret" (random, made on first start and kept,
                      mode 0600) and "local.conf" (anew at every start:
                      {"settings":{"webhubPort":N[,"webhubBind":"..."]}}).
  --port N            API port on 127.0.0.1 (default 9993; 0 picks a free one).
  --webhub-port N     Hub port (default 9994; 0 picks a free one).
  --scenario FILE     JSON description of the world (default: the demo world).
  --request-log FILE  Write every hub frame and every relay, poll and ping
                      request received to FILE (emptied at start), one JSON
                      object per line; see "Request log" below.
  --hub-ping-seconds N
                      A hub session silent for N seconds gets a ping; one
                      still silent N seconds later is dropped (default 150).
  --print-demo-scenario
                      Print the demo world's scenario and exit.
  -h, --help          Print this help and exit.

Every API request needs the header "X-OD7-Auth: <token>", except the chat
relay (POST /controller/comms/chat/relay), which other nodes call, and the
single sign-on page (GET /sso/<id>?nonce=...), opened in a browser.
SIGINT or SIGTERM stops it cleanly.

Addresses. Every node of the world answers the relay on its own address at
the API port number and runs its hub on its own address at the hub port
number, as real nodes do on an overlay network. A hub also answers WebSocket
upgrades at "/" on its node's API port, as a service whose hub shares its
primary port does:
  - the local node: full API on 127.0.0.1; relay and hub also on node.ip when
    that is not 127.0.0.1, and the hub also on node.webhubBind when it is an
    address ("overlay" means node.ip);
  - "echo" peers: relay and hub on their ip;
  - "relay-only" peers: relay on their ip; their hub is down (nothing on the
    hub port, no upgrade on the API port);
  - "refusing" peers: relay and hub on their ip; the hub answers every
    "chat_message" with "delivered": false and drops it;
  - "silent" peers: nothing (probes and deliveries to them fail);
  - "remote" peers: not simulated, only listed (a real node elsewhere).
Two stand-ins in two network namespaces joined by a veth pair reach each
other when each sets node.ip to its veth address, lists the other as a
"remote" peer, and both use the same --port and --webhub-port.
The ping probe (/controller/comms/ping?host=) connects only to loopback
addresses and to addresses named in the scenario; other hosts answer
"reachable": false without any traffic.

Scenario format (JSON object; every member optional):
  {
    "node": {"address": "8f3e2a91c4",        10 hex digits
             "version": "1.14.2",
             "ip": "127.0.0.1",              the node's overlay address
             "webhubBind": "10.1.2.3",       reported in local.conf and /status
             "chatKey": "<base64url>"},      the app's chat public key (its card's
                                             "key"), for keyed peers
    "peers": [
      {"address": "e60c4a7d21",              10 hex digits
       "ip": "127.0.0.2",                    IPv4 address
       "name": "Echo",
       "role": "LEAF",                       as listed by /peer; "role": null
                                             lists the peer without "role"
       "behavior": "echo",                   echo (default), relay-only,
                                             refusing, silent or remote
       "keySeed": "<64 hex digits>"}         the peer's chat key pair; its
                                             public key is printed at start
    ],
    "networks": [
      {"id": "c7d3a1f0e8b24a61",             16 hex digits
       "name": "home-lab",
       "joined": true,                       joined at start (default false)
       "sso": false,                         needs single sign-on after joining
       "ssoExpirySeconds": 3600,             sign-on lifetime
       "type": "PRIVATE", "dnsDomain": "home.lab",
       "assignedAddresses": ["127.0.0.1/8"], default: node.ip with a prefix
       "routes": [{"target": "127.0.0.0/8", "via": null}],
       "members": ["e60c4a7d21",             peer addresses, or objects:
                   {"address": "5d1b9e0f37", "authorized": false}],
       "memberLists": {                      per endpoint, instead of "members":
         "/controller/network/{}/member": ["e60c4a7d21"]},
                                             any of the four list endpoints and
                                             the two single-member ones; the
                                             node itself is always listed first
       "allowManaged": true, "allowGlobal": false,
       "allowDefault": false, "allowDNS": false}
    ],
    "disabledPaths": ["/app/api/peers"],     route patterns answering 404, e.g.
                                             "/app/api/network/{}/members"
    "configDelayMs": 300                     time in REQUESTING_CONFIGURATION
  }

Joining a network the scenario does not know (any 16 hex digits) makes a
generated one. Echo, relay-only and refusing peers answer each chat message
they take with "echo: <text>", through the sender's hub, or by relay when the
hub does not deliver it. A keyed peer answers a message sealed for it (with
node.chatKey) by one sealed for the node; a message that does not open gets no
answer; plain messages get plain answers, as from a peer without a key.

Request log (--request-log). One JSON object per line, in arrival order:
  {"kind": "hub_open", "local": "127.0.0.2:9994", "remote": "127.0.0.1",
   "site": "e60c4a7d21", "target": "/?auth=<token>", "at": MS}
  {"kind": "hub_frame", ..., "binary": false, "payload": "<the frame>"}
  {"kind": "hub_close", ...}
  {"kind": "relay"|"poll"|"ping", "local": ..., "remote": ..., "method": "POST",
   "target": "/controller/comms/chat/relay", "headers": [["Host", "..."], ...],
   "body": "<the body>", "at": MS}
"site" is "" for this node's hub, else the simulated peer's address. Frames
and bodies are logged byte for byte; bytes that are not UTF-8 go in
"payloadHex", "targetHex" or "bodyHex" instead. This service's token never
appears: every occurrence of it (in the auth header, the "?auth=" query or an
"auth" frame) is written as "<token>", so the log shows whether a client sent
the right token without holding it.
)";
}

}  // namespace standin
