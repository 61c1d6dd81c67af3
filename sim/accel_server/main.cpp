// accel_server [--port N] [--mask N] [--user U] [--password P] [--method N] [--over-tcp]
//              [--reply-atyp 1|4] [--shape whole|split|glued|delayed|silent|trickled] [--any-destination]
//              [--udp-relay] [--dns-port N] [--ping-delay MS] [--ping-drop N] [--frames whole|split|glued]
// Runs the acceleration server stand-in on 127.0.0.1 until it gets SIGINT or SIGTERM.
// Prints "listening <port>" once it accepts connections (then "relay <port>" with --udp-relay);
// at the end one line per connection.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "accel_server.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  accel_sim::options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") o.port = static_cast<uint16_t>(std::stoi(next()));
    else if (a == "--mask") o.mask = static_cast<uint8_t>(std::stoi(next(), nullptr, 0));
    else if (a == "--user") o.user = next();
    else if (a == "--password") o.password = next();
    else if (a == "--method") o.method = std::stoi(next(), nullptr, 0);
    else if (a == "--over-tcp") o.expect_over_tcp = true;
    else if (a == "--reply-atyp") o.reply_atyp = static_cast<uint8_t>(std::stoi(next()));
    else if (a == "--any-destination") o.loopback_only = false;
    else if (a == "--udp-relay") o.udp_relay = true;
    else if (a == "--dns-port") o.dns_port = static_cast<uint16_t>(std::stoi(next()));
    else if (a == "--ping-delay") o.ping_delay_ms = std::stoi(next());
    else if (a == "--ping-drop") o.ping_drop = std::stoi(next());
    else if (a == "--frames") {
      std::string s = next();
      o.frames = s == "split" ? accel_sim::frame_shape::split
               : s == "glued" ? accel_sim::frame_shape::glued
                              : accel_sim::frame_shape::whole;
    }
    else if (a == "--shape") {
      std::string s = next();
      o.shape = s == "split" ? accel_sim::reply_shape::split
              : s == "glued" ? accel_sim::reply_shape::glued
              : s == "delayed" ? accel_sim::reply_shape::delayed
              : s == "silent" ? accel_sim::reply_shape::silent
              : s == "trickled" ? accel_sim::reply_shape::trickled
                              : accel_sim::reply_shape::whole;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  accel_sim::accel_server srv(o);
  if (!srv.start()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", o.port);
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::printf("listening %u\n", srv.port());
  if (o.udp_relay) std::printf("relay %u\n", srv.relay_port());
  std::fflush(stdout);
  while (!g_stop) ::poll(nullptr, 0, 100);
  srv.stop();
  for (const auto& t : srv.transcripts())
    std::printf("connection %d dest %s command %d reply %d up %llu down %llu end %s\n", t.id, t.dest.c_str(),
                t.command, t.reply_code, static_cast<unsigned long long>(t.bytes_up),
                static_cast<unsigned long long>(t.bytes_down), t.end.c_str());
  for (const auto& e : srv.errors()) std::printf("protocol error: %s\n", e.c_str());
  return srv.errors().empty() ? 0 : 3;
}
