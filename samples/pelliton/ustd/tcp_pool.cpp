// The TCP pool: its public operations, a link's life from create to close, sending, receiving,
// accepting and connecting, and the completion handler. TLS over a link is in tcp_tls.cpp.
#include "ustd/tcp_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <mstcpip.h>
#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "ustd/iocp.h"
#include "ustd/logger.h"
#include "ustd/pool_detail.h"
#include "ustd/task_thread.h"
#include "ustd/tcp_pool_impl.h"

namespace ustd {
namespace net {
namespace iocp {
namespace tcp {
namespace {

std::atomic<uint32_t> g_next_id{0};
std::atomic<LPFN_CONNECTEX> g_connect_ex{nullptr};
constexpr uint32_t kPage = 4096;  // the system's memory page

// The socket is closed with a reset (SO_LINGER 0): its peer never takes the end for a clean one.
void hard_linger(SOCKET socket) {
  linger hard{};
  hard.l_onoff = 1;
  hard.l_linger = 0;
  setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof(hard));
}

}  // namespace

void TcpPool::Impl::release_record(RecordHead* r) {
  switch (r->action) {
    case kSend: send_cache.release(static_cast<SendOverlapped*>(r)); break;
    case kRecv: recv_cache.release(static_cast<RecvOverlapped*>(r)); break;
    case kAccept: {
      auto* a = static_cast<AcceptOverlapped*>(r);
      if (a->accepted != INVALID_SOCKET) {
        hard_linger(a->accepted);  // a connection its listener did not live to take: cut
        closesocket(a->accepted);
      }
      a->accepted = INVALID_SOCKET;
      accept_cache.release(a);
      break;
    }
    case kConnect: connect_cache.release(static_cast<ConnectOverlapped*>(r)); break;
    case kHandSend: hand_send_cache.release(static_cast<HandSendOverlapped*>(r)); break;
    case kHandRecv: hand_recv_cache.release(static_cast<HandRecvOverlapped*>(r)); break;
    default: break;
  }
}

bool TcpPool::Impl::drop_queue(uint32_t id) {
  bool pressing = false;
  queues.take(id, [&](send_queue& q) {
    pressing = q.pressing;
    for (SendOverlapped* r : q.fifo) send_cache.release(r);
  });
  return pressing;
}

void TcpPool::Impl::remove_link(uint32_t id, bool ended) {
  drop_queue(id);
  tcp_linker stored;
  if (!links.take(id, [&](tcp_linker& link) { stored = std::move(link); })) return;
  ustd::detail::TaskThreadImpl<int>* timers;
  {
    std::lock_guard<std::mutex> guard(accept_lock);
    pending_accepts.erase(id);
    timers = retry_thread.get();
  }
  if (stored.linger_timer && timers) timers->remove_timer(stored.linger_timer);
  if (stored.parked_recv) recv_cache.release(static_cast<RecvOverlapped*>(stored.parked_recv));
  // Closed once a call under way on it returns: nobody uses its number any more.
  if (stored.socket) {
    if (!ended) stored.socket->use(hard_linger);
    stored.socket->close();
  }
  stored.ssl.reset();
  // A link that paused its partner's receive for back-pressure lets it go on.
  if (stored.partner) set_pause(stored.partner, TcpPool::kPauseBackPressure, false);
  notify_close(id, stored.callbacks);
  note_closed();
}

void TcpPool::Impl::note_closed() {
  if (closed_since_trim.fetch_add(1) + 1 < kTrimAfterCloses || trim_waiting.exchange(true)) return;
  ustd::detail::TaskThreadImpl<int>* thread = timer_thread();
  if (!thread) {
    trim_waiting = false;
    return;
  }
  // Once a period passes without a close (or after ten periods of steady churn): links of a
  // storm go over a second or more, and what goes after a trim stays until the next one.
  struct progress {
    uint32_t seen = 0;
    int periods = 0;
  };
  auto p = std::make_shared<progress>();
  p->seen = closed_since_trim.load();
  thread->add_timer(++retry_timer_id, kTrimDelayMs, [this, thread, p](unsigned long long own) {
    uint32_t closed = closed_since_trim.load();
    if (closed != p->seen && ++p->periods < 10) {
      p->seen = closed;
      return;
    }
    thread->remove_timer(own);
    closed_since_trim = 0;
    trim_waiting = false;
    _heapmin();
  });
}

void TcpPool::Impl::notify_close(uint32_t id,
                                  const std::shared_ptr<const tcp_callbacks>& callbacks) {
  if (!callbacks || !callbacks->on_close) return;
  if (detail::IoCompletionPort::exists()) {
    void* port = detail::IoCompletionPort::instance().port();
    if (port) {
      auto* note = new (std::nothrow) ClosedNote;
      if (note) {
        memset(&note->ov, 0, sizeof(note->ov));
        note->action = kClosed;
        note->socket = INVALID_SOCKET;
        note->id = id;
        note->callbacks = callbacks;
        if (PostQueuedCompletionStatus(port, 0, reinterpret_cast<ULONG_PTR>(&detail::tcp_on_completion),
                                       &note->ov))
          return;
        delete note;
      }
    }
  }
  callbacks->on_close(id);  // no running port: nothing else could deliver it
}

// --- graceful close ---

void TcpPool::Impl::begin_close(uint32_t id) {
  bool starts = false;
  links.with(id, [&](tcp_linker& stored) {
    // A link whose peer ended already has nothing more to read: it ends once the queue is out;
    // one whose send failed has no queue: it ends now.
    if (stored.state == LinkState::kPeerEnded || stored.state == LinkState::kSendFailed) starts = true;
    if (stored.state != LinkState::kOpen) return;
    stored.state = LinkState::kDraining;
    starts = true;
  });
  if (!starts) return;
  bool connected, draining = false;
  {
    auto& q = queues.shard(id);
    std::lock_guard<std::mutex> qguard(q.lock);
    send_queue* queue = q.find(id);
    connected = queue != nullptr;
    if (connected && (queue->sending || !queue->fifo.empty())) {
      queue->close_after = true;  // the last send completion shuts our side
      draining = true;
    }
  }
  if (draining) {
    ClosingTimer timer;
    links.with(id, [&](tcp_linker& stored) { timer = arm_linger(stored); });
    start(timer);
    return;
  }
  if (!connected) {
    remove_link(id);  // never connected, a listener, or still in its TLS handshake
    return;
  }
  shut_send_side(id);
}

void TcpPool::Impl::end_send(uint32_t id) {
  bool open = false, peer_ended = false;
  links.with(id, [&](tcp_linker& stored) {
    open = stored.state == LinkState::kOpen || stored.state == LinkState::kPeerEnded;
    peer_ended = stored.state == LinkState::kPeerEnded;
  });
  // Gone, a close under way (it sends our FIN itself), or a send failed (nothing more goes out).
  if (!open) return;
  bool connected = false, first = false, draining = false;
  {
    auto& q = queues.shard(id);
    std::lock_guard<std::mutex> qguard(q.lock);
    send_queue* queue = q.find(id);
    connected = queue != nullptr;
    if (connected && !queue->close_after) {
      queue->close_after = true;  // the last send completion shuts our side
      first = true;
      draining = queue->sending || !queue->fifo.empty();
    }
  }
  if (!connected) {
    begin_close(id);  // never connected, a listener, or still in its TLS handshake
    return;
  }
  if (first && !draining) {
    shut_send_side(id);
  } else if (first && peer_ended) {
    // Both directions have ended: what is left goes out within the close linger, as a close's.
    ClosingTimer timer;
    links.with(id, [&](tcp_linker& stored) { timer = arm_linger(stored); });
    start(timer);
  }
}

void TcpPool::Impl::shut_send_side(uint32_t id) {
  bool peer_ended = false, cutting = false, cut_fin = false;
  tcp_linker copy;
  RecvOverlapped* parked = nullptr;
  ClosingTimer timer;
  {
    auto& s = links.shard(id);
    std::lock_guard<std::mutex> guard(s.lock);
    tcp_linker* stored = s.find(id);
    if (!stored) return;
    if (stored->state == LinkState::kHalfClosed || stored->state == LinkState::kClosed) return;
    // A link being cut: only the end of stream asked for before the cut goes out; its timer sends
    // the reset once the peer has taken the rest.
    cutting = stored->state == LinkState::kCut;
    if (cutting) cut_fin = std::exchange(stored->cut_fin, false);
    // The state says whose the FIN is: of two callers, one goes on. A half-close (end_send) stays
    // kOpen: it reads on with flow control, and only the peer's end ends it.
    peer_ended = stored->state == LinkState::kPeerEnded;
    if (peer_ended) stored->state = LinkState::kClosed;
    if (stored->state == LinkState::kDraining) {
      stored->state = LinkState::kHalfClosed;
      timer = arm_fin_wait(*stored);
      // A receive parked for flow control resumes: the peer's end of stream must be seen.
      parked = static_cast<RecvOverlapped*>(stored->parked_recv);
      stored->parked_recv = nullptr;
      stored->recv_pause = 0;
    }
    copy = *stored;
  }
  if (cutting) {
    if (cut_fin) copy.socket->use([](SOCKET socket) { shutdown(socket, SD_SEND); });
    return;
  }
  bool shut = false;
  if (!peer_ended)
    copy.socket->use([&](SOCKET socket) { shut = shutdown(socket, SD_SEND) == 0; });
  if (!shut) {
    // Both ends done (or the socket is gone): nothing left to wait for.
    if (parked) recv_cache.release(parked);
    remove_link(id, peer_ended);
    return;
  }
  start(timer);
  if (parked) repost_recv(copy, parked);
}

TcpPool::Impl::ClosingTimer TcpPool::Impl::arm_linger(tcp_linker& stored) {
  if (stored.linger_timer) return {};
  stored.linger_timer = ++retry_timer_id;
  return {stored.id, stored.linger_timer, 0, ClosingTimer::kLinger};
}

TcpPool::Impl::ClosingTimer TcpPool::Impl::arm_fin_wait(tcp_linker& stored) {
  ClosingTimer timer{stored.id, ++retry_timer_id, stored.linger_timer, ClosingTimer::kFinWait};
  stored.linger_timer = timer.id;
  return timer;
}

TcpPool::Impl::ClosingTimer TcpPool::Impl::arm_cut(tcp_linker& stored, bool patient) {
  ClosingTimer timer{stored.id, ++retry_timer_id, stored.linger_timer,
                     patient ? ClosingTimer::kCutPatient : ClosingTimer::kCutDrain};
  stored.linger_timer = timer.id;
  return timer;
}

bool TcpPool::Impl::taken(const tcp_linker& link, Taken& out) {
  bool known = false;
  link.socket->use([&](SOCKET socket) {
    DWORD version = 0, bytes = 0;
    TCP_INFO_v0 info{};
    if (WSAIoctl(socket, SIO_TCP_INFO, &version, sizeof(version), &info, sizeof(info), &bytes, nullptr,
                 nullptr) != 0)
      return;
    out.acknowledged = info.BytesOut - info.BytesInFlight;
    out.held = info.BytesInFlight;
    out.gone = info.State == TCPSTATE_CLOSED;
    known = true;
  });
  return known;
}

void TcpPool::Impl::cut(uint32_t id, bool patient) {
  bool known = false, again = false, connected = false, drained = true;
  ClosingTimer timer;
  {
    auto& qs = queues.shard(id);
    std::lock_guard<std::mutex> qguard(qs.lock);
    send_queue* q = qs.find(id);
    connected = q != nullptr;
    bool fin = false;
    if (q) {
      drained = !q->sending && q->fifo.empty();
      fin = q->close_after && !drained;  // asked for before the cut, and not out yet
      q->close_after = true;             // nothing new is taken
    }
    links.with(id, [&](tcp_linker& stored) {
      known = true;
      again = stored.state == LinkState::kCut;
      if (again) {
        // A reset of the user's own bounds a reset passed on before it: the cut bound from now.
        if (stored.cut_patient && !patient && connected) {
          stored.cut_patient = false;
          timer = arm_cut(stored);
        }
        return;
      }
      stored.state = LinkState::kCut;
      stored.cut_fin = fin;
      stored.cut_patient = patient;
      if (connected) timer = arm_cut(stored, patient);
    });
  }
  if (!known) return;
  if (again) {
    start(timer);
    return;
  }
  // Never connected, a listener, or one whose send failed (nothing more can go out): at once.
  if (!connected) {
    remove_link(id);
    return;
  }
  if (drained && cut_taken(id)) {
    remove_link(id);  // removes the timer armed for it
    return;
  }
  start(timer);
}

void TcpPool::Impl::CutPoll::operator()(unsigned long long own) const {
  bool current = false, cutting = false, waits_for_partner = false;
  uint64_t delivered = 0;
  impl->links.with(link, [&](tcp_linker& stored) {
    current = stored.linger_timer == own;
    cutting = stored.state == LinkState::kCut;
    waits_for_partner = stored.state == LinkState::kSendFailed && (stored.recv_pause & TcpPool::kPauseBackPressure);
    delivered = stored.delivered;
  });
  // A timer that is not its link's any more (another took its place, or the link has gone).
  if (!current) {
    thread->remove_timer(own);
    return;
  }
  bool drained = true;
  impl->queues.with(link, [&](send_queue& q) { drained = !q.sending && q.fifo.empty(); });
  tcp_linker found;
  Taken t;
  bool known = impl->find(link, found) && impl->taken(found, t);
  if (cutting && drained && (!known || t.held == 0 || t.gone)) {
    impl->remove_link(link);  // removes this timer too
    return;
  }
  const uint32_t now = GetTickCount();
  const bool progress = known && t.acknowledged != seen->acknowledged;
  if (known) seen->acknowledged = t.acknowledged;
  // A patient bound counts from the peer's last progress; a failed send's from its receive's last
  // delivery, and not while that receive waits for the partner to take what it delivered.
  const bool delivering = delivered != seen->delivered;
  seen->delivered = delivered;
  if ((patient && progress) || delivering || waits_for_partner) seen->since = now;
  if (static_cast<uint32_t>(now - seen->since) >= bound) {
    if (patient)
      iocp_log(LOG_LEVEL_WARNING, link, "%s, the peer took nothing for %u lingers, resetting",
               "ustd::net::iocp::tcp::TcpPool::pass_reset", kStallLingers);
    else
      iocp_log(LOG_LEVEL_WARNING, link, "%s, what was left did not reach the peer within %u ms, resetting",
               "ustd::net::iocp::tcp::TcpPool::reset", bound);
    impl->remove_link(link);
    return;
  }
  uint32_t next = progress ? kCutPollMs : std::min(seen->period * 2, kCutPollMostMs);
  next = std::min(next, bound);
  if (next == seen->period) return;
  seen->period = next;
  thread->add_timer(own, next, *this);  // takes this timer's place, with the new period
}

bool TcpPool::Impl::cut_taken(uint32_t id) {
  bool drained = true;
  queues.with(id, [&](send_queue& q) { drained = !q.sending && q.fifo.empty(); });
  if (!drained) return false;
  tcp_linker link;
  Taken t;
  return !find(id, link) || !taken(link, t) || t.held == 0 || t.gone;
}

void TcpPool::Impl::start(const ClosingTimer& timer) {
  if (!timer.id) return;
  ustd::detail::TaskThreadImpl<int>* thread = timer_thread();
  if (!thread) return;
  uint32_t id = timer.link;
  // A timer that is not its link's any more (a later one took its place before it was added,
  // or the link has gone) ends at its first expiry, doing nothing.
  auto current = [this, id, thread](unsigned long long own) {
    bool is = false;
    links.with(id, [&](tcp_linker& stored) { is = stored.linger_timer == own; });
    if (!is) thread->remove_timer(own);
    return is;
  };
  switch (timer.kind) {
    case ClosingTimer::kFinWait:
      thread->add_timer(timer.id, fin_wait_ms.load(), [this, id, current](unsigned long long own) {
        if (current(own)) remove_link(id);  // removes this timer too
      });
      break;
    case ClosingTimer::kLinger: {
      // Progress is what the peer takes: bytes of ours it acknowledges, however few.
      struct progress {
        uint64_t acknowledged = ~0ull;
        uint32_t stalls = 0;
      };
      auto seen = std::make_shared<progress>();
      // What the peer has taken when the linger begins: each linger after it counts, the first too.
      tcp_linker link;
      Taken t;
      if (find(id, link) && taken(link, t) && !t.gone) seen->acknowledged = t.acknowledged;
      thread->add_timer(timer.id, close_linger_ms.load(), [this, id, current, seen](unsigned long long own) {
        if (!current(own)) return;
        tcp_linker link;
        Taken t;
        if (find(id, link) && taken(link, t) && !t.gone) {
          if (t.acknowledged != seen->acknowledged) {
            seen->acknowledged = t.acknowledged;
            seen->stalls = 0;
            return;
          }
          if (++seen->stalls < kStallLingers) return;
        }
        iocp_log(LOG_LEVEL_WARNING, id, "%s, the peer took nothing for %u lingers, aborting",
                 "ustd::net::iocp::tcp::TcpPool::close", kStallLingers);
        remove_link(id);  // removes this timer too
      });
      break;
    }
    case ClosingTimer::kCutDrain:
    case ClosingTimer::kCutPatient: {
      CutPoll poll;
      poll.impl = this;
      poll.thread = thread;
      poll.link = id;
      poll.patient = timer.kind == ClosingTimer::kCutPatient;
      poll.bound = poll.patient ? kStallLingers * close_linger_ms.load() : cut_drain_ms.load();
      poll.seen = std::make_shared<CutPoll::progress>();
      poll.seen->since = GetTickCount();
      tcp_linker link;
      Taken t;
      if (find(id, link) && taken(link, t) && !t.gone) poll.seen->acknowledged = t.acknowledged;
      poll.seen->period = std::min(kCutPollMs, poll.bound);
      thread->add_timer(timer.id, poll.seen->period, poll);
      break;
    }
  }
  if (timer.replaced) thread->remove_timer(timer.replaced);
}

ustd::detail::TaskThreadImpl<int>* TcpPool::Impl::timer_thread() {
  std::lock_guard<std::mutex> guard(accept_lock);
  if (!retry_thread) {
    auto t = std::make_unique<ustd::detail::TaskThreadImpl<int>>();
    if (!t->begin([](const int&) {})) return nullptr;
    retry_thread = std::move(t);
  }
  return retry_thread.get();
}

// --- receive flow control ---

void TcpPool::Impl::set_pause(uint32_t id, uint32_t reason, bool on, Resumed* later) {
  tcp_linker copy;
  RecvOverlapped* parked = nullptr;
  {
    auto& s = links.shard(id);
    std::lock_guard<std::mutex> guard(s.lock);
    tcp_linker* found = s.find(id);
    if (!found) return;
    tcp_linker& stored = *found;
    if (on) {
      stored.recv_pause |= reason;
      return;
    }
    stored.recv_pause &= ~reason;
    if (stored.recv_pause != 0 || !stored.parked_recv) return;
    parked = static_cast<RecvOverlapped*>(stored.parked_recv);
    stored.parked_recv = nullptr;
    copy = stored;
  }
  if (later) {
    later->link = copy;
    later->parked = parked;
    return;
  }
  repost_recv(copy, parked);
}

// --- sending ---

void TcpPool::Impl::observe_recv(uint32_t id) {
  std::function<void(unsigned)> obs;
  {
    std::lock_guard<std::mutex> guard(observe_lock);
    obs = recv_observer;
  }
  if (obs) obs(id);
}

void TcpPool::Impl::observe(uint32_t id, uint32_t len) {
  std::function<void(unsigned, uint32_t)> obs;
  {
    std::lock_guard<std::mutex> guard(observe_lock);
    obs = send_observer;
  }
  if (obs) obs(id, len);
}

DWORD TcpPool::Impl::post_send(const tcp_linker& link, SendOverlapped* r, bool* at_once) {
  if (hold.load()) {
    std::lock_guard<std::mutex> guard(observe_lock);
    held.push_back(r);
    return 0;
  }
  memset(&r->ov, 0, sizeof(r->ov));
  DWORD err = 0;
  bool done = false;
  bool open = link.socket->use([&](SOCKET socket) {
    observe(r->id, r->length);
    WSABUF buf{r->length, r->data};
    if (WSASend(socket, &buf, 1, nullptr, 0, &r->ov, nullptr) == 0) {
      done = true;
      return;
    }
    err = static_cast<DWORD>(WSAGetLastError());
    if (err == WSA_IO_PENDING) err = 0;
  });
  if (!open) {
    send_cache.release(r);  // closed meanwhile: its queue went with it
    return 0;
  }
  if (done) {
    if (at_once)
      *at_once = true;
    else
      finished_at_once(r);
  }
  return err;
}

void TcpPool::Impl::sent_at_once(const tcp_linker& link, SendOverlapped* r) {
  bool idle = false;
  {
    auto& qs = queues.shard(link.id);
    std::lock_guard<std::mutex> guard(qs.lock);
    send_queue* q = qs.find(link.id);
    // Every byte is out and nothing waits behind it: the queue is idle again here, without a
    // completion that would wake a worker (the sender is often not one) just to say so.
    if (q && q->fifo.empty() && !q->pressing && !q->close_after) {
      q->sending = false;
      idle = true;
    }
  }
  if (idle)
    send_cache.release(r);
  else
    finished_at_once(r);
}

void TcpPool::Impl::append_bytes(send_queue& q, const tcp_linker& link, const char* data,
                                 size_t len, bool& failed, SendOverlapped** spare) {
  while (len > 0) {
    if (q.fifo.empty() || q.fifo.back()->length == kBlock) {
      SendOverlapped* r = spare && *spare ? std::exchange(*spare, nullptr) : send_cache.take();
      if (!r) {
        failed = true;
        return;
      }
      r->action = kSend;
      r->socket = link.socket->number();
      r->id = link.id;
      r->length = 0;
      q.fifo.push_back(r);
    }
    SendOverlapped* last = q.fifo.back();
    size_t n = std::min<size_t>(len, kBlock - last->length);
    memcpy(last->data + last->length, data, n);
    last->length += static_cast<uint32_t>(n);
    q.waiting += n;
    data += n;
    len -= n;
  }
}

TcpPool::Impl::QueueResult TcpPool::Impl::queue_send(const tcp_linker& link, const char* data,
                                                      int len, DWORD& error) {
  SendOverlapped* first = nullptr;  // the record this call posts: the queue was idle
  // The record a block may need is taken before the queue's lock, and the pages this copy may
  // reach that no copy reached before are faulted in here: a new record is mapped from the
  // system, and every link of the shard would wait for that and for those faults. A record
  // used before has its pages (nothing to do), and only what the copy reaches is made
  // resident. (A record not needed goes back after the lock.)
  struct Spare {
    Impl& impl;
    SendOverlapped* record;
    ~Spare() {
      if (record) impl.send_cache.release(record);
    }
  } spare{*this, !link.ssl && len <= static_cast<int>(kBlock) ? send_cache.take() : nullptr};
  if (spare.record && spare.record->faulted < static_cast<uint32_t>(len)) {
    volatile char* block = spare.record->data;
    for (uint32_t at = spare.record->faulted; at < static_cast<uint32_t>(len); at += kPage) block[at] = 0;
    block[len - 1] = 0;  // the last page the copy reaches
    spare.record->faulted = static_cast<uint32_t>(len);
  }
  {
    auto& qs = queues.shard(link.id);
    std::lock_guard<std::mutex> guard(qs.lock);
    send_queue* found = qs.find(link.id);
    if (!found) return QueueResult::kNoQueue;
    send_queue& q = *found;
    if (q.close_after) return QueueResult::kNoQueue;  // closing: nothing new is taken
    if (q.waiting + static_cast<size_t>(len) > send_limit.load()) return QueueResult::kOverLimit;
    bool failed = false;
    if (link.ssl) {
      if (!tls_seal(q, link, data, len, failed)) return QueueResult::kOk;
    } else {
      append_bytes(q, link, data, static_cast<size_t>(len), failed, &spare.record);
    }
    if (failed) return QueueResult::kNoMemory;
    // Back-pressure: the link that feeds this queue stops receiving until it drains.
    if (!q.pressing && q.waiting >= high_water.load()) {
      uint32_t partner = partner_of(link.id);
      if (partner) {
        q.pressing = true;
        set_pause(partner, TcpPool::kPauseBackPressure, true);
      }
    }
    if (!q.sending && !q.fifo.empty()) {
      first = q.fifo.front();
      q.fifo.pop_front();
      q.waiting -= first->length;
      q.sending = true;  // the queue's next record is posted by this call's completion
    }
  }
  if (!first) return QueueResult::kOk;
  bool at_once = false;
  error = post_send(link, first, &at_once);
  if (error != 0) {
    send_cache.release(first);
    return QueueResult::kSendFailed;
  }
  if (at_once) sent_at_once(link, first);
  return QueueResult::kOk;
}

void TcpPool::Impl::on_send_complete(const tcp_linker& link, SendOverlapped* r) {
  send_cache.release(r);
  DWORD error = 0;
  bool shut = false;
  SendOverlapped* next = nullptr;
  Resumed resumed;
  {
    auto& qs = queues.shard(link.id);
    std::lock_guard<std::mutex> guard(qs.lock);
    send_queue* found = qs.find(link.id);
    if (!found) return;
    send_queue& q = *found;
    if (q.pressing && q.waiting <= low_water.load()) {
      q.pressing = false;
      uint32_t partner = partner_of(link.id);
      if (partner) set_pause(partner, TcpPool::kPauseBackPressure, false, &resumed);
    }
    if (q.fifo.empty()) {
      q.sending = false;
      shut = q.close_after;
    } else {
      next = q.fifo.front();  // still `sending`: posted below, its completion goes on
      q.fifo.pop_front();
      q.waiting -= next->length;
    }
  }
  if (next) {
    error = post_send(link, next);
    if (error != 0) send_cache.release(next);
  }
  resumed.post(*this);
  if (error != 0) on_send_error(link, error, nullptr);
  if (shut) shut_send_side(link.id);
}

uint32_t TcpPool::Impl::partner_of(uint32_t id) {
  uint32_t partner = 0;
  links.with(id, [&](tcp_linker& link) { partner = link.partner; });
  return partner;
}

void TcpPool::Impl::on_send_error(const tcp_linker& link, DWORD error, SendOverlapped* r) {
  if (error != 0)
    iocp_log(LOG_LEVEL_ERROR, link.id, "%s, error=%u", "ustd::net::iocp::tcp::TcpPool::on_send_error",
             error);
  if (r) send_cache.release(r);
  bool pressing = drop_queue(link.id);
  bool reads_on = false;
  ClosingTimer timer;
  links.with(link.id, [&](tcp_linker& stored) {
    reads_on = stored.state == LinkState::kOpen;
    if (!reads_on) return;
    stored.state = LinkState::kSendFailed;
    timer = arm_cut(stored);
  });
  if (!reads_on) {
    remove_link(link.id);
    return;
  }
  if (pressing) set_pause(partner_of(link.id), TcpPool::kPauseBackPressure, false);
  start(timer);
}

// --- receiving ---

bool TcpPool::Impl::post_recv(const tcp_linker& link, RecvOverlapped* r, DWORD* error) {
  *error = 0;
  memset(&r->ov, 0, sizeof(r->ov));
  r->action = kRecv;
  r->socket = link.socket->number();
  r->id = link.id;
  {
    auto& s = links.shard(link.id);
    std::lock_guard<std::mutex> guard(s.lock);
    tcp_linker* stored = s.find(link.id);
    if (!stored) return false;
    bool delivers = stored->state == LinkState::kOpen || stored->state == LinkState::kSendFailed;
    if (stored->recv_pause != 0 && delivers && !stored->parked_recv) {
      stored->parked_recv = r;  // posted again when the last pause reason goes
      return true;
    }
  }
  // A pause that comes meanwhile lets this receive finish, as it does one posted before it.
  bool done = false;
  DWORD err = 0;
  bool open = link.socket->use([&](SOCKET socket) {
    if (observing_recv.load(std::memory_order_relaxed)) observe_recv(link.id);
    WSABUF buf{kBlock, r->data};
    DWORD flags = 0;
    if (WSARecv(socket, &buf, 1, nullptr, &flags, &r->ov, nullptr) == 0) {
      done = true;
      return;
    }
    err = static_cast<DWORD>(WSAGetLastError());
  });
  if (!open) return false;  // closed meanwhile
  if (done) {
    finished_at_once(r);
    return true;
  }
  if (err == WSA_IO_PENDING) return true;
  *error = err;
  return false;
}

bool TcpPool::Impl::begin_recv(const tcp_linker& link) {
  RecvOverlapped* r = recv_cache.take();
  if (!r) return false;
  DWORD error;
  if (post_recv(link, r, &error)) return true;
  on_recv_error(link, error, r);
  return false;
}

void TcpPool::Impl::repost_recv(const tcp_linker& link, RecvOverlapped* r) {
  DWORD error;
  if (!post_recv(link, r, &error)) on_recv_error(link, error, r);
}

void TcpPool::Impl::on_recv_error(const tcp_linker& link, DWORD error, RecvOverlapped* r) {
  if (error != 0)
    iocp_log(LOG_LEVEL_ERROR, link.id, "%s, error=%u", "ustd::net::iocp::tcp::TcpPool::on_recv_error",
             error);
  if (r) recv_cache.release(r);
  close_link(link);
}

void TcpPool::Impl::on_peer_end(const tcp_linker& link, RecvOverlapped* r) {
  recv_cache.release(r);
  LinkState before = LinkState::kClosed;
  std::shared_ptr<const tcp_callbacks> callbacks;
  bool known = links.with(link.id, [&](tcp_linker& stored) {
    before = stored.state;
    callbacks = stored.callbacks;
    if (before == LinkState::kCut) return;  // its timer ends it; the peer may still read
    stored.state =
        stored.state == LinkState::kHalfClosed ? LinkState::kClosed : LinkState::kPeerEnded;
  });
  if (!known || before == LinkState::kCut) return;
  if (before == LinkState::kSendFailed) {
    remove_link(link.id);  // nothing more to read, and what we sent was cut short
    return;
  }
  if (before == LinkState::kOpen && callbacks && callbacks->on_end) {
    // One direction has ended: the user hears of it and may still send. The link ends with our
    // FIN: now, when a half-close of ours has drained already; else when it does. Until our side
    // ends, nothing is received: the socket is watched for a reset instead.
    callbacks->on_end(link.id);
    bool cut = false;
    links.with(link.id, [&](tcp_linker& stored) { cut = stored.state == LinkState::kCut; });
    if (cut) return;  // the user reset it meanwhile: its timer ends it
    bool sent_fin = false, draining = false;
    queues.with(link.id, [&](send_queue& q) {
      sent_fin = q.close_after && !q.sending && q.fifo.empty();
      draining = q.close_after && !sent_fin;
    });
    if (sent_fin) {
      remove_link(link.id, true);
      return;
    }
    if (draining) {
      // Both directions have ended: what is left goes out within the close linger, as a close's.
      ClosingTimer timer;
      links.with(link.id, [&](tcp_linker& stored) { timer = arm_linger(stored); });
      start(timer);
      return;
    }
    watch_reset(link);  // our side goes on
    return;
  }
  bool draining = false;
  {
    auto& q = queues.shard(link.id);
    std::lock_guard<std::mutex> guard(q.lock);
    send_queue* queue = q.find(link.id);
    if (queue && (queue->sending || !queue->fifo.empty())) {
      queue->close_after = true;  // the last send completion shuts our side and ends it
      draining = true;
    }
  }
  if (draining) {
    ClosingTimer timer;
    links.with(link.id, [&](tcp_linker& stored) { timer = arm_linger(stored); });
    start(timer);
    return;
  }
  remove_link(link.id, true);  // both sides have ended
}

void TcpPool::Impl::watch_reset(const tcp_linker& link) {
  bool asked = false;
  bool open = link.socket->use([&](SOCKET socket) {
    asked = detail::IoCompletionPort::exists() &&
            detail::IoCompletionPort::instance().watch_hang_up(static_cast<uintptr_t>(socket), link.id);
  });
  if (open && !asked)
    iocp_log(LOG_LEVEL_WARNING, link.id, "%s, a reset after the peer's end of stream cannot be watched",
             "ustd::net::iocp::tcp::TcpPool::on_peer_end");
}

void TcpPool::Impl::on_recv_complete(const tcp_linker& link, RecvOverlapped* r, uint32_t bytes) {
  // `link` is the record as the completion found it: no second lookup per block. A block that
  // races with the close call itself may still be delivered; ids are never reused.
  if (link.state != LinkState::kOpen && link.state != LinkState::kSendFailed) {
    repost_recv(link, r);  // a closing link reads on to the peer's end, delivering nothing
    return;
  }
  // A failed send's receive reads on to the reset: each delivery is progress for its cut bound.
  if (link.state == LinkState::kSendFailed)
    links.with(link.id, [&](tcp_linker& stored) { stored.delivered += bytes; });
  if (!link.ssl) {
    deliver(link, r->data, static_cast<int>(bytes));
    repost_recv(link, r);
    return;
  }
  // TLS: decrypted under the state's lock, delivered outside it.
  std::vector<char> plain;
  bool broken = !tls_open(link, r->data, bytes, plain);
  for (size_t off = 0; off < plain.size(); off += kBlock) {
    size_t n = std::min<size_t>(kBlock, plain.size() - off);
    deliver(link, plain.data() + off, static_cast<int>(n));
  }
  if (broken) {
    on_recv_error(link, 0, r);
    return;
  }
  repost_recv(link, r);
}

// --- accepting ---

void TcpPool::Impl::count_accept(uint32_t listener, int delta) {
  std::lock_guard<std::mutex> guard(accept_lock);
  int& n = pending_accepts[listener];
  n += delta;
}

bool TcpPool::Impl::begin_accept(uint32_t listener_id, AcceptOverlapped* r) {
  for (;;) {
    tcp_linker listener;
    if (!find(listener_id, listener)) {
      release_record(r);
      return false;
    }
    memset(&r->ov, 0, sizeof(r->ov));
    r->action = kAccept;
    r->socket = listener.socket->number();
    r->id = listener.id;
    if (r->accepted != INVALID_SOCKET) closesocket(r->accepted);
    r->accepted = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    DWORD err = 0;
    if (r->accepted == INVALID_SOCKET) {
      err = static_cast<DWORD>(WSAGetLastError());
    } else {
      bool done = false;
      bool open = listener.socket->use([&](SOCKET socket) {
        DWORD bytes = 0;
        count_accept(listener_id, 1);
        if (AcceptEx(socket, r->accepted, r->addresses, 0, 32, 32, &bytes, &r->ov)) {
          done = true;
          return;
        }
        err = static_cast<DWORD>(WSAGetLastError());
        if (err != WSA_IO_PENDING) count_accept(listener_id, -1);
      });
      if (!open) {
        err = WSAENOTSOCK;
      } else if (done) {
        // The next waiting connection is taken in before more blocks of the open links.
        finished_at_once(r, true);
        return true;
      } else if (err == WSA_IO_PENDING) {
        return true;
      }
    }
    iocp_log(LOG_LEVEL_ERROR, listener_id, "%s, error=%u",
             "ustd::net::iocp::tcp::TcpPool::on_accept_error", err);
    if (r->accepted != INVALID_SOCKET) closesocket(r->accepted);
    r->accepted = INVALID_SOCKET;
    if (++r->immediate_failures < accept_tries.load()) continue;
    schedule_accept_retry(listener_id, r);
    return false;
  }
}

void TcpPool::Impl::schedule_accept_retry(uint32_t listener_id, AcceptOverlapped* r) {
  int over = r->immediate_failures - accept_tries.load();
  uint32_t delay = accept_backoff_ms.load() << std::min(std::max(over, 0), 3);
  ustd::detail::TaskThreadImpl<int>* thread;
  {
    std::lock_guard<std::mutex> guard(accept_lock);
    if (!retry_thread) {
      auto t = std::make_unique<ustd::detail::TaskThreadImpl<int>>();
      t->begin([](const int&) {});
      retry_thread = std::move(t);
    }
    thread = retry_thread.get();
    parked.insert(r);
  }
  uint64_t timer = ++retry_timer_id;
  thread->add_timer(timer, delay, [this, thread, listener_id, r](unsigned long long id) {
    thread->remove_timer(id);  // one shot
    {
      std::lock_guard<std::mutex> guard(accept_lock);
      parked.erase(r);
    }
    begin_accept(listener_id, r);
  });
}

void TcpPool::Impl::on_accept_complete(const tcp_linker& listener, AcceptOverlapped* r) {
  SOCKET accepted = r->accepted;
  r->accepted = INVALID_SOCKET;
  r->immediate_failures = 0;
  SOCKET listening = listener.socket->number();
  setsockopt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&listening),
             sizeof(listening));
  tcp_linker link;
  link.id = detail::next_link_id(g_next_id);
  link.socket = std::make_shared<detail::LinkSocket>(accepted);
  link.callbacks = listener.callbacks;
  sockaddr* local = nullptr;
  sockaddr* remote = nullptr;
  int local_len = 0, remote_len = 0;
  GetAcceptExSockaddrs(r->addresses, 0, 32, 32, &local, &local_len, &remote, &remote_len);
  if (local && local_len >= static_cast<int>(sizeof(sockaddr_in))) memcpy(&link.local, local, sizeof(sockaddr_in));
  if (remote && remote_len >= static_cast<int>(sizeof(sockaddr_in))) memcpy(&link.remote, remote, sizeof(sockaddr_in));
  if (listener.tls_listener) link.ssl = tls_accepted_state();
  begin_accept(listener.id, r);  // keep the number of outstanding accepts
  links.insert(link.id, link);
  if (!IoCompletionPort_attach(accepted)) {
    iocp_log(LOG_LEVEL_ERROR, link.id, "%s, attach_to_iocp failed",
             "ustd::net::iocp::tcp::TcpPool::on_accept_complete");
    close_link(link);
    return;
  }
  if (link.ssl) {
    if (!tls_start(link, listener.id)) close_link(link);
  } else {
    do_accepted_link(link, listener.id);
  }
}

void TcpPool::Impl::on_accept_error(const tcp_linker& listener, DWORD error, AcceptOverlapped* r) {
  if (error != 0)
    iocp_log(LOG_LEVEL_ERROR, listener.id, "%s, error=%u",
             "ustd::net::iocp::tcp::TcpPool::on_accept_error", error);
  if (r->accepted != INVALID_SOCKET) closesocket(r->accepted);
  r->accepted = INVALID_SOCKET;
  begin_accept(listener.id, r);
}

void TcpPool::Impl::do_accepted_link(const tcp_linker& link, uint32_t listener_id) {
  // The queue opens first: on_accept may send at once (bytes that waited for this link), and
  // a send to a link without its queue would be refused and lost.
  open_send_queue(link.id);
  if (link.callbacks && link.callbacks->on_accept) link.callbacks->on_accept(listener_id, link.id);
  if (!begin_recv(link)) {
    iocp_log(LOG_LEVEL_ERROR, link.id, "%s, begin_recv failed",
             "ustd::net::iocp::tcp::TcpPool::do_accepted_link");
    close_link(link);
  }
}

// --- connecting ---

void TcpPool::Impl::do_connected_link(const tcp_linker& link) {
  open_send_queue(link.id);
  if (!begin_recv(link)) {
    iocp_log(LOG_LEVEL_ERROR, link.id, "%s, begin_recv failed",
             "ustd::net::iocp::tcp::TcpPool::do_connected_link");
    close_link(link);  // usually done already by the failed receive (on_close has run)
    // The caller still learns that its connect did not give a usable link.
    call_connect(link, 1);
    return;
  }
  if (link.ssl && !tls_peer_verified(link)) {
    call_connect(link, 3);
    close_link(link);  // an unverified peer never gets our bytes
    return;
  }
  call_connect(link, 0);
}

void TcpPool::Impl::on_connect_error(const tcp_linker& link, DWORD error, ConnectOverlapped* r) {
  if (error != 0)
    iocp_log(LOG_LEVEL_ERROR, link.id, "%s, error=%u",
             "ustd::net::iocp::tcp::TcpPool::on_connect_error", error);
  if (r) connect_cache.release(r);
  call_connect(link, 1);
  close_link(link);
}

void TcpPool::Impl::on_connect_complete(tcp_linker link, ConnectOverlapped* r) {
  DWORD error = WSAENOTSOCK;  // closed meanwhile
  link.socket->use([&](SOCKET socket) {
    int len = sizeof(link.local);
    error = getsockname(socket, reinterpret_cast<sockaddr*>(&link.local), &len) == 0 ? 0 : GetLastError();
  });
  if (error != 0) {
    iocp_log(LOG_LEVEL_ERROR, link.id, "%s, get_local_address failed",
             "ustd::net::iocp::tcp::TcpPool::on_connect_complete");
    on_connect_error(link, error, r);
    return;
  }
  link.remote = r->peer;
  connect_cache.release(r);
  links.with(link.id, [&](tcp_linker& stored) {
    stored.local = link.local;
    stored.remote = link.remote;
  });
  if (!link.ssl) {
    do_connected_link(link);
    return;
  }
  if (!tls_start(link, 0)) {
    iocp_log(LOG_LEVEL_ERROR, link.id, "%s, begin_ssl_hand_recv failed",
             "ustd::net::iocp::tcp::TcpPool::on_connect_complete");
    call_connect(link, 2);
    close_link(link);
  }
}

// --- completion dispatch ---

void TcpPool::Impl::dispatch(const tcp_linker& link, uint32_t error, uint32_t bytes, RecordHead* r) {
  switch (r->action) {
    case kSend:
      if (error == 0 && bytes > 0)
        on_send_complete(link, static_cast<SendOverlapped*>(r));
      else
        on_send_error(link, error, static_cast<SendOverlapped*>(r));
      break;
    case kRecv:
      if (error == 0 && bytes > 0)
        on_recv_complete(link, static_cast<RecvOverlapped*>(r), bytes);
      else if (error == 0)
        on_peer_end(link, static_cast<RecvOverlapped*>(r));
      else
        on_recv_error(link, error, static_cast<RecvOverlapped*>(r));
      break;
    case kAccept:
      if (error == 0)
        on_accept_complete(link, static_cast<AcceptOverlapped*>(r));
      else
        on_accept_error(link, error, static_cast<AcceptOverlapped*>(r));
      break;
    case kConnect:
      if (error == 0)
        on_connect_complete(link, static_cast<ConnectOverlapped*>(r));
      else
        on_connect_error(link, error, static_cast<ConnectOverlapped*>(r));
      break;
    case kHandSend:
      if (error == 0 && bytes > 0) {
        release_record(r);
      } else {
        bool connecting = !static_cast<HandSendOverlapped*>(r)->accepted_side;
        on_hand_error(link, error, r, connecting,
                      "ustd::net::iocp::tcp::TcpPool::on_ssl_hand_send_error");
      }
      break;
    case kHandRecv:
      if (error == 0 && bytes > 0) {
        on_hand_recv(link, static_cast<HandRecvOverlapped*>(r), bytes);
      } else {
        bool connecting = static_cast<HandRecvOverlapped*>(r)->listener_id == 0;
        on_hand_error(link, error, r, connecting,
                      "ustd::net::iocp::tcp::TcpPool::on_ssl_hand_recv_error");
      }
      break;
    default:
      break;
  }
}

void TcpPool::Impl::teardown() {
  if (retry_thread) retry_thread->stop();
  for (AcceptOverlapped* r : parked) release_record(r);
  parked.clear();
  links.take_all([this](uint32_t id, tcp_linker& link) {
    drop_queue(id);
    if (link.parked_recv) recv_cache.release(static_cast<RecvOverlapped*>(link.parked_recv));
    if (link.socket) {
      link.socket->use(hard_linger);  // still open: cut
      link.socket->close();
    }
    link.ssl.reset();
    if (link.callbacks && link.callbacks->on_close) link.callbacks->on_close(id);
  });
  {
    std::lock_guard<std::mutex> guard(observe_lock);
    for (SendOverlapped* r : held) delete r;
    held.clear();
  }
  tls_free();
}

TcpPool::TcpPool() : m(std::make_unique<Impl>()) { m->tls_init(); }

void TcpPool::start_timers() { m->timer_thread(); }

TcpPool::~TcpPool() { m->teardown(); }

uint32_t TcpPool::create(uint32_t ip, uint16_t port, const tcp_callbacks& callbacks) {
  tcp_linker link;
  link.callbacks = std::make_shared<const tcp_callbacks>(callbacks);
  link.id = detail::next_link_id(g_next_id);
  const char* name = "ustd::net::iocp::tcp::TcpPool::create";
  auto before_bind = [port](SOCKET sock) {
    int one = 1, zero = 0;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&zero), sizeof(zero));
    // Any port: chosen at connect for the destination, as an implicit bind would. Picked at bind,
    // it must be one no other socket holds, closed connections in TIME_WAIT included: after
    // a few storms of links most ports are, and each bind searched longer (or found none).
    if (port == 0)
      setsockopt(sock, SOL_SOCKET, SO_REUSE_UNICASTPORT, reinterpret_cast<const char*>(&one), sizeof(one));
  };
  int err = 0;
  SOCKET socket = INVALID_SOCKET;
  switch (detail::open_bound_socket(SOCK_STREAM, IPPROTO_TCP, ip, port, before_bind, socket,
                                    link.local, err)) {
    case detail::BindResult::kBound:
      break;
    case detail::BindResult::kNoSocket:
      iocp_log(LOG_LEVEL_ERROR, link.id, "%s, socket return INVALID_SOCKET", name);
      return 0;
    case detail::BindResult::kNoAddress:
      iocp_log(LOG_LEVEL_ERROR, link.id, "%s, get_local_address failed", name);
      return 0;
  }
  link.socket = std::make_shared<detail::LinkSocket>(socket);
  m->links.insert(link.id, link);
  return link.id;
}

