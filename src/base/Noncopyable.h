#pragma once

namespace morvel
{

// Empty base of classes whose objects have identity (servers, tasks,
// requests, responses, routers, route tables): copying one would duplicate
// ownership of what it holds, so copy construction and assignment are gone.
class Noncopyable
{
public:
    Noncopyable(const Noncopyable&) = delete;
    Noncopyable& operator=(const Noncopyable&) = delete;

protected:
    Noncopyable() = default;
    ~Noncopyable() = default;
};

}  // namespace morvel
