// What the acceleration pane's files share: its log line prefix and the engine bridge.
#pragma once
#include "base/logger.h"
#include "datacenter/cdatacenter.h"

#define PANE_LOG KLOG_INFO(L"log\\umain.log")

inline CEngineLogicHelper* Bridge() { return &CDataCenter::GetInstance()->m_engineLogicHelper; }