bool TcpPool::connect(uint32_t id, uint32_t ip, uint16_t port) {
  const char* name = "ustd::net::iocp::tcp::TcpPool::connect";
  tcp_linker link;
  if (!m->find(id, link)) return false;
  ConnectOverlapped* r = m->connect_cache.take();
  if (!r) {
    iocp_log(LOG_LEVEL_ERROR, id, "%s, alloc ConnectOverlapped failed", name);
    m->close_link(link);
    return false;
  }
  memset(&r->ov, 0, sizeof(r->ov));
  r->action = kConnect;
  r->socket = link.socket->number();
  r->id = id;
  memset(&r->peer, 0, sizeof(r->peer));
  r->peer.sin_family = AF_INET;
  r->peer.sin_addr.s_addr = htonl(ip);
  r->peer.sin_port = htons(port);
  sockaddr_in peer = r->peer;
  bool attached = false, done = false;
  DWORD err = WSAEOPNOTSUPP;
  bool open = link.socket->use([&](SOCKET socket) {
    attached = Impl::IoCompletionPort_attach(socket);
    if (!attached) return;
    LPFN_CONNECTEX connect_ex = g_connect_ex.load();
    if (!connect_ex) {
      GUID guid = WSAID_CONNECTEX;
      DWORD bytes = 0;
      LPFN_CONNECTEX fn = nullptr;
      if (WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof(guid), &fn, sizeof(fn),
                   &bytes, nullptr, nullptr) == 0 && fn) {
        g_connect_ex.exchange(fn);
        connect_ex = fn;
      }
    }
    if (!connect_ex) return;
    if (connect_ex(socket, reinterpret_cast<sockaddr*>(&r->peer), sizeof(sockaddr_in), nullptr, 0,
                   nullptr, &r->ov)) {
      done = true;
      return;
    }
    err = static_cast<DWORD>(WSAGetLastError());
  });
  if (!open) {
    m->connect_cache.release(r);  // closed meanwhile: its on_close tells the caller
    return false;
  }
  if (!attached) {
    iocp_log(LOG_LEVEL_ERROR, id, "%s, attach_to_iocp failed", name);
    m->connect_cache.release(r);
    m->close_link(link);
    return false;
  }
  if (done) {
    Impl::finished_at_once(r);
    return true;
  }
  if (err == WSA_IO_PENDING) return true;
  iocp_log(LOG_LEVEL_ERROR, id, "%s, tcp::connect(%s:%d) failed, error=%d", name,
           detail::dotted(peer).c_str(), static_cast<int>(port), static_cast<int>(err));
  m->connect_cache.release(r);
  m->close_link(link);
  return false;
}

