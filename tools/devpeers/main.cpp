// devpeers: stand-ins for the peers of the service (user management, ERP, firmware repository, API-log
// collector) on loopback ports, for tests and the demo.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer.h"
#include "zep/server.h"

namespace {

using json = nlohmann::json;

constexpr char kUsage[] =
    "usage: devpeers [--ums HOST:PORT] [--erp HOST:PORT] [--fwrepo HOST:PORT] [--apilog HOST:PORT]\n"
    "                [--data FILE] [--quiet]\n"
    "Serves each named peer on its address (port 0 picks a free port), prints one line \"NAME "
    "http://HOST:PORT\"\n"
    "per peer once all listen, and runs until SIGINT or SIGTERM.\n";

// One requested peer with its parsed address. The host is held without brackets, so an IPv6
// address appears as ::1, and port 0 asks for a free port.
struct Listen {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
};

// Never returns, so callers may use it in the middle of parsing without handling a result. Exit
// status 2 marks a usage problem; malformed data and a failed listen end main with status 1
// instead.
[[noreturn]] void usage(const std::string& error) {
  if (!error.empty()) std::cerr << "devpeers: " << error << "\n";
  std::cerr << kUsage;
  std::exit(2);
}

Listen parseAddress(const std::string& name, const std::string& text) {
  // The last colon separates the port because an IPv6 host contains colons itself: "[::1]:8080"
  // splits into "[::1]" and "8080", and the brackets are then stripped to leave "::1".
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) usage("--" + name + ": want HOST:PORT, got '" + text + "'");
  Listen l{name, text.substr(0, colon), 0};
  if (l.host.size() > 2 && l.host.front() == '[' && l.host.back() == ']')
    l.host = l.host.substr(1, l.host.size() - 2);
  try {
    std::size_t used = 0;
    unsigned long port = std::stoul(text.substr(colon + 1), &used);
    // stoul stops at the first non-digit, so the consumed length must match the whole port text:
    // "80x" consumes 2 of 3 characters and is refused. Throwing here gives it the same message as
    // text that stoul rejects itself.
    if (used != text.size() - colon - 1 || port > 65535) throw std::out_of_range("port");
    l.port = static_cast<std::uint16_t>(port);
  } catch (const std::exception&) {
    usage("--" + name + ": invalid port in '" + text + "'");
  }
  return l;
}

std::unique_ptr<devpeers::Peer> makePeer(const std::string& name) {
  if (name == "ums") return devpeers::MakeUms();
  if (name == "erp") return devpeers::MakeErp();
  if (name == "fwrepo") return devpeers::MakeFwRepo();
  // Every remaining name ends here, which is sound only because main lets no names but the four
  // peer flags into the list.
  return devpeers::MakeApiLog();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Listen> listens;
  std::string dataFile;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0 && arg.size() > 2) arg = arg.substr(1);  // --x and -x alike
    if (arg == "-h" || arg == "-help") usage("");
    if (arg == "-quiet") {
      quiet = true;
      continue;
    }
    if (i + 1 >= argc) usage("missing value of " + std::string(argv[i]));
    std::string value = argv[++i];
    if (arg == "-data") {
      dataFile = value;
    } else if (arg == "-ums" || arg == "-erp" || arg == "-fwrepo" || arg == "-apilog") {
      // A repeated flag adds another entry, so one kind of peer can run several times, each
      // instance with its own state.
      listens.push_back(parseAddress(arg.substr(1), value));
    } else {
      // The index already points at the value, so the flag itself is one place back.
      usage("unknown flag " + std::string(argv[i - 1]));
    }
  }
  if (listens.empty()) usage("no peer to serve");

  json data = json::object();
  if (!dataFile.empty()) {
    std::ifstream in(dataFile);
    if (!in) usage("cannot read data file '" + dataFile + "'");
    try {
      data = json::parse(in);
    } catch (const json::exception& e) {
      std::cerr << "devpeers: data file '" << dataFile << "': " << e.what() << "\n";
      return 1;
    }
  }

  // Signals are taken by sigwait below; blocking them before any thread starts keeps them off the workers.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::vector<std::unique_ptr<devpeers::Peer>> peers;
  std::vector<std::unique_ptr<zep::Server>> servers;
  for (const auto& l : listens) {
    auto peer = makePeer(l.name);
    try {
      // A peer without a section in the file receives null, which Load takes as empty data. The
      // lookup sits inside the try because it throws when the file's top level is not an object.
      peer->Load(data.value(l.name, json()));
    } catch (const std::exception& e) {
      std::cerr << "devpeers: data of " << l.name << ": " << e.what() << "\n";
      return 1;
    }
    peer->SetQuiet(quiet);
    zep::ServerOptions opts;
    opts.host = l.host;
    opts.port = l.port;
    opts.ioThreads = 1;
    opts.workers = 32;
    // The lambdas hold a plain pointer to the peer. Moving the unique_ptr into the vector later
    // leaves the object where it is, so the pointer stays valid.
    opts.runInline = [p = peer.get()](const zep::Request& r) { return p->AnswersAtOnce(r); };
    auto server = std::make_unique<zep::Server>(
        opts, [p = peer.get()](zep::ResponseWriter& w, zep::Request& r) { p->Serve(w, r); });
    try {
      server->Listen();
    } catch (const std::exception& e) {
      std::cerr << "devpeers: " << l.name << ": " << e.what() << "\n";
      return 1;
    }
    server->Start();
    peers.push_back(std::move(peer));
    servers.push_back(std::move(server));
  }
  // Printing waits for a second loop so that no address appears unless all peers are listening.
  // Entry i of servers belongs to entry i of listens, and the port is asked of the server because
  // the requested one may be 0.
  for (std::size_t i = 0; i < listens.size(); ++i) {
    std::string host =
        listens[i].host.find(':') != std::string::npos ? "[" + listens[i].host + "]" : listens[i].host;
    std::printf("%s http://%s:%u\n", listens[i].name.c_str(), host.c_str(), servers[i]->Port());
  }
  // Output to a pipe is buffered in full, and _Exit flushes nothing, so a waiting test would not
  // see the addresses without this.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  // No orderly stop: a handler may be parked in a long delay, and nothing here holds state worth saving.
  std::fflush(stderr);
  std::_Exit(0);
}
