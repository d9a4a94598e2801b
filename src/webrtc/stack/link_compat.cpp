// Link compatibility of libtg_owt.a with a shared object (the Python module).
//
// Debian builds the archive as position-independent *executable* code, which
// a shared object cannot take as it stands:
// 1. Two members use local-exec thread-locals (R_X86_64_TPOFF32):
//    yield_policy.cc.o and task_queue_base.cc.o. Every symbol of both is
//    defined below with an ordinary (PIC) thread_local, so the linker never
//    pulls those members.
// 2. The archive reaches a few data objects of other libraries PC-relative
//    (R_X86_64_PC32), which only an executable's copy relocation satisfies.
//    The module carries hidden copies, filled from the real ones by a
//    constructor through dlsym. (Asm labels: the libc/libstdc++ headers
//    declare these names with other types.)
// 3. The archive refers to the vtables of a few stream templates PC-relative;
//    instantiating them here makes the module own hidden copies.
// 4. The version script (src/python/module.map) keeps every other symbol
//    local, so nothing of the archive is preemptible.
// This file is linked only into the Python module, never into executables.
#include <dlfcn.h>

#include <cstring>
#include <sstream>

#include "api/task_queue/task_queue_base.h"
#include "rtc_base/synchronization/yield_policy.h"

#define NQW_HIDDEN __attribute__((visibility("hidden")))

// ---- 1. thread-locals ----
namespace rtc {
namespace {
thread_local YieldInterface* current_yield_policy = nullptr;
}
ScopedYieldPolicy::ScopedYieldPolicy(YieldInterface* policy) : previous_(current_yield_policy) {
    current_yield_policy = policy;
}
ScopedYieldPolicy::~ScopedYieldPolicy() { current_yield_policy = previous_; }
void ScopedYieldPolicy::YieldExecution() {
    if (YieldInterface* current = current_yield_policy) current->YieldExecution();
}
}  // namespace rtc

namespace webrtc {
namespace {
thread_local TaskQueueBase* current_task_queue = nullptr;
}
TaskQueueBase* TaskQueueBase::Current() { return current_task_queue; }
TaskQueueBase::CurrentTaskQueueSetter::CurrentTaskQueueSetter(TaskQueueBase* task_queue)
    : previous_(current_task_queue) {
    current_task_queue = task_queue;
}
TaskQueueBase::CurrentTaskQueueSetter::~CurrentTaskQueueSetter() { current_task_queue = previous_; }
}  // namespace webrtc

// ---- 2. data objects reached PC-relative ----
extern "C" {
NQW_HIDDEN void* nqw_stderr_copy __asm__("stderr") = nullptr;
NQW_HIDDEN void* nqw_stdout_copy __asm__("stdout") = nullptr;
NQW_HIDDEN extern const unsigned char nqw_in6addr_any_copy[16] __asm__("in6addr_any");
const unsigned char nqw_in6addr_any_copy[16] = {0};
NQW_HIDDEN extern const unsigned char nqw_in6addr_loopback_copy[16] __asm__("in6addr_loopback");
const unsigned char nqw_in6addr_loopback_copy[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
NQW_HIDDEN extern const char nqw_nothrow_copy[1] __asm__("_ZSt7nothrow");
const char nqw_nothrow_copy[1] = {0};  // std::nothrow: an empty tag
NQW_HIDDEN unsigned char nqw_absl_property_bits[256] __asm__("_ZN4absl7debian314ascii_internal13kPropertyBitsE");
}

namespace {
__attribute__((constructor(101))) void nqw_fill_data_copies() {
    if (auto** e = static_cast<void**>(dlsym(RTLD_DEFAULT, "stderr"))) nqw_stderr_copy = *e;
    if (auto** o = static_cast<void**>(dlsym(RTLD_DEFAULT, "stdout"))) nqw_stdout_copy = *o;
    if (const void* kp = dlsym(RTLD_DEFAULT, "_ZN4absl7debian314ascii_internal13kPropertyBitsE"))
        std::memcpy(nqw_absl_property_bits, kp, sizeof nqw_absl_property_bits);
}
}  // namespace

// ---- 3. stream templates ----
template class std::basic_ios<char>;
template class std::basic_streambuf<char>;
template class std::__cxx11::basic_stringbuf<char>;
template class std::__cxx11::basic_ostringstream<char>;
