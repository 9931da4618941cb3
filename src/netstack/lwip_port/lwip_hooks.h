/* Functions lwIP calls through its hooks and LWIP_RAND (lwipopts.h); defined in lwip_hooks.cpp. */
#ifndef VELMOR_LWIP_HOOKS_H
#define VELMOR_LWIP_HOOKS_H

#include "lwip/arch.h"
#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An initial sequence number as RFC 6528 describes: a 4-microsecond clock plus a keyed hash of
 * the connection's addresses and ports under a secret drawn from the system's random source. */
u32_t velmor_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip,
                          u16_t remote_port);

/* 32 bits from the system's random source. */
u32_t velmor_lwip_rand(void);

#ifdef __cplusplus
}
#endif

#endif