bool TcpPool::listen(uint32_t id) {
  const char* name = "ustd::net::iocp::tcp::TcpPool::listen";
  tcp_linker link;
  if (!m->find(id, link)) {
    iocp_log(LOG_LEVEL_ERROR, id, "%s, cannot find the linker", name);
    return false;
  }
  // A socket closed meanwhile fails as one that cannot be attached.
  const char* failure = "%s, attach_to_iocp failed";
  sockaddr_in local{};
  bool named = false;
  link.socket->use([&](SOCKET socket) {
    if (!Impl::IoCompletionPort_attach(socket)) return;
    failure = "%s, tcp::listen failed";
    if (::listen(socket, SOMAXCONN) != 0) return;
    failure = nullptr;
    // A link created on port 0 got its port only now.
    int len = sizeof(local);
    named = getsockname(socket, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  });
  if (!failure) {
    if (named) m->links.with(id, [&](tcp_linker& stored) { stored.local = local; });
    int n = 2 * detail::IoCompletionPort::instance().worker_count();
    for (int i = 0; i < n; ++i) {
      AcceptOverlapped* r = m->accept_cache.take();
      if (r) {
        r->accepted = INVALID_SOCKET;
        r->immediate_failures = 0;
      }
      if (!r || !m->begin_accept(id, r)) {
        failure = "%s, begin_accept failed";
        break;
      }
    }
  }
  if (failure) {
    iocp_log(LOG_LEVEL_ERROR, id, failure, name);
    m->close_link(link);
    return false;
  }
  return true;
}

bool TcpPool::send(uint32_t id, const void* data, int len) {
  const char* name = "ustd::net::iocp::tcp::TcpPool::send";
  tcp_linker link;
  if (!m->find(id, link)) {
    iocp_log(LOG_LEVEL_ERROR, id, "%s, cannot find the linker", name);
    return false;
  }
  if (len <= 0 || !data) {
    iocp_log(LOG_LEVEL_ERROR, id, "%s, invalid length %d", name, len);
    return false;
  }
  if (link.ssl && !m->tls_handshake_done(link)) {
    iocp_log(LOG_LEVEL_WARNING, id, "%s, ssl hand is not finished", name);
    return false;
  }
  DWORD error = 0;
  switch (m->queue_send(link, static_cast<const char*>(data), len, error)) {
    case Impl::QueueResult::kOk:
      return true;
    case Impl::QueueResult::kOverLimit:
      iocp_log(LOG_LEVEL_ERROR, id, "%s, send queue over %zu bytes, closing the link", name,
               m->send_limit.load());
      m->close_link(link);
      return false;
    case Impl::QueueResult::kSendFailed:
      m->on_send_error(link, error, nullptr);
      iocp_log(LOG_LEVEL_ERROR, id, "%s, queue_send failed", name);
      return false;
    default:
      iocp_log(LOG_LEVEL_ERROR, id, "%s, queue_send failed", name);
      return false;
  }
}

void TcpPool::close(uint32_t id) {
  const char* name = "ustd::net::iocp::tcp::TcpPool::close";
  iocp_log(LOG_LEVEL_TRACE, id, "%s", name);
  tcp_linker link;
  if (!m->find(id, link)) {
    iocp_log(LOG_LEVEL_ERROR, id, "%s, cannot find the linker", name);
    return;
  }
  m->begin_close(id);
}

void TcpPool::end_send(uint32_t id) {
  iocp_log(LOG_LEVEL_TRACE, id, "%s", "ustd::net::iocp::tcp::TcpPool::end_send");
  m->end_send(id);
}

void TcpPool::abort(uint32_t id) {
  iocp_log(LOG_LEVEL_TRACE, id, "%s", "ustd::net::iocp::tcp::TcpPool::abort");
  m->remove_link(id);
}

void TcpPool::reset(uint32_t id) {
  iocp_log(LOG_LEVEL_TRACE, id, "%s", "ustd::net::iocp::tcp::TcpPool::reset");
  m->cut(id);
}

void TcpPool::pass_reset(uint32_t id) {
  iocp_log(LOG_LEVEL_TRACE, id, "%s", "ustd::net::iocp::tcp::TcpPool::pass_reset");
  m->cut(id, true);
}

void TcpPool::pause_recv(uint32_t id, uint32_t reason) { m->set_pause(id, reason, true); }
void TcpPool::resume_recv(uint32_t id, uint32_t reason) { m->set_pause(id, reason, false); }

bool TcpPool::set_callbacks(uint32_t id, const tcp_callbacks& callbacks) {
  auto replacement = std::make_shared<const tcp_callbacks>(callbacks);
  return m->links.with(id, [&](tcp_linker& link) { link.callbacks = std::move(replacement); });
}

bool TcpPool::set_partner(uint32_t a, uint32_t b) {
  bool a_known = m->links.with(a, [b](tcp_linker& link) { link.partner = b; });
  bool b_known = m->links.with(b, [a](tcp_linker& link) { link.partner = a; });
  return a_known && b_known;
}

void TcpPool::set_water_marks(size_t high, size_t low) {
  m->high_water = high;
  m->low_water = low < high ? low : high / 2;
}

void TcpPool::set_close_linger(uint32_t drain_ms, uint32_t fin_wait_ms) {
  m->close_linger_ms = drain_ms ? drain_ms : 1;
  m->fin_wait_ms = fin_wait_ms ? fin_wait_ms : 1;
}

void TcpPool::set_cut_drain(uint32_t ms) { m->cut_drain_ms = ms ? ms : 1; }

size_t TcpPool::queued_bytes(uint32_t id) {
  size_t waiting = 0;
  m->queues.with(id, [&](send_queue& q) { waiting = q.waiting; });
  return waiting;
}

bool TcpPool::recv_paused(uint32_t id) {
  bool paused = false;
  m->links.with(id, [&](tcp_linker& link) { paused = link.recv_pause != 0; });
  return paused;
}

bool TcpPool::local_address(uint32_t id, std::string& ip, uint16_t& port) {
  if (detail::link_address(m->links, id, &tcp_linker::local, ip, port)) return true;
  iocp_log(LOG_LEVEL_ERROR, id, "%s, cannot find the linker",
           "ustd::net::iocp::tcp::TcpPool::local_address");
  return false;
}

bool TcpPool::remote_address(uint32_t id, std::string& ip, uint16_t& port) {
  if (detail::link_address(m->links, id, &tcp_linker::remote, ip, port)) return true;
  iocp_log(LOG_LEVEL_ERROR, id, "%s, cannot find the linker",
           "ustd::net::iocp::tcp::TcpPool::remote_address");
  return false;
}

bool TcpPool::set_attribute(uint32_t id, double minutes) {
  tcp_linker link;
  if (!m->find(id, link)) return false;
  int error = 0;
  bool open = link.socket->use([&](SOCKET socket) {
    int one = 1;
    setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof(one));
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(minutes * 60 * 1000);
    values.keepaliveinterval = 1000;
    DWORD bytes = 0;
    if (WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof(values), nullptr, 0, &bytes, nullptr,
                 nullptr) != 0)
      error = WSAGetLastError();
  });
  if (error != 0)
    iocp_log(LOG_LEVEL_WARNING, id, "%s, WSAIoctl failed:%d", "ustd::net::iocp::tcp::TcpPool::set_attribute",
             error);
  return open;
}

