// dns_responder: the DNS server stand-in as a program for the demo.
//   dns_responder [--port N] [--a name=1.2.3.4]... [--cname name=target]... [--empty name]...
//                 [--silent name]... [--delay ms]
// Prints "port N" once it listens on 127.0.0.1 (UDP and TCP), and runs until its standard input
// closes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "dns_responder.h"

int main(int argc, char** argv) {
  dns_sim::dns_responder dns;
  uint16_t port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], val = argv[i + 1];
    size_t eq = val.find('=');
    if (opt == "--port") {
      port = static_cast<uint16_t>(std::atoi(val.c_str()));
    } else if (opt == "--a" && eq != std::string::npos) {
      dns.add_a(val.substr(0, eq), val.substr(eq + 1));
    } else if (opt == "--cname" && eq != std::string::npos) {
      dns.add_cname(val.substr(0, eq), val.substr(eq + 1));
    } else if (opt == "--empty") {
      dns.set_empty(val);
    } else if (opt == "--silent") {
      dns.set_silent(val);
    } else if (opt == "--delay") {
      dns.set_delay_ms(static_cast<uint32_t>(std::atoi(val.c_str())));
    } else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (!dns.start(port)) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  std::printf("port %u\n", dns.port());
  std::fflush(stdout);
  char b;
  while (::read(0, &b, 1) > 0) {
  }
  dns.stop();
  std::printf("queries %d\n", dns.queries());
  return 0;
}
