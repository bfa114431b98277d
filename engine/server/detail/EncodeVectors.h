#pragma once

#include <errno.h>
#include <sys/uio.h>

#include <memory>

#include "workflow/CommMessage.h"

namespace server_detail
{

// Vectors an outgoing message is first encoded into (on the caller's
// stack), and the most a larger array may have.
static constexpr int LOCAL_VECTORS = 64;
static constexpr int MAX_VECTORS = 64 * 1024;

// The output segments of out (CommMessageOut::encode): into local
// (LOCAL_VECTORS of them) when they fit, else into an array 16 times as
// large, and so on up to MAX_VECTORS, held by *large. *iov is set to the
// array used. Returns the count, or -1 with errno.
inline int encode_vectors(CommMessageOut *out, struct iovec *local,
                          std::unique_ptr<struct iovec[]> *large, struct iovec **iov)
{
    *iov = local;
    int cnt = out->encode(local, LOCAL_VECTORS);
    for (int max = LOCAL_VECTORS * 16; cnt < 0 && errno == EOVERFLOW && max <= MAX_VECTORS;
         max *= 16) {
        large->reset(new struct iovec[max]);
        *iov = large->get();
        cnt = out->encode(*iov, max);
    }
    return cnt;
}

} // namespace server_detail