void TcpPool::set_send_limit(size_t bytes) { m->send_limit = bytes; }

void TcpPool::set_accept_backoff(int tries, uint32_t backoff_ms) {
  m->accept_tries = tries < 1 ? 1 : tries;
  m->accept_backoff_ms = backoff_ms;
}

size_t TcpPool::link_count() { return m->links.size(); }

int TcpPool::pending_accepts(uint32_t listener_id) {
  std::lock_guard<std::mutex> guard(m->accept_lock);
  auto it = m->pending_accepts.find(listener_id);
  return it == m->pending_accepts.end() ? 0 : it->second;
}

void TcpPool::set_send_observer(std::function<void(unsigned, uint32_t)> observer) {
  std::lock_guard<std::mutex> guard(m->observe_lock);
  m->send_observer = std::move(observer);
}

void TcpPool::set_recv_observer(std::function<void(unsigned)> observer) {
  std::lock_guard<std::mutex> guard(m->observe_lock);
  m->observing_recv = static_cast<bool>(observer);
  m->recv_observer = std::move(observer);
}

void TcpPool::hold_sends(bool hold) {
  m->hold = hold;
  if (hold) return;
  std::vector<SendOverlapped*> held;
  {
    std::lock_guard<std::mutex> guard(m->observe_lock);
    held.swap(m->held);
  }
  for (SendOverlapped* r : held) {
    tcp_linker link;
    DWORD error = 0;
    bool found = m->find(r->id, link);
    if (found) found = m->queues.contains(r->id);
    if (found) error = m->post_send(link, r);
    if (!found) {
      m->send_cache.release(r);
    } else if (error != 0) {
      m->on_send_error(link, error, r);
    }
  }
}

}  // namespace tcp

