// Winsock TCP/IP extensions: the keep-alive values of SIO_KEEPALIVE_VALS, SIO_UDP_CONNRESET and
// a connection's figures (SIO_TCP_INFO).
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

// SIO_TCP_INFO: WSAIoctl with the DWORD version 0 in, TCP_INFO_v0 out; a connected TCP socket.
typedef enum TCPSTATE {
  TCPSTATE_CLOSED,
  TCPSTATE_LISTEN,
  TCPSTATE_SYN_SENT,
  TCPSTATE_SYN_RCVD,
  TCPSTATE_ESTABLISHED,
  TCPSTATE_FIN_WAIT_1,
  TCPSTATE_FIN_WAIT_2,
  TCPSTATE_CLOSE_WAIT,
  TCPSTATE_CLOSING,
  TCPSTATE_LAST_ACK,
  TCPSTATE_TIME_WAIT,
  TCPSTATE_MAX
} TCPSTATE;

// Filled from Linux's TCP_INFO and SIOCOUTQ: State, Mss, RttUs, Cwnd (bytes), BytesInFlight and
// BytesOut; the other fields read 0. BytesInFlight counts every byte handed to the system that
// the peer has not acknowledged, those Linux still holds unsent included; BytesOut every byte
// handed to the system, so that BytesOut - BytesInFlight is what the peer has acknowledged
// (Linux counts the SYN and the FIN there too).
typedef struct _TCP_INFO_v0 {
  TCPSTATE State;
  ULONG Mss;
  ULONGLONG ConnectionTimeMs;
  UCHAR TimestampsEnabled;
  ULONG RttUs;
  ULONG MinRttUs;
  ULONG BytesInFlight;
  ULONG Cwnd;
  ULONG SndWnd;
  ULONG RcvWnd;
  ULONG RcvBuf;
  ULONGLONG BytesOut;
  ULONGLONG BytesIn;
  ULONG BytesReordered;
  ULONG BytesRetrans;
  ULONG FastRetrans;
  ULONG DupAcksIn;
  ULONG TimeoutEpisodes;
  UCHAR SynRetrans;
} TCP_INFO_v0, *PTCP_INFO_v0;

#define SIO_TCP_INFO _WSAIORW(IOC_VENDOR, 39)
