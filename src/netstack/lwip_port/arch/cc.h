/* lwIP's compiler and platform definitions for Linux with glibc. */
#ifndef VELMOR_LWIP_ARCH_CC_H
#define VELMOR_LWIP_ARCH_CC_H

#include <sys/time.h>
#include <sys/types.h>

/* struct timeval, errno values and the byte order functions come from the C library. */
#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_INCLUDE <errno.h>
#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS

/* Pointers do not fit into an IPv6 fragment header on 64-bit systems: reassembly copies it. */
#if defined __LP64__
#define IPV6_FRAG_COPYHEADER 1
#endif

#endif
