// The socket engine: one I/O completion port for every socket of the redirect library, served by
// max(processor count, 2) worker threads. The TCP pool (ustd/tcp_pool.h) and the UDP pool
// (ustd/udp_pool.h) attach their sockets here; their users hold link ids, never sockets, and
// receive every socket event through a callback on one of these workers.
//
//   ustd::net::iocp::set_log_callback(net_log);   // once, before traffic
//   ustd::net::iocp::iocp_init();                  // a second call is harmless
//   ... tcp_create / udp_create ...
//   ustd::net::iocp::iocp_uninit();                // closes every link (on_close), joins workers
//
// Thread-safety: `iocp_init` and `iocp_uninit` belong to the library's start and stop code and
// must not run concurrently with each other or with pool calls; everything else may be called
// from any thread. `set_log_callback` takes no lock: call it before traffic starts.
// A completion handler that throws is logged at Error level; the worker goes on.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ustd/singleton.h"
#include "ustd/thread.h"

namespace ustd {
namespace net {
namespace iocp {

// Engine log sink: (level bit of ustd/logger.h, link id or 0, text).
using EngineLogSink = std::function<void(int level, unsigned code, const std::string& text)>;

// Starts the engine: WSAStartup, OpenSSL, the two pools and the port with its workers.
// True when the port runs.
bool iocp_init();
// Stops the port and its workers, then destroys the port object, the TCP pool (every link is
// closed and reported through on_close) and the UDP pool, in that order.
void iocp_uninit();
// Replaces the engine's log sink.
void set_log_callback(EngineLogSink sink);
// Levels the sink wants (default all). Lines of other levels are not even formatted, so the
// per-completion Debug lines cost nothing when the sink would drop them.
void set_log_level_mask(uint32_t mask);
// Formats with printf rules and calls the sink once; nothing is formatted without a sink.
void iocp_log(int level, unsigned code, const char* format, ...) __attribute__((format(printf, 3, 4)));

namespace detail {

// Signature of a pool's completion handler, used as the completion key of its sockets.
// error: 0 or the dequeue's socket error; bytes transferred; the posted OVERLAPPED.
typedef void (*CompletionHandler)(uint32_t error, uint32_t bytes, void* record);

// instance() creates the process-wide port object on first use; iocp_uninit destroys it.
class IoCompletionPort : public Singleton<IoCompletionPort> {
 public:
  // Creates the port and starts the workers (count 0: default_worker_count()). True at once
  // when already running. On a worker start failure the started workers are stopped and joined,
  // the port is closed and false is returned.
  bool begin(int worker_count = 0);
  // Posts one stop packet per worker, joins them, closes the port.
  void stop();
  // The port handle (null while stopped).
  void* port() const { return m_port; }
  // Number of workers (read under the worker lock).
  int worker_count();
  // Thread ids of the current workers.
  std::vector<uint32_t> worker_ids();
  // Attaches a socket with its pool's handler as key; true when the port's own handle came back.
  // Operations of an attached socket that finish at once queue no packet: the caller hands
  // them to complete_inline.
  bool attach(uintptr_t socket, CompletionHandler handler);
  // Asks for one notification when the attached TCP socket of link `link` hangs up or meets an
  // error (a reset), also when one is there already: it reaches tcp_on_notification on a worker.
  // Caller holds the link's socket (the number is its own). False when it cannot be asked.
  bool watch_hang_up(uintptr_t socket, uint32_t link);

  ~IoCompletionPort();
  IoCompletionPort(const IoCompletionPort&) = delete;
  IoCompletionPort& operator=(const IoCompletionPort&) = delete;

 private:
  friend class Singleton<IoCompletionPort>;
  IoCompletionPort();
  void wait_and_do();


  std::atomic<void*> m_port{nullptr};
  ustd::detail::MultiThread multi_thread_;
};

// Runs the handler of an operation that finished at once (the attached sockets skip the port
// on success) as if its packet had been dequeued, never inside the call that issued it: on a
// worker, on that worker right after the handler that is running returns, before the next
// packet it took from the port (in the order they finished, or, `next`, before the others
// waiting: an accept, so that a burst of connections is taken in before more blocks of the
// links already open; after a few in a row the worker goes on with its packets and the port,
// so that other links get their turn); on any other thread, through a posted packet.
void complete_inline(CompletionHandler handler, void* record, uint32_t bytes, bool next = false);

}  // namespace detail
}  // namespace iocp
}  // namespace net
}  // namespace ustd
