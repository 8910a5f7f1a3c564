#pragma once

// The system's socket headers, for the files of net/ that call the system (socket_calls.cpp and
// the platform's file): Winsock 2 on Windows, BSD sockets elsewhere. Include it before any other
// header: some standard headers of MinGW pull in windows.h, which would otherwise bring the old
// winsock.h. The other files of the layer never see these headers (nor windows.h's macros).

#ifdef _WIN32
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// Keep-alive options of Windows 10 1709 and later (ws2ipdef.h of newer SDKs); older systems
// refuse them and are given SIO_KEEPALIVE_VALS instead.
#ifndef TCP_KEEPALIVE
#define TCP_KEEPALIVE 3
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif
