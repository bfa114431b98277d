#pragma once

#include <vector>

namespace morvel
{

class HttpReq;
class HttpResp;

// An application object that sees every routed request twice: before its
// handler runs (on the thread processing the request) and after its reply
// has been sent (on the engine thread that finishes the request). One
// object serves all requests, concurrently: state of its own needs its own
// synchronisation. The framework ignores both results.
//
// An exception escaping before fails the request: the handler is skipped
// and the reply is a 500 (HttpServerTask::application_failed); the other
// aspects' before and every aspect's after still run, so that each aspect
// sees both calls. One escaping after is reported on standard error; the
// other aspects' after still run.
class Aspect
{
public:
    virtual ~Aspect() = default;

    virtual bool before(const HttpReq* req, HttpResp* resp);
    virtual bool after(const HttpReq* req, HttpResp* resp);
};

// The process-wide list of aspects, applied to every route of every server.
// Fill it before any server starts (it is not locked) with aspects made by
// new: the list owns them and deletes them at process exit.
class GlobalAspect
{
public:
    // Inline: every routed request asks for it twice.
    static GlobalAspect* get_instance()
    {
        static GlobalAspect instance;
        return &instance;
    }

    GlobalAspect(const GlobalAspect&) = delete;
    GlobalAspect& operator=(const GlobalAspect&) = delete;
    ~GlobalAspect();

    std::vector<Aspect*> aspect_list;

private:
    GlobalAspect() = default;
};

}  // namespace morvel
