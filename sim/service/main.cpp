// sim_service: the stand-in service as a program. Prints the CA file and the connect-to list
// (one line each, "ca=<path>" and "connect_to=<a,b,...>") and the loopback proxy through which
// web views reach its host names ("proxy=http://127.0.0.1:<port>"), then serves until stdin
// closes. A line "local_origin=<origin>" on stdin names the local page server's origin, the one
// its pages' requests are allowed from (the client's page server reports its port once running).
//   sim_service [--games N] [--folder DIR]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "connect_proxy.h"
#include "service_sim.h"
#include "web_routes.h"

int main(int argc, char** argv) {
  int games = 0;
  std::string folder;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--games") games = std::atoi(argv[i + 1]);
    if (arg == "--folder") folder = argv[i + 1];
  }
  simsvc::ServiceSim sim;
  if (games > 0) sim.Edit([&](simsvc::State& s) { s.games = simsvc::MakeGames(games); });
  if (!sim.Start(folder)) {
    std::fprintf(stderr, "sim_service: cannot start\n");
    return 1;
  }
  std::string list;
  std::map<std::string, int> routes;  // "host:port" -> local port, for the proxy
  for (const std::string& entry : sim.ConnectTo()) {
    list += (list.empty() ? "" : ",") + entry;
    size_t a = entry.find(':'), b = entry.find(':', a + 1), c = entry.rfind(':');
    if (a != 0 && a != std::string::npos && b != std::string::npos) routes[entry.substr(0, b)] = std::atoi(entry.c_str() + c + 1);
  }
  simsvc::ConnectProxy proxy;
  if (!proxy.Start(routes)) {
    std::fprintf(stderr, "sim_service: cannot start the proxy\n");
    return 1;
  }
  std::printf("ca=%s\nconnect_to=%s\nproxy=%s\n", sim.CaFile().c_str(), list.c_str(), proxy.Url().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string key = "local_origin=";
    if (line.rfind(key, 0) == 0) sim.Web()->SetLocalOrigin(line.substr(key.size()));
  }
  for (const std::string& error : sim.ProtocolErrors()) std::fprintf(stderr, "protocol error: %s\n", error.c_str());
  proxy.Stop();
  sim.Stop();
  return 0;
}
