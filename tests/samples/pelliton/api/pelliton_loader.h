// Loads Pelliton.dll by name from the build's program folder and resolves its 21 exports.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

struct pelliton_dll {
  void* handle = nullptr;
  bool (*proxy_init)() = nullptr;
  bool (*proxy_init_ex)(bool) = nullptr;
  void (*proxy_uninit)() = nullptr;
  bool (*set_proxy_cfg)(char*, int) = nullptr;
  bool (*set_proxy_cfg_ex)(char*, int, int) = nullptr;
  void (*fresh_token)(const char*, const char*) = nullptr;
  bool (*start_proxy)() = nullptr;
  void (*stop_proxy)() = nullptr;
  bool (*check_proxy)(const char*) = nullptr;
  bool (*check_proxy_viable)() = nullptr;
  bool (*check_domain)(unsigned) = nullptr;
  bool (*check_out_domain)(char*, int) = nullptr;
  void (*get_flow_bytes)(int64_t*) = nullptr;
  bool (*get_proxy_ip_by_tag)(const char*, char*, int) = nullptr;
  bool (*set_white_list)(char*, int) = nullptr;
  void (*set_nginx_statu)(bool) = nullptr;
  bool (*set_proxy_mod)(bool) = nullptr;
  bool (*set_time_zone)(const char*, int) = nullptr;
  bool (*fix_net)() = nullptr;
  void (*repair_xbox)() = nullptr;
  void (*alloc_console)(bool) = nullptr;
  int resolved = 0;

  template <typename F>
  void get(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    if (f) ++resolved;
  }

  bool load() {
    std::string path = std::string(KESTRUN_TEST_BIN_DIR) + "/Pelliton.dll";
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    get(proxy_init, "proxy_init");
    get(proxy_init_ex, "proxy_init_ex");
    get(proxy_uninit, "proxy_uninit");
    get(set_proxy_cfg, "set_proxy_cfg");
    get(set_proxy_cfg_ex, "set_proxy_cfg_ex");
    get(fresh_token, "fresh_token");
    get(start_proxy, "start_proxy");
    get(stop_proxy, "stop_proxy");
    get(check_proxy, "check_proxy");
    get(check_proxy_viable, "check_proxy_viable");
    get(check_domain, "check_domain");
    get(check_out_domain, "check_out_domain");
    get(get_flow_bytes, "get_flow_bytes");
    get(get_proxy_ip_by_tag, "get_proxy_ip_by_tag");
    get(set_white_list, "set_white_list");
    get(set_nginx_statu, "set_nginx_statu");
    get(set_proxy_mod, "set_proxy_mod");
    get(set_time_zone, "set_time_zone");
    get(fix_net, "fix_net");
    get(repair_xbox, "repair_xbox");
    get(alloc_console, "alloc_console");
    return resolved == 21;
  }
};
