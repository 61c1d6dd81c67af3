#include "ustd/iocp.h"

#include <atomic>
#include <cstdarg>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include <openssl/ssl.h>
#include <winsock2.h>
#include <windows.h>

#include "ustd/logger.h"
#include "ustd/pool_detail.h"
#include "ustd/tcp_pool.h"
#include "ustd/udp_pool.h"

namespace ustd {
namespace net {
namespace iocp {
namespace {

// Swapped atomically so a sink replaced while workers log is never torn; lives until exit.
std::atomic<std::shared_ptr<const EngineLogSink>>& sink_slot() {
  static auto* slot = new std::atomic<std::shared_ptr<const EngineLogSink>>();
  return *slot;
}

// Whether a sink is set: read first, so that the workers' log calls share no cache line while
// nobody listens.
std::atomic<bool> g_sink_set{false};


// Records that can no longer come back through the port (it was closed) are freed here.
void drain_record(ULONG_PTR key, LPOVERLAPPED overlapped, DWORD, DWORD) {
  if (!overlapped) return;
  if (key == reinterpret_cast<ULONG_PTR>(&detail::tcp_on_completion))
    detail::release_tcp_orphan(overlapped);
  else if (key == reinterpret_cast<ULONG_PTR>(&detail::udp_on_completion))
    detail::release_udp_orphan(overlapped);
}

// Completions that finished at once on a worker, run after the handler that caused them, on
// the same worker: a completion crosses threads only when it must.
struct InlineCompletion {
  detail::CompletionHandler handler;
  void* record;
  uint32_t bytes;
};
thread_local std::deque<InlineCompletion>* t_inline = nullptr;
// They run right after the packet whose handler finished them, before the next packet of the
// batch. Most are a busy link's receive that found data waiting: until its handler runs and
// posts the next one the link has no receive posted, and data arriving meanwhile wakes a thread
// for nothing and has the socket's readable edges switched off and on again. An accept of the
// batch is not kept behind them: the port hands accepts out at the front of a batch.
// After this many in a row the worker goes on with the batch (and looks at the port, without
// waiting, at its end), so that a link that always has data never starves the others.
constexpr int kInlineRunLimit = 32;
// Completions a worker takes from the port in one call.
constexpr ULONG kDequeueBatch = 16;

void run_handler(detail::CompletionHandler handler, uint32_t error, uint32_t bytes, void* record) {
  try {
    handler(error, bytes, record);
  } catch (const std::exception& e) {
    iocp_log(LOG_LEVEL_ERROR, 0, "%s, completion handler threw: %s",
             "ustd::net::iocp::detail::IoCompletionPort::wait_and_do", e.what());
  } catch (...) {
    iocp_log(LOG_LEVEL_ERROR, 0, "%s, completion handler threw",
             "ustd::net::iocp::detail::IoCompletionPort::wait_and_do");
  }
}

}  // namespace

void set_log_callback(EngineLogSink sink) {
  bool set = static_cast<bool>(sink);
  sink_slot().store(set ? std::make_shared<const EngineLogSink>(std::move(sink)) : nullptr);
  g_sink_set.store(set, std::memory_order_release);
}

std::atomic<uint32_t> g_log_mask{0xFFFFFFFFu};

void set_log_level_mask(uint32_t mask) { g_log_mask = mask; }

void iocp_log(int level, unsigned code, const char* format, ...) {
  if ((static_cast<uint32_t>(level) & g_log_mask.load(std::memory_order_relaxed)) == 0) return;
  if (!g_sink_set.load(std::memory_order_acquire)) return;
  std::shared_ptr<const EngineLogSink> sink = sink_slot().load();
  if (!sink) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
  }
  va_end(args);
  (*sink)(level, code, text);
}

namespace detail {

IoCompletionPort::IoCompletionPort() = default;

IoCompletionPort::~IoCompletionPort() { stop(); }

bool IoCompletionPort::begin(int worker_count) {
  if (m_port != nullptr && m_port != INVALID_HANDLE_VALUE) return true;
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  if (!port) {
    iocp_log(LOG_LEVEL_STARTUP, 0, "%s, CreateIoCompletionPort return NULL",
             "ustd::net::iocp::detail::IoCompletionPort::begin");
    return false;
  }
  m_port = port;
  // Workers that did start are sent one stop packet each and joined by MultiThread::begin.
  multi_thread_.on_partial_failure = [port](int started) {
    for (int i = 0; i < started; ++i) PostQueuedCompletionStatus(port, 0, 0, nullptr);
  };
  int count = worker_count > 0 ? worker_count : ustd::detail::default_worker_count();
  if (!multi_thread_.begin([this] { wait_and_do(); }, count)) {
    iocp_log(LOG_LEVEL_STARTUP, 0, "%s, multi_thread_.begin failed",
             "ustd::net::iocp::detail::IoCompletionPort::begin");
    CloseHandle(port);
    m_port = nullptr;
    return false;
  }
  return true;
}

void IoCompletionPort::wait_and_do() {
  HANDLE port = m_port.load();
  std::deque<InlineCompletion> inline_done;
  t_inline = &inline_done;
  auto run_inline = [&inline_done](int limit) {
    for (int i = 0; i < limit && !inline_done.empty(); ++i) {
      InlineCompletion c = inline_done.front();
      inline_done.pop_front();
      run_handler(c.handler, 0, c.bytes, c.record);
    }
  };
  OVERLAPPED_ENTRY entries[kDequeueBatch];
  int stops = 0;
  bool port_gone = false;
  while (stops == 0 && !port_gone) {
    ULONG n = 0;
    // Inline completions still waiting: only a look at the port, then they go on.
    DWORD wait = inline_done.empty() ? INFINITE : 0;
    if (!GetQueuedCompletionStatusEx(port, entries, kDequeueBatch, &n, wait, FALSE)) {
      if (GetLastError() == WAIT_TIMEOUT) {
        run_inline(kInlineRunLimit);
        continue;
      }
      port_gone = true;  // closed or invalid: nothing more will come
      n = 0;
    }
    for (ULONG i = 0; i < n; ++i) {
      const OVERLAPPED_ENTRY& e = entries[i];
      if (e.lpCompletionKey == 0) {
        // A stop packet; the rest of the batch still runs (it may hold other workers' stops).
        if (e.lpOverlapped == nullptr && e.dwNumberOfBytesTransferred == 0) ++stops;
        continue;
      }
      if (e.lpOverlapped == nullptr) {
        // A socket notification (nothing else comes without an OVERLAPPED): its key is the link.
        detail::tcp_on_notification(static_cast<uint32_t>(e.lpCompletionKey), e.dwNumberOfBytesTransferred);
        continue;
      }
      run_handler(reinterpret_cast<CompletionHandler>(e.lpCompletionKey), static_cast<uint32_t>(e.Internal),
                  e.dwNumberOfBytesTransferred, e.lpOverlapped);
      run_inline(kInlineRunLimit);
    }
  }
  // Stop packets meant for other workers go back to the port.
  for (int i = 1; i < stops; ++i) PostQueuedCompletionStatus(port, 0, 0, nullptr);
  // What finished at once before the stop still runs once; what finishes at once now goes
  // through the port, which drains it when it closes (a link with endless data cannot hold
  // the worker).
  t_inline = nullptr;
  while (!inline_done.empty()) run_inline(static_cast<int>(inline_done.size()));
  iocp_log(LOG_LEVEL_SHUTDOWN, 0, "%s, CompletionPort receive the event of exit",
           "ustd::net::iocp::detail::IoCompletionPort::wait_and_do");
}

void complete_inline(CompletionHandler handler, void* record, uint32_t bytes, bool next) {
  if (t_inline != nullptr) {
    if (next)
      t_inline->push_front({handler, record, bytes});
    else
      t_inline->push_back({handler, record, bytes});
    return;
  }
  IoCompletionPort* p = IoCompletionPort::current();
  HANDLE port = p ? p->port() : nullptr;
  if (port && PostQueuedCompletionStatus(port, bytes, reinterpret_cast<ULONG_PTR>(handler),
                                         static_cast<LPOVERLAPPED>(record)))
    return;
  drain_record(reinterpret_cast<ULONG_PTR>(handler), static_cast<LPOVERLAPPED>(record), 0, bytes);
}

void IoCompletionPort::stop() {
  if (m_port == nullptr || m_port == INVALID_HANDLE_VALUE) return;
  int n = multi_thread_.size();
  for (int i = 0; i < n; ++i) PostQueuedCompletionStatus(m_port, 0, 0, nullptr);
  multi_thread_.stop();
  CloseHandle(m_port);
  m_port = nullptr;
}

int IoCompletionPort::worker_count() { return multi_thread_.size(); }

std::vector<uint32_t> IoCompletionPort::worker_ids() { return multi_thread_.ids(); }

bool IoCompletionPort::watch_hang_up(uintptr_t socket, uint32_t link) {
  void* port = m_port.load();
  if (!port) return false;
  SOCK_NOTIFY_REGISTRATION r{};
  r.socket = static_cast<SOCKET>(socket);
  r.completionKey = reinterpret_cast<PVOID>(static_cast<uintptr_t>(link));
  r.eventFilter = SOCK_NOTIFY_REGISTER_EVENT_HANGUP;
  r.operation = SOCK_NOTIFY_OP_ENABLE;
  r.triggerFlags = SOCK_NOTIFY_TRIGGER_ONESHOT | SOCK_NOTIFY_TRIGGER_LEVEL;
  return ProcessSocketNotifications(port, 1, &r, 0, 0, nullptr, nullptr) == ERROR_SUCCESS;
}

bool IoCompletionPort::attach(uintptr_t socket, CompletionHandler handler) {
  if (!m_port.load()) return false;
  HANDLE h = CreateIoCompletionPort(reinterpret_cast<HANDLE>(socket), m_port.load(),
                                    reinterpret_cast<ULONG_PTR>(handler), 0);
  if (h != m_port.load()) return false;
  SetFileCompletionNotificationModes(reinterpret_cast<HANDLE>(socket), FILE_SKIP_COMPLETION_PORT_ON_SUCCESS);
  return true;
}

}  // namespace detail

bool iocp_init() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_ssl(0, nullptr);
  win32::SetCompletionDrainHook(&drain_record);
  tcp::TcpPool::instance();
  udp::UdpPool::instance();
  if (!detail::IoCompletionPort::instance().begin()) {
    iocp_log(LOG_LEVEL_STARTUP, 0, "%s failed", "ustd::net::iocp::iocp_init");
    return false;
  }
  tcp::TcpPool::instance().start_timers();
  return true;
}

void iocp_uninit() {
  if (detail::IoCompletionPort::exists()) detail::IoCompletionPort::instance().stop();
  detail::IoCompletionPort::destroy();
  tcp::TcpPool::destroy();
  udp::UdpPool::destroy();
}

}  // namespace iocp
}  // namespace net
}  // namespace ustd
