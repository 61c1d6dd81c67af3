// Winsock TCP/IP extensions: the keep-alive values of SIO_KEEPALIVE_VALS and SIO_UDP_CONNRESET.
#pragma once
#include <winsock2.h>

// tcp_keepalive: argument of WSAIoctl(SIO_KEEPALIVE_VALS). Linux takes whole seconds, so the two
// times are rounded up to seconds (at least 1).
struct tcp_keepalive {
  ULONG onoff;              // non-zero: keep-alive on (SO_KEEPALIVE)
  ULONG keepalivetime;      // ms of idle time before the first probe (TCP_KEEPIDLE)
  ULONG keepaliveinterval;  // ms between probes (TCP_KEEPINTVL)
};

#define SIO_KEEPALIVE_VALS _WSAIOW(IOC_VENDOR, 4)
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
