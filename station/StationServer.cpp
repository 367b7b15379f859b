/*
 * Serves the station page over HTTP with cpp-httplib, on a thread pool and listening thread of its
 * own. Every request first passes a pre-routing check of its Host header, token and method. It is
 * then routed to the JSON state, the event stream or the built-in assets. Event streams read
 * StationState by waiting on its version counter and pace themselves with the Impl's own mutex and
 * condition variable. start() binds before the listening thread runs. stop() sets finishing so
 * open streams can send the ended state, waits up to two seconds for them to close, then sets
 * stopping and stops the server.
 */
#include "station/StationServer.hpp"

#include <signal.h>

#include <httplib.h>

#include <atomic>
#include <thread>

#include "log/QXLog.hpp"
#include "station/StationAssets.hpp"

namespace {

// The cookie a page opened with ?token= keeps, so its assets and its event stream carry the token too.
constexpr const char *kCookie = "zentool_station";
// Each open page holds one server thread for its event stream; the rest serve everything else.
constexpr size_t kThreads = 8;
// With 8 pool threads, a cap of 6 streams leaves at least two threads for page, asset and state
// requests.
constexpr int kMostStreams = 6;
// A page gets at most this many updates a second, however fast the boards report.
constexpr auto kStreamPace = std::chrono::milliseconds(250);
// A comment line on a quiet stream, so proxies and the browser see it alive.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// How long stop() lets open pages take the state as the run ended.
constexpr auto kLastStateWait = std::chrono::seconds(2);

// Compares in a time that does not tell how much of the token matched.
bool same_secret(const std::string &given, const std::string &token)
{
    // A length mismatch sets differ at once, but the loop still walks every byte of the given
    // text, wrapping the token index with modulo. authorised returns before any call when the
    // token is empty, so the modulo never divides by zero there.
    unsigned char differ = given.size() == token.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i)
        differ |= static_cast<unsigned char>(given[i] ^ token[i % token.size()]);
    return differ == 0;
}

std::string cookie_value(const std::string &cookies, const std::string &name)
{
    // Splits at ';', skips leading spaces and matches "name=" at the start of a pair: "a=1;
    // zentool_station=abc" gives "abc". A missing cookie gives "", which same_secret rejects for a
    // non-empty token.
    for (size_t at = 0; at < cookies.size();) {
        size_t end = cookies.find(';', at);
        if (end == std::string::npos)
            end = cookies.size();
        size_t start = cookies.find_first_not_of(' ', at);
        if (start < end && cookies.compare(start, name.size() + 1, name + "=") == 0)
            return cookies.substr(start + name.size() + 1, end - start - name.size() - 1);
        at = end + 1;
    }
    return "";
}

void set_common_headers(httplib::Response &response)
{
    // Nothing from elsewhere may load, and no script but the page's own file runs.
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                        "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("Cache-Control", "no-store");
}

}  // namespace

struct StationServer::Impl {
    explicit Impl(const StationState &state) : state(state) {}

    bool host_allowed(const httplib::Request &request) const
    {
        // For a loopback bind, the Host header must be one of the local names or the bound host,
        // alone or with the bound port. Bound to port 8080, "localhost:8080" passes and
        // "localhost:9000" gets a 421.
        if (!loopback)
            return true;  // the token guards it
        std::string host = request.get_header_value("Host");
        std::string port = ":" + std::to_string(boundPort);
        for (std::string name : {std::string("localhost"), std::string("127.0.0.1"), std::string("[::1]"), bracketed})
            if (host == name || host == name + port)
                return true;
        return false;
    }

    bool authorised(const httplib::Request &request, bool *fromQuery) const
    {
        *fromQuery = false;
        // With no token every request passes. Otherwise the Bearer header is tried first, then the
        // query parameter, then the cookie.
        if (token.empty())
            return true;
        std::string header = request.get_header_value("Authorization");
        if (header.rfind("Bearer ", 0) == 0 && same_secret(header.substr(7), token))
            return true;
        if (request.has_param("token") && same_secret(request.get_param_value("token"), token)) {
            *fromQuery = true;
            return true;
        }
        return same_secret(cookie_value(request.get_header_value("Cookie"), kCookie), token);
    }

