#pragma once
// Two network namespaces joined by a veth pair ("kva" in a, "kvb" in b), for
// tests of what crosses a network. Needs root and "ip netns": `ok` stays false
// otherwise, and the test skips itself. Everything is removed again at the end.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>

namespace korvane::test {

class NamespacePair {
 public:
  // `prefix` keeps the names of two tests apart; the process id keeps runs apart.
  NamespacePair(const std::string& prefix, const std::string& ip_a, const std::string& ip_b) {
    const std::string tag = std::to_string(::getpid() % 100000);
    a = prefix + "a" + tag;
    b = prefix + "b" + tag;
    if (::geteuid() != 0 || !sh("ip netns add " + a) || !sh("ip netns add " + b)) return;
    ok = sh("ip -n " + a + " link add kva type veth peer name kvb netns " + b) &&
         sh("ip -n " + a + " addr add " + ip_a + "/24 dev kva") &&
         sh("ip -n " + b + " addr add " + ip_b + "/24 dev kvb") && sh("ip -n " + a + " link set kva up") &&
         sh("ip -n " + b + " link set kvb up") && sh("ip -n " + a + " link set lo up") &&
         sh("ip -n " + b + " link set lo up");
  }
  ~NamespacePair() {
    sh("ip netns del " + a);
    sh("ip netns del " + b);
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  std::string a, b;
  bool ok = false;

 private:
  static bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
};

// Runs f on a thread that has entered the namespace, so its sockets (and the
// threads it starts) live there.
template <class F>
auto in_namespace(const std::string& ns, F f) -> decltype(f()) {
  return std::async(std::launch::async,
                    [&] {
                      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
                      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter " + ns);
                      ::close(fd);
                      return f();
                    })
      .get();
}

}  // namespace korvane::test
