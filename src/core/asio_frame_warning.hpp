#pragma once
// GCC 12 false positive, silenced only in the files where it arises.
//
// Asio allocates a coroutine frame in awaitable_frame_base::operator new
// (its recycling allocator, which ends in aligned_alloc) and frees it in the
// matching operator delete (which ends in free). Once the new is inlined into
// a coroutine and the delete is not, GCC sees aligned_alloc paired with a
// class operator delete and reports -Wmismatched-new-delete at the
// coroutine's closing brace, in our file. A pragma around the Asio includes
// does not reach that location, so a file where the warning arises brackets
// its definitions (after its includes, to its end):
//
//     NQW_ASIO_FRAME_WARNING_OFF
//     ...
//     NQW_ASIO_FRAME_WARNING_RESTORE
//
// The push/pop keeps the rest of a unity batch checked.
#if defined(__GNUC__) && !defined(__clang__)
#define NQW_ASIO_FRAME_WARNING_OFF \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define NQW_ASIO_FRAME_WARNING_RESTORE _Pragma("GCC diagnostic pop")
#else
#define NQW_ASIO_FRAME_WARNING_OFF
#define NQW_ASIO_FRAME_WARNING_RESTORE
#endif
