// The program's signal handlers: installed through a stand-in of the hook's, which notes on the
// thread, before it calls the program's handler, whether that handler lets the kernel restart the
// call it interrupted (SA_RESTART). A hooked call that waits for the filter in the program's stead
// (a connect's decision, a datagram's) ends with EINTR once a handler without SA_RESTART has run
// on its thread, as the kernel's call would; after one with SA_RESTART it goes on waiting.
//
// Every call that installs a handler is answered here, as the C library answers it: sigaction
// (and __sigaction), signal (bsd_signal, ssignal), sysv_signal (__sysv_signal), sigset and
// siginterrupt, which the C library makes on its own sigaction, out of a preload's reach. What a
// program reads back (the old action) is its own handler and flags, never the stand-in. Handlers
// installed otherwise (the raw system call, a static binary) are not seen: a hooked wait goes on
// after them, as it did.
#include <errno.h>
#include <signal.h>
#include <string.h>

#include "hook_internal.h"

namespace nfhook {
namespace {

// What the program installed for a signal whose kernel action is the stand-in: its handler and
// flags (SA_SIGINFO as it asked). Written under g_signals, read by the stand-in without a lock:
// a signal that comes while a handler is replaced runs the old one or the new one.
struct program_handler {
  std::atomic<void*> fn{nullptr};
  std::atomic<int> flags{0};
};
constinit program_handler g_handlers[NSIG];
// Signals whose handler the program wants calls to be interrupted by (siginterrupt), for signal():
// as the C library keeps them. Under g_signals.
sigset_t g_interrupting;
pthread_mutex_t g_signals = PTHREAD_MUTEX_INITIALIZER;

held_across_fork<&g_signals> g_fork_guard;

constinit thread_local uint32_t t_without_restart __attribute__((tls_model("initial-exec"))) = 0;

void stand_in(int sig, siginfo_t* info, void* context) {
  if (sig <= 0 || sig >= NSIG) return;
  program_handler& h = g_handlers[sig];
  void* fn = h.fn.load(std::memory_order_acquire);
  int flags = h.flags.load(std::memory_order_relaxed);
  if (!(flags & SA_RESTART)) ++t_without_restart;
  if (!fn) return;
  if (flags & SA_SIGINFO)
    reinterpret_cast<void (*)(int, siginfo_t*, void*)>(fn)(sig, info, context);
  else
    reinterpret_cast<void (*)(int)>(fn)(sig);
}

bool is_function(const struct sigaction& a) {
  return (a.sa_flags & SA_SIGINFO) || (a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN);
}

void* function_of(const struct sigaction& a) {
  return (a.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(a.sa_sigaction) : reinterpret_cast<void*>(a.sa_handler);
}

// sigaction as the program sees it.
int program_sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  REAL(sigaction);
  if (sig <= 0 || sig >= NSIG || sig == SIGKILL || sig == SIGSTOP) return real_sigaction(sig, act, old);
  quiet_stretch quiet;
  lock_mutex(&g_signals);
  program_handler& h = g_handlers[sig];
  void* was_fn = h.fn.load(std::memory_order_relaxed);
  int was_flags = h.flags.load(std::memory_order_relaxed);
  struct sigaction kernel;
  const struct sigaction* give = act;
  if (act && is_function(*act)) {
    h.flags.store(act->sa_flags, std::memory_order_relaxed);
    h.fn.store(function_of(*act), std::memory_order_release);
    kernel = *act;
    kernel.sa_sigaction = stand_in;
    kernel.sa_flags = act->sa_flags | SA_SIGINFO;
    give = &kernel;
  }
  struct sigaction before;
  int rc = real_sigaction(sig, give, &before);
  int err = errno;
  if (rc != 0 && give == &kernel) {
    h.flags.store(was_flags, std::memory_order_relaxed);
    h.fn.store(was_fn, std::memory_order_release);
  }
  unlock_mutex(&g_signals);
  if (rc == 0 && old) {
    *old = before;
    if ((before.sa_flags & SA_SIGINFO) && before.sa_sigaction == stand_in) {
      old->sa_flags = was_flags;
      if (was_flags & SA_SIGINFO)
        old->sa_sigaction = reinterpret_cast<void (*)(int, siginfo_t*, void*)>(was_fn);
      else
        old->sa_handler = reinterpret_cast<void (*)(int)>(was_fn);
    }
  }
  errno = err;
  return rc;
}

sighandler_t install(int sig, sighandler_t handler, int flags, bool mask_self) {
  struct sigaction act {};
  act.sa_handler = handler;
  act.sa_flags = flags;
  sigemptyset(&act.sa_mask);
  if (mask_self && sig > 0 && sig < NSIG) sigaddset(&act.sa_mask, sig);
  struct sigaction old;
  if (program_sigaction(sig, &act, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

bool interrupting(int sig) {
  held<&g_signals> lock;
  return sigismember(&g_interrupting, sig) == 1;
}

}  // namespace

uint32_t handlers_without_restart() { return t_without_restart; }

}  // namespace nfhook

using namespace nfhook;

extern "C" {

int nfhook_sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  return program_sigaction(sig, act, old);
}

int nfhook___sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  return program_sigaction(sig, act, old);
}

// BSD semantics, as the C library's signal(): restarting unless siginterrupt said otherwise, the
// signal blocked while its handler runs.
sighandler_t nfhook_signal(int sig, sighandler_t handler) {
  if (sig <= 0 || sig >= NSIG) {
    errno = EINVAL;
    return SIG_ERR;
  }
  return install(sig, handler, interrupting(sig) ? 0 : SA_RESTART, true);
}

sighandler_t nfhook_bsd_signal(int sig, sighandler_t handler) { return nfhook_signal(sig, handler); }

sighandler_t nfhook_ssignal(int sig, sighandler_t handler) { return nfhook_signal(sig, handler); }

// System V semantics: reset to the default when it comes, not blocked while its handler runs,
// interrupting.
sighandler_t nfhook_sysv_signal(int sig, sighandler_t handler) {
  if (sig <= 0 || sig >= NSIG) {
    errno = EINVAL;
    return SIG_ERR;
  }
  return install(sig, handler, SA_RESETHAND | SA_NODEFER, false);
}

sighandler_t nfhook___sysv_signal(int sig, sighandler_t handler) { return nfhook_sysv_signal(sig, handler); }

int nfhook_siginterrupt(int sig, int flag) {
  if (sig <= 0 || sig >= NSIG) {
    errno = EINVAL;
    return -1;
  }
  struct sigaction act;
  if (program_sigaction(sig, nullptr, &act) != 0) return -1;
  {
    held<&g_signals> lock;
    if (flag)
      sigaddset(&g_interrupting, sig);
    else
      sigdelset(&g_interrupting, sig);
  }
  if (flag)
    act.sa_flags &= ~SA_RESTART;
  else
    act.sa_flags |= SA_RESTART;
  return program_sigaction(sig, &act, nullptr);
}

// System V's: SIG_HOLD blocks the signal; anything else installs it (no flags) and unblocks it.
// The previous disposition, SIG_HOLD when it was blocked.
sighandler_t nfhook_sigset(int sig, sighandler_t disp) {
  if (sig <= 0 || sig >= NSIG) {
    errno = EINVAL;
    return SIG_ERR;
  }
  sigset_t one, was;
  sigemptyset(&one);
  sigaddset(&one, sig);
  if (disp == SIG_HOLD) {
    if (sigprocmask(SIG_BLOCK, &one, &was) != 0) return SIG_ERR;
    if (sigismember(&was, sig)) return SIG_HOLD;
    struct sigaction old;
    if (program_sigaction(sig, nullptr, &old) != 0) return SIG_ERR;
    return old.sa_handler;
  }
  sighandler_t old = install(sig, disp, 0, false);
  if (old == SIG_ERR) return SIG_ERR;
  if (sigprocmask(SIG_UNBLOCK, &one, &was) != 0) return SIG_ERR;
  return sigismember(&was, sig) ? SIG_HOLD : old;
}

}  // extern "C"
