/* lwIP's build options for the relay's user-space network stack.
 *
 * The stack carries TCP between the relay and devices over the WireGuard overlay: paths of up to
 * a few hundred milliseconds with loss, on which terminal output, pastes and keystrokes must move
 * about as well as over the kernel's TCP. The TCP figures below were chosen by measuring over an
 * emulated link (delay and loss per direction) against Linux TCP on the same link; see
 * bench/RESULTS.md. Everything else is the smallest set the adapter needs. */
#ifndef VELMOR_LWIPOPTS_H
#define VELMOR_LWIPOPTS_H

/* ---- Threading: lwIP's tcpip thread runs the timers; every other thread calls the raw API
 * under the core lock (the adapter's CoreLock). Packets are injected with ip_input under that
 * lock from the tunnel's threads, which measured about 4x faster than tcpip_input's mailbox. */
#define NO_SYS 0
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_TCPIP_CORE_LOCKING_INPUT 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
/* Every lwIP call holds the core lock, and the only work outside it (allocating an input packet)
 * goes to the C library's thread-safe malloc: no second lock is needed. */
#define SYS_LIGHTWEIGHT_PROT 0
#define TCPIP_MBOX_SIZE 256
#define TCPIP_THREAD_STACKSIZE 0
#define TCPIP_THREAD_PRIO 0

#ifdef __cplusplus
extern "C" {
#endif
void sys_lock_tcpip_core(void);
void sys_unlock_tcpip_core(void);
void sys_check_core_locking(void);
void sys_mark_tcpip_thread(void);
void velmor_unlock_tcpip_core(void);
void velmor_mark_tcpip_thread(void);
#ifdef __cplusplus
}
#endif
/* The port's lock, with one addition on release (lwip_hooks.cpp): a timer armed by another thread
 * wakes the tcpip thread, which otherwise keeps sleeping until the timer it knew of. */
#define LOCK_TCPIP_CORE() sys_lock_tcpip_core()
#define UNLOCK_TCPIP_CORE() velmor_unlock_tcpip_core()
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
#define LWIP_MARK_TCPIP_THREAD() velmor_mark_tcpip_thread()

/* ---- Memory: the C library's allocator for the heap and the pools. Nothing is reserved up
 * front, so an idle connection costs its control block and a large window costs nothing until
 * data is in flight. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define LWIP_STATS 0

/* ---- Protocols: IPv4 and IPv6 on one point-to-point interface without a link layer. */
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_ND6_ALLOW_RA_UPDATES 0
#define LWIP_IPV6_NUM_ADDRESSES 3
/* Packets to the interface's own addresses are delivered inside the stack. */
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

/* ---- TCP ---- */
/* The largest MSS of a 1500-byte MTU; the interface's MTU lowers it (1240 at the overlay's 1280). */
#define TCP_MSS 1460
#define TCP_CALCULATE_EFF_SEND_MSS 1

/* Window scaling with a receive window of 10 MiB: a connection keeps 50 MB/s flowing over a
 * 200 ms round trip (at 64 KiB it was capped at one window per round trip: 1.25 MB/s at 50 ms).
 * The window is only a number advertised: memory is taken as data arrives, and the adapter's
 * receive buffer (a window plus 256 KiB) bounds what one connection can hold. Shift 8 is the
 * smallest that can express it (65535 << 8 = 16 MiB). */
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 8
#define TCP_WND (10 * 1024 * 1024)

/* A send buffer to match, so that input to a device (a paste, an upload) can fill the same path.
 * Segments are allocated as bytes are written; the queue length is counted in buffers (up to
 * two per segment). */
#define TCP_SND_BUF (10 * 1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
/* Read only by the netconn API (off); lwIP insists that it fits 16 bits. */
#define TCP_SNDLOWAT (0xFFFF - 4 * TCP_MSS - 1)

/* Selective acknowledgements: with them a sender over a lossy path repairs several holes per
 * round trip instead of one; Linux peers use them at once. */
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4

/* Out-of-order segments are kept (a lost segment then costs one retransmission, not a window),
 * bounded per connection by a window of payload and by a packet count, since each queued
 * segment holds its whole packet. */
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES TCP_WND
#define TCP_OOSEQ_MAX_PBUFS (TCP_WND / 1024)

/* Timestamps stay off: lwIP 2.1 does not estimate round-trip times from them (it times one
 * segment per round trip either way), and they would cost 12 bytes of every segment and room
 * for a SACK block. */
#define LWIP_TCP_TIMESTAMPS 0

/* TCP's timers tick every 20 ms (fast: delayed ACKs, refused data) and 40 ms (slow:
 * retransmission timeouts, which count in these ticks). At lwIP's default of 250/500 ms a
 * delayed ACK waited up to 250 ms and a lost keystroke at least 500 ms; now a delayed ACK waits
 * at most 20 ms and a retransmission timeout is the measured round trip plus its deviation
 * term (at least 160 ms, kept by the adapter: lwip_tcp.cpp), in 40 ms ticks. The timer runs only
 * while connections exist. */
#define TCP_TMR_INTERVAL 20

#define TCP_LISTEN_BACKLOG 1
#define LWIP_TCP_KEEPALIVE 0
#define LWIP_CALLBACK_API 1

/* ---- Hooks: RFC 6528 initial sequence numbers and random numbers from the system's source
 * (lwip_hooks.cpp); lwIP's own ISNs and first ephemeral port are guessable. */
#define LWIP_HOOK_FILENAME "lwip_hooks.h"
#define LWIP_HOOK_TCP_ISN velmor_lwip_tcp_isn
#define LWIP_RAND() velmor_lwip_rand()
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1

#endif