namespace detail {

void tcp_on_completion(uint32_t error, uint32_t bytes, void* record) {
  tcp::TcpPool* pool = tcp::TcpPool::current();
  RecordHead* r = head_of(record);
  if (!pool) {
    release_tcp_orphan(record);
    return;
  }
  tcp::TcpPool::Impl& m = *pool->m_impl();
  if (r->action == tcp::kClosed) {
    auto* note = static_cast<tcp::ClosedNote*>(r);
    std::unique_ptr<tcp::ClosedNote> owned(note);
    if (note->callbacks && note->callbacks->on_close) note->callbacks->on_close(note->id);
    return;
  }
  if (r->action == tcp::kAccept) m.count_accept(r->id, -1);
  tcp::tcp_linker link;
  if (!m.find(r->id, link)) {
    m.release_record(r);
    return;
  }
  m.dispatch(link, error, bytes, r);
}

void tcp_on_notification(uint32_t link, uint32_t events) {
  tcp::TcpPool* pool = tcp::TcpPool::current();
  // Only an error tells of a reset: a bare hang-up is both sides' ends, which remove the link.
  if (!pool || !(events & SOCK_NOTIFY_EVENT_ERR)) return;
  tcp::TcpPool::Impl& m = *pool->m_impl();
  tcp::tcp_linker found;
  if (!m.find(link, found)) return;
  iocp_log(LOG_LEVEL_WARNING, link, "%s, the peer reset the connection after its end of stream",
           "ustd::net::iocp::tcp::TcpPool::on_peer_end");
  m.close_link(found);
}

void release_tcp_orphan(void* record) {
  RecordHead* r = head_of(record);
  switch (r->action) {
    case tcp::kSend: delete static_cast<tcp::SendOverlapped*>(r); break;
    case tcp::kRecv: delete static_cast<tcp::RecvOverlapped*>(r); break;
    case tcp::kAccept: {
      auto* a = static_cast<tcp::AcceptOverlapped*>(r);
      if (a->accepted != INVALID_SOCKET) {
        tcp::hard_linger(a->accepted);
        closesocket(a->accepted);
      }
      delete a;
      break;
    }
    case tcp::kConnect: delete static_cast<tcp::ConnectOverlapped*>(r); break;
    case tcp::kHandSend: delete static_cast<tcp::HandSendOverlapped*>(r); break;
    case tcp::kHandRecv: delete static_cast<tcp::HandRecvOverlapped*>(r); break;
    case tcp::kClosed: {
      // The port stopped before delivering it: on_close still runs exactly once, here.
      std::unique_ptr<tcp::ClosedNote> note(static_cast<tcp::ClosedNote*>(r));
      if (note->callbacks && note->callbacks->on_close) note->callbacks->on_close(note->id);
      break;
    }
    default: break;
  }
}

}  // namespace detail

