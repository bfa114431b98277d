#include "core/detail/BodySpool.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TempDir.h"
#include "base/Compress.h"

using morvel::detail::BodySpool;
using morvel::detail::SpillBudget;
using morvel_test::TempDir;

namespace
{

std::string read_all(const BodySpool& spool)
{
    std::string out;
    EXPECT_EQ(spool.read([&out](const char* p, size_t n) {
        out.append(p, n);
        return 0;
    }),
              0);
    return out;
}

std::string bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

}  // namespace

// A body spills the moment it passes the threshold, and reads back the same
// either way, whatever the pieces.
TEST(BodySpool, SpillsPastTheThresholdAndReadsBackTheSame)
{
    TempDir dir;
    struct Case
    {
        size_t size;
        size_t piece;
        bool spilled;
    };
    const Case cases[] = {
        // size  piece  spilled
        {100, 100, false}, {100, 7, false}, {101, 101, true}, {101, 7, true}, {300000, 65536, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.size) + " in pieces of " + std::to_string(c.piece));
        SpillBudget budget;
        std::string body = bytes(c.size);
        {
            BodySpool spool(100, dir.path(), &budget, c.size);
            for (size_t at = 0; at < body.size(); at += c.piece)
                ASSERT_EQ(spool.body_piece(body.data() + at, std::min(c.piece, c.size - at)),
                          BodySpool::BODY_CONTINUE);
            ASSERT_EQ(spool.body_end(), 0);
            EXPECT_EQ(spool.spilled(), c.spilled);
            EXPECT_EQ(spool.size(), c.size);
            EXPECT_EQ(read_all(spool), body);
            EXPECT_EQ(budget.used(), c.spilled ? c.size : 0u);
        }
        EXPECT_EQ(budget.used(), 0u);
    }
}

// The budget is shared: a body that would pass it fails with ENOSPC, and
// one freed gives its bytes back.
TEST(BodySpool, BudgetFullIsEnospc)
{
    TempDir dir;
    SpillBudget budget(1000);
    std::string body = bytes(600);
    auto first = std::make_unique<BodySpool>(10, dir.path(), &budget, 0);
    ASSERT_EQ(first->body_piece(body.data(), body.size()), BodySpool::BODY_CONTINUE);
    BodySpool second(10, dir.path(), &budget, 0);
    errno = 0;
    EXPECT_EQ(second.body_piece(body.data(), 401), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(budget.used(), 600u);
    first.reset();
    BodySpool third(10, dir.path(), &budget, 0);
    EXPECT_EQ(third.body_piece(body.data(), body.size()), BodySpool::BODY_CONTINUE);
    EXPECT_EQ(third.body_piece(body.data(), 400), BodySpool::BODY_CONTINUE);
    EXPECT_EQ(budget.used(), 1000u);
}

// A directory that cannot take a file is a 503 too (ENOSPC), not a crash.
TEST(BodySpool, UnwritableDirectoryIsEnospc)
{
    SpillBudget budget;
    BodySpool spool(10, "/nonexistent/morvel", &budget, 0);
    std::string body = bytes(20);
    errno = 0;
    EXPECT_EQ(spool.body_piece(body.data(), body.size()), -1);
    EXPECT_EQ(errno, ENOSPC);
}

// The decoded size of a coded body is counted as it arrives: a bomb stops
// at the cap with EMSGSIZE, garbage with EBADMSG.
TEST(BodySpool, DecodedSizeIsCappedAsTheBodyArrives)
{
    TempDir dir;
    // gzip of 4096 zero bytes.
    std::string zeros(4096, '\0');
    std::string packed;
    ASSERT_EQ(morvel::Compressor::gzip(&zeros, &packed), 0);
    struct Case
    {
        const char* name;
        std::string body;
        size_t cap;
        int error;
    };
    const Case cases[] = {
        // name       body       cap   error
        {"at cap", packed, 4096, 0},
        {"past cap", packed, 4095, EMSGSIZE},
        {"garbage", "not gzip at all", 4096, EBADMSG},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SpillBudget budget;
        BodySpool spool(1 << 20, dir.path(), &budget, 0);
        spool.count_decoded("gzip", c.cap);
        errno = 0;
        int ret = spool.body_piece(c.body.data(), c.body.size());
        if (ret == 0)
            ret = spool.body_end();
        EXPECT_EQ(ret, c.error ? -1 : 0);
        EXPECT_EQ(c.error ? errno : 0, c.error);
        if (!c.error)
        {
            EXPECT_EQ(spool.memory(), c.body);
        }
    }
}
