#pragma once

namespace morvel
{

// Empty base that marks plain values (Timestamp, HttpCookie): copies are
// independent and cheap enough to pass around freely.
class Copyable
{
protected:
    Copyable() = default;
    ~Copyable() = default;
};

}  // namespace morvel
