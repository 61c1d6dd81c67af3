#include "datacenter/evndata.h"

#include <string>

bool EvnCarriesText(int32_t id) { return id == 16 || id == 19 || id == 20 || id == 28; }

void FreeEvnText(EvnData& evn) {
  if (!EvnCarriesText(evn.id) || evn.RParam == 0) return;
  delete reinterpret_cast<std::string*>(static_cast<intptr_t>(evn.RParam));
  evn.RParam = 0;
}
