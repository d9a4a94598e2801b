// How long an ICE check waits for its answer. The archive's checks wait 60 s,
// and each one sent queues a task on the network thread for that long, kept
// there after the answer came (the thread cannot take a task back). A pair is
// checked every 200 ms, so an idle tube held about 600 such tasks, some 60 KiB,
// and its memory rose for its first minute. Waiting as long as the stack's
// write time-out (15 s) keeps every answer that can still find its pair
// writable, and a quarter of the tasks.
//
// The build links the archive's connection member with this function's symbol
// made weak (see CMakeLists.txt), so this definition wins.
#include "p2p/base/p2p_constants.h"

// cricket::Connection::ConnectionRequest::resend_delay(), a virtual member of
// a class the archive's headers do not show: the same symbol, `this` as the
// only argument.
int nqw_ice_check_answer_wait_ms(void* request) __asm__("_ZN7cricket10Connection17ConnectionRequest12resend_delayEv");

int nqw_ice_check_answer_wait_ms(void*) { return cricket::CONNECTION_WRITE_TIMEOUT; }
