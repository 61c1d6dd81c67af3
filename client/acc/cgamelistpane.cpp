#include "acc/cgamelistpane.h"

#include "base/logger.h"
#include "datacenter/cdatacenter.h"

void CGameListPane::RefreshGameList(const std::string&, const std::vector<GameInfo>& games) {
  ++refresh_count;
  KLOG_DEBUG(L"log\\umain.log") << L"CGameListPane::RefreshGameList " << (int)games.size();
}
