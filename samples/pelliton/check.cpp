#include "check.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include <curl/curl.h>

#include "server_mgr.h"
#include "socktcp.h"
#include "ustd/logger.h"

check::~check() {
  // The worker holds a reference to the check until its very end, so the last release happens
  // either on the worker itself or after it finished; only the handle is left to close.
  std::lock_guard lock(m_thread_lock);
  if (m_thread.handle) {
    CloseHandle(m_thread.handle);
    m_thread.handle = nullptr;
  }
}

bool check::init(const std::vector<check_domain_config>& endpoints) {
  m_endpoints = endpoints;
  m_future = m_promise.get_future();
  std::shared_ptr<check> self = shared_from_this();
  std::lock_guard lock(m_thread_lock);
  // The thread holds the check; the stored copy of its body is dropped when the run ends, so
  // the check and its body do not keep each other alive.
  auto body = [self] {
    self->run();
    std::lock_guard lock(self->m_thread_lock);
    self->m_thread.body = nullptr;
  };
  if (!ustd::thread_start(m_thread, body)) {
    m_result = false;
    m_promise.set_value(false);
    return false;
  }
  return true;
}

namespace {

bool resolve_ipv4(const std::string& host, in_addr& out) {
  if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
  bool found = false;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    if (a->ai_protocol != 0 && a->ai_protocol != IPPROTO_TCP) continue;
    out = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    found = true;
    break;
  }
  freeaddrinfo(list);
  return found;
}

}  // namespace

void check::run() {
  bool result = true;
  for (const auto& endpoint : m_endpoints) {
    bool ok = false;
    in_addr address{};
    if (resolve_ipv4(endpoint.ip, address)) {
      if (auto mgr = config_mgr::instance().get_server_mgr()) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(endpoint.port);
        sa.sin_addr = address;
        if (auto link = mgr->create_check_link(&sa)) {
          auto future = link->future();
          if (future.wait_for(std::chrono::milliseconds(m_timing.handshake_wait_ms)) == std::future_status::ready) {
            try {
              ok = future.get() == socktcp::STEP_RELAY;
            } catch (const std::future_error&) {
              ok = false;  // the link died unanswered
            }
          }
          link->close();
        }
      }
    }
    if (!ok) {
      LOG_WRITE(LOG_LEVEL_WARNING, "check domain:%s false", endpoint.ip.c_str());
      result = false;
      break;
    }
  }
  m_result = result;
  m_promise.set_value(result);
}

bool check::wait_result(uint32_t seconds) {
  if (!m_future.valid()) return m_result;
  if (m_future.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) return false;
  return m_future.get();
}

bool check::running() {
  std::lock_guard lock(m_thread_lock);
  return m_thread.handle && WaitForSingleObject(m_thread.handle, 0) == WAIT_TIMEOUT;
}

void check::join_and_clear() {
  HANDLE handle;
  {
    std::lock_guard lock(m_thread_lock);
    handle = m_thread.handle;
  }
  // Waited for without the lock: the worker takes it once more as it ends.
  if (handle) WaitForSingleObject(handle, INFINITE);
  {
    std::lock_guard lock(m_thread_lock);
    if (handle && m_thread.handle == handle) {
      CloseHandle(handle);
      m_thread.handle = nullptr;
    }
  }
  m_result = false;
  m_endpoints.clear();
}

namespace {

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

bool probe(const char* scheme, uint16_t port, const std::string& host_header, long timeout_seconds) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  char url[64];
  std::snprintf(url, sizeof url, "%s://127.0.0.1:%d", scheme, port);
  std::string body;
  std::string host = "Host:" + host_header;
  curl_slist* headers = curl_slist_append(nullptr, host.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  bool ok = false;
  if (curl_easy_perform(curl) == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    ok = code == 200 || code == 404 || code == 400;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return ok;
}

}  // namespace

bool probe_local_http(uint16_t port, const std::string& host_header, long timeout_seconds) {
  return probe("http", port, host_header, timeout_seconds);
}
bool probe_local_https(uint16_t port, const std::string& host_header, long timeout_seconds) {
  return probe("https", port, host_header, timeout_seconds);
}
