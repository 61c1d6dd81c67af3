// Test hooks of the completion layer (see win32/iocp_test_hooks.h).
#include "win32/iocp_test_hooks.h"

#include <map>

#include "iocp_internal.h"

namespace win32::detail {
void SetForceAll(bool on);
void ArmFail(OpKind kind, DWORD error, bool through_port);
void DisarmFails();
void SetDeliverThroughPort(bool on);
}  // namespace win32::detail

namespace win32::iocp_test {
namespace {

struct HoldRegistry {
  std::mutex mu;
  std::map<SOCKET, std::shared_ptr<detail::Socket>> held;  // sockets whose completions are held
};
HoldRegistry& Holds() {
  static HoldRegistry* registry = new HoldRegistry;
  return *registry;
}

void Release(const std::shared_ptr<detail::Socket>& s) {
  std::vector<detail::Packet> undeliverable;
  {
    std::lock_guard<std::mutex> g(s->mu);
    std::vector<detail::Packet> packets;
    {
      std::lock_guard<std::mutex> h(s->hold_mu);
      s->hold.store(false, std::memory_order_release);
      packets.swap(s->held);
    }
    if (!packets.empty()) detail::Deliver(*s, packets.data(), packets.size(), &undeliverable);
  }
  if (!undeliverable.empty()) detail::DrainPackets(undeliverable.data(), undeliverable.size());
}

}  // namespace

void ForcePending(SOCKET s, bool on) {
  if (s == INVALID_SOCKET) {
    detail::SetForceAll(on);
    return;
  }
  if (auto sock = detail::FindSocket(s)) sock->force_pending.store(on, std::memory_order_relaxed);
}

void HoldCompletions(SOCKET s) {
  auto sock = detail::FindSocket(s);
  if (!sock) return;
  {
    std::lock_guard<std::mutex> h(sock->hold_mu);
    sock->hold.store(true, std::memory_order_release);
  }
  std::lock_guard<std::mutex> g(Holds().mu);
  Holds().held[s] = sock;
}

void ReleaseCompletions(SOCKET s) {
  std::shared_ptr<detail::Socket> sock;
  {
    std::lock_guard<std::mutex> g(Holds().mu);
    auto it = Holds().held.find(s);
    if (it == Holds().held.end()) return;
    sock = std::move(it->second);
    Holds().held.erase(it);
  }
  Release(sock);
}

void FailNext(OpKind kind, DWORD error, bool through_port) {
  detail::OpKind k = detail::OpKind::Recv;
  switch (kind) {
    case OpKind::Recv: k = detail::OpKind::Recv; break;
    case OpKind::RecvFrom: k = detail::OpKind::RecvFrom; break;
    case OpKind::Send: k = detail::OpKind::Send; break;
    case OpKind::SendTo: k = detail::OpKind::SendTo; break;
    case OpKind::Accept: k = detail::OpKind::Accept; break;
    case OpKind::Connect: k = detail::OpKind::Connect; break;
    case OpKind::kCount: return;
  }
  detail::ArmFail(k, error, through_port);
}

void DeliverThroughPort(bool on) { detail::SetDeliverThroughPort(on); }

void Reset() {
  detail::SetForceAll(false);
  detail::DisarmFails();
  std::map<SOCKET, std::shared_ptr<detail::Socket>> held;
  {
    std::lock_guard<std::mutex> g(Holds().mu);
    held.swap(Holds().held);
  }
  for (auto& [s, sock] : held) {
    sock->force_pending.store(false, std::memory_order_relaxed);
    Release(sock);
  }
}

int64_t PendingOperations() { return detail::GetCounters().pending.load(); }
int64_t LiveRecords() { return detail::GetCounters().live_records.load(); }
int64_t DroppedRecords() { return detail::GetCounters().dropped.load(); }
int64_t LiveSockets() { return detail::GetCounters().live_sockets.load(); }
int64_t EmptyReads() { return detail::GetCounters().empty_reads.load(); }

int BlockedWaiters(HANDLE port) {
  auto p = LookupHandleAs<detail::CompletionPort>(port);
  return p ? p->BlockedWaiters() : -1;
}

}  // namespace win32::iocp_test