uint32_t tcp_create(const std::string& ip, uint16_t port, const tcp_callbacks& callbacks) {
  uint32_t address = 0;
  if (!resolve_ipv4(ip, address)) {
    iocp_log(LOG_LEVEL_ERROR, 0, "%s(%s:%u) failed, invalid parameter", "ustd::net::iocp::tcp_create",
             ip.c_str(), static_cast<unsigned>(port));
    return 0;
  }
  return tcp::TcpPool::instance().create(address, port, callbacks);
}

bool tcp_connect(uint32_t id, const std::string& ip, uint16_t port) {
  uint32_t address = 0;
  if (port == 0 || !resolve_ipv4(ip, address)) {
    iocp_log(LOG_LEVEL_ERROR, 0, "%s(%s:%u) failed, invalid parameter", "ustd::net::iocp::tcp_connect",
             ip.c_str(), static_cast<unsigned>(port));
    return false;
  }
  return tcp::TcpPool::instance().connect(id, address, port);
}

bool tcp_listen(uint32_t id) { return tcp::TcpPool::instance().listen(id); }
bool tcp_send(uint32_t id, const void* data, int len) { return tcp::TcpPool::instance().send(id, data, len); }
void tcp_close(uint32_t id) { tcp::TcpPool::instance().close(id); }

bool resolve_ipv4(const std::string& text, uint32_t& address) {
  if (text.empty()) return false;
  in_addr_t a = inet_addr(text.c_str());
  if (a != INADDR_NONE) {
    address = ntohl(a);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  address = 0;
  for (addrinfo* p = result; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      address = ntohl(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
      break;
    }
  }
  freeaddrinfo(result);
  return true;
}

}  // namespace iocp
}  // namespace net
}  // namespace ustd