    httplib::Server::HandlerResponse before_routing(const httplib::Request &request, httplib::Response &response)
    {
        set_common_headers(response);
        if (!host_allowed(request)) {
            // A page of another site that had its name point here (DNS rebinding) reads nothing.
            response.status = 421;
            response.set_content("421 Misdirected Request: this station page answers only to its own address\n",
                                 "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        bool fromQuery = false;
        if (!authorised(request, &fromQuery)) {
            response.status = 401;
            response.set_header("WWW-Authenticate", "Bearer realm=\"zentool station\"");
            response.set_content("401 Unauthorized: this station page needs its access token (?token=...)\n",
                                 "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A token that came in the query string is stored as a cookie. The page's later requests
        // for its assets and events then pass by cookie without repeating ?token=.
        if (fromQuery)
            response.set_header("Set-Cookie", std::string(kCookie) + "=" + token +
                                                  "; Path=/; HttpOnly; SameSite=Strict");
        // The method is checked after authorisation, so an unauthorised POST gets 401 rather than
        // 405.
        if (request.method != "GET" && request.method != "HEAD") {
            response.status = 405;
            response.set_header("Allow", "GET, HEAD");
            response.set_content("405 Method Not Allowed: the station page is read-only\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Unhandled lets httplib go on to the routes registered in start().
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void serve_asset(const httplib::Request &request, httplib::Response &response)
    {
        const StationAsset *asset = find_station_asset(request.path.c_str());
        if (!asset) {
            response.status = 404;
            response.set_content("404 Not Found\n", "text/plain; charset=utf-8");
            return;
        }
        response.set_content(asset->body, asset->size, asset->contentType);
    }

    void serve_events(httplib::Response &response)
    {
        // The count is raised before the test, so two pages arriving together cannot both pass at
        // the limit; the one over it takes its increment back. The release callback below lowers
        // the count when a stream closes and wakes stop(), which waits for it to reach zero.
        if (++streams > kMostStreams) {
            --streams;
            response.status = 503;
            response.set_header("Retry-After", "5");
            response.set_content("503 Service Unavailable: too many pages open\n", "text/plain; charset=utf-8");
            return;
        }
        response.set_chunked_content_provider(
            "text/event-stream",
            [this, seen = uint64_t(0)](size_t, httplib::DataSink &sink) mutable { return stream(seen, sink); },
            [this](bool) {
                --streams;
                std::lock_guard lock(mutex);
                wake.notify_all();
            });
    }

    // One turn of a page's event stream: the state when it moved, a comment when it stayed still.
    bool stream(uint64_t &seen, httplib::DataSink &sink)
    {
        // Returning false ends this page's stream.
        if (stopping)
            return false;
        std::string message;
        // The first turn sends a retry hint of 2000 ms together with the full state. Later turns
        // wait up to kKeepAlive for a new version; if none comes and the run has not ended, only a
        // comment line goes out.
        if (seen == 0) {
            message = "retry: 2000\n\n";
        } else if (state.wait_for_change(seen, kKeepAlive) == seen && !state.ended()) {
            message = ": alive\n\n";
            return sink.write(message.data(), message.size());
        }
        // ended is read before the state is formatted, so once it is true the message written is a
        // state taken after the end, and the stream is then closed with done().
        bool ended = state.ended();
        message += "event: state\ndata: " + state.json(&seen) + "\n\n";
        if (!sink.write(message.data(), message.size()))
            return false;
        if (ended) {
            sink.done();
            return true;
        }
        // Waiting kStreamPace after each send caps a page at four updates a second. finishing or
        // stopping cuts the wait short, so the last state goes out promptly when stop() runs.
        std::unique_lock lock(mutex);
        wake.wait_for(lock, kStreamPace, [&] { return stopping.load() || finishing; });
        return true;
    }

    const StationState &state;
    httplib::Server server;
    std::thread thread;
    std::string token;
    bool loopback = true;
    // An IPv6 host in brackets, as it appears in a Host header: "::1" is stored as "[::1]".
    std::string bracketed;  // the bound host as a Host header names it
    int boundPort = 0;
    std::atomic<int> streams{0};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool finishing = false;
};

StationServer::StationServer(const StationState &state) : m_impl(std::make_unique<Impl>(state)) {}

StationServer::~StationServer() { stop(); }

bool StationServer::start(const StationAddress &address, const std::string &token, std::string &error)
{
    Impl &impl = *m_impl;
    impl.token = token;
    impl.loopback = address.loopback;
    impl.bracketed = address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    // Each request runs on a pool of kThreads threads. An open event stream holds one of them for
    // as long as it lasts.
    impl.server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    // Short timeouts and a 4096-byte body limit suit a read-only page; any non-GET request is
    // refused before routing anyway.
    impl.server.set_keep_alive_timeout(1);
    impl.server.set_read_timeout(5);
    impl.server.set_write_timeout(5);
    impl.server.set_payload_max_length(4096);
    impl.server.set_pre_routing_handler(
        [&impl](const httplib::Request &request, httplib::Response &response) { return impl.before_routing(request, response); });
    impl.server.Get("/api/state", [&impl](const httplib::Request &, httplib::Response &response) {
        response.set_content(impl.state.json() + "\n", "application/json");
    });
    impl.server.Get("/events", [&impl](const httplib::Request &, httplib::Response &response) { impl.serve_events(response); });
    // The ".*" catch-all is registered after /api/state and /events, so those two routes are
    // matched first.
    impl.server.Get(".*", [&impl](const httplib::Request &request, httplib::Response &response) {
        impl.serve_asset(request, response);
    });
    // Port 0 asks the system for a free port. A negative result means failure and is mapped to 0,
    // so boundPort 0 means no bind in both branches.
    if (address.port == 0) {
        impl.boundPort = impl.server.bind_to_any_port(address.host);
        if (impl.boundPort < 0)
            impl.boundPort = 0;
    } else if (impl.server.bind_to_port(address.host, address.port)) {
        impl.boundPort = address.port;
    }
    if (impl.boundPort == 0) {
        // errno still holds the reason the bind failed.
        error = "cannot listen on " + station_url(address.host, address.port) + " (" + strerror(errno) + ")";
        return false;
    }
    // The thread uses impl by reference; the destructor calls stop(), which joins the thread
    // before m_impl is freed.
    impl.thread = std::thread([&impl] {
        // The parent's loop takes SIGINT and SIGTERM from its relay; these threads never do.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        impl.server.listen_after_bind();
    });
    QX_LOG("Station page on %s", station_url(address.host, impl.boundPort).c_str());
    return true;
}

int StationServer::port() const { return m_impl->boundPort; }

void StationServer::stop()
{
    Impl &impl = *m_impl;
    // After a join the thread is no longer joinable, so a second stop(), or the destructor after
    // stop(), returns here.
    if (!impl.thread.joinable())
        return;
    {
        // finishing is set under the mutex that streams wait on, so no stream can miss it. The
        // wait ends when the last stream's release callback brings the count to zero, or after
        // kLastStateWait.
        std::unique_lock lock(impl.mutex);
        impl.finishing = true;
        impl.wake.notify_all();
        impl.wake.wait_for(lock, kLastStateWait, [&] { return impl.streams.load() == 0; });
    }
    // Any stream still open sees stopping on its next turn and ends; the server then stops and its
    // listening thread is joined.
    impl.stopping = true;
    impl.wake.notify_all();
    impl.server.stop();
    impl.thread.join();
}
