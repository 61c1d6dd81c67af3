// The 21 exports of Pelliton.dll and the process-wide state behind them: the current event
// handler (non-empty exactly while interception is started), the driver-type flag, the
// internet-cafe flag, the time-zone-changed flag and the saved time zone.
//
// Calling order expected of the caller: proxy_init(_ex) once; set_proxy_cfg(_ex); fresh_token;
// start_proxy; queries; stop_proxy; proxy_uninit. The caller issues them from one thread at a
// time; the maintenance thread of start_proxy touches only Windows state.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define PELLITON_API extern "C" __attribute__((visibility("default")))

PELLITON_API bool proxy_init();
PELLITON_API bool proxy_init_ex(bool start_bfe);
PELLITON_API void proxy_uninit();
PELLITON_API bool set_proxy_cfg(char* json, int length);
PELLITON_API bool set_proxy_cfg_ex(char* json, int length, int reserved);
PELLITON_API void fresh_token(const char* user_name, const char* password);
PELLITON_API bool start_proxy();
PELLITON_API void stop_proxy();
PELLITON_API bool check_proxy(const char* ipv4_text);
PELLITON_API bool check_proxy_viable();
PELLITON_API bool check_domain(unsigned wait_seconds);
PELLITON_API bool check_out_domain(char* buffer, int size);
PELLITON_API void get_flow_bytes(int64_t* out);
PELLITON_API bool get_proxy_ip_by_tag(const char* tag, char* out, int size);
PELLITON_API bool set_white_list(char* text, int length);
PELLITON_API void set_nginx_statu(bool on);
PELLITON_API bool set_proxy_mod(bool wfp);
PELLITON_API bool set_time_zone(const char* zone_key_name, int reserved);
PELLITON_API bool fix_net();
PELLITON_API void repair_xbox();
PELLITON_API void alloc_console(bool show);

class nf_handler;

// Settings of the library that belong to outside parties or to the machine; the defaults are the
// system's. Tests change them before proxy_init.
struct pelliton_settings {
  std::vector<std::string> conflict_programs;  // image names ended by start_proxy and fix_net
  std::vector<std::string> conflict_services;  // services stopped by start_proxy and fix_net
  std::string http_probe_host = "res.game-content.example";
  std::string https_probe_host = "cdn.game-content.example";
  std::string corvath_web_target = "http://198.51.100.80/";
  std::string corvath_dns_target = "198.51.100.53:53";
  std::string firewall_rule_id = "{6E4A8C5B-2F31-4D7A-9B0E-3C5D7F1A2B64}";
  uint32_t probe_timeout_seconds = 10;
  uint32_t activity_wait_ms = 3000;
  uint32_t check_wait_ms = 3000;  // a start-up check link's handshake
};
pelliton_settings& settings();

namespace pelliton {
// The current handler (empty when not started).
std::shared_ptr<nf_handler> current_handler();
// The driver-type flag (true: TDI).
bool driver_is_tdi();
// The maintenance thread of the last start has finished (tests).
bool wait_maintenance(uint32_t timeout_ms);

// Driver installation.
struct driver_copy {
  std::wstring destination;
  std::wstring source;
  bool copied = false;
};
driver_copy copy_driver_to_sys(bool tdi);
bool init_driver(bool tdi);
bool detect_internet_cafe();
bool install_winpcap();
}  // namespace pelliton
