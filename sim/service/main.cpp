// sim_service: the stand-in service as a program. Prints the CA file and the connect-to list
// (one line each, "ca=<path>" and "connect_to=<a,b,...>"), then serves until stdin closes.
//   sim_service [--games N] [--folder DIR]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "service_sim.h"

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
  for (const std::string& entry : sim.ConnectTo()) list += (list.empty() ? "" : ",") + entry;
  std::printf("ca=%s\nconnect_to=%s\n", sim.CaFile().c_str(), list.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (const std::string& error : sim.ProtocolErrors()) std::fprintf(stderr, "protocol error: %s\n", error.c_str());
  sim.Stop();
  return 0;
}
