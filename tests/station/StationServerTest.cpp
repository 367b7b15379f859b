// The station page's server in this process, spoken to by an HTTP client: the token on every request,
// read-only, only its own address on loopback, the built-in page, /api/state and the event stream.
#include <gtest/gtest.h>

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/Json.hpp"
#include "station/StationServer.hpp"

namespace {

class StationServerTest : public ::testing::Test {
protected:
    void start(const std::string &token, const std::string &host = "127.0.0.1")
    {
        StationAddress address;
        std::string error;
        ASSERT_TRUE(parse_station_address(host + ":0", address, error)) << error;
        ASSERT_TRUE(m_server.start(address, token, error)) << error;
        m_client = std::make_unique<httplib::Client>(host, m_server.port());
    }

    StationBoard board(const std::string &location, const std::string &serial)
    {
        StationBoard shown;
        shown.location = location;
        shown.serial = serial;
        shown.started = StationBoard::Clock::now();
        return shown;
    }

    StationState m_state{"UF"};
    StationServer m_server{m_state};
    std::unique_ptr<httplib::Client> m_client;
};

}  // namespace

// Every path answers 401 without the token, and each of the three ways to give it opens it; the query
// form leaves a cookie that opens the rest of the page.
TEST_F(StationServerTest, TokenOnEveryRequest)
{
    start("s3cret-token");
    for (const char *path : {"/", "/station.js", "/station.css", "/api/state", "/events", "/nothing"}) {
        SCOPED_TRACE(path);
        for (const httplib::Headers &headers : {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer s3cret-tokeX"}},
                                                httplib::Headers{{"Cookie", "zentool_station=s3cret"}}}) {
            auto response = m_client->Get(path, headers);
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, 401);
            EXPECT_EQ(response->get_header_value("WWW-Authenticate"), "Bearer realm=\"zentool station\"");
            EXPECT_EQ(response->body.find("tile"), std::string::npos);
        }
    }
    auto bearer = m_client->Get("/api/state", {{"Authorization", "Bearer s3cret-token"}});
    ASSERT_TRUE(bearer);
    EXPECT_EQ(bearer->status, 200);
    auto query = m_client->Get("/?token=s3cret-token");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->status, 200);
    EXPECT_EQ(query->get_header_value("Set-Cookie"), "zentool_station=s3cret-token; Path=/; HttpOnly; SameSite=Strict");
    auto cookie = m_client->Get("/station.js", {{"Cookie", "other=1; zentool_station=s3cret-token"}});
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->status, 200);
    auto wrongQuery = m_client->Get("/?token=s3cret-tokeN");
    ASSERT_TRUE(wrongQuery);
    EXPECT_EQ(wrongQuery->status, 401);
}

// No request changes anything: every method but GET and HEAD is refused.
TEST_F(StationServerTest, ReadOnly)
{
    start("");
    httplib::Result results[] = {m_client->Post("/api/state", "{}", "application/json"),
                                 m_client->Put("/", "x", "text/plain"), m_client->Delete("/api/state"),
                                 m_client->Patch("/events", "x", "text/plain")};
    for (httplib::Result &response : results) {
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 405);
        EXPECT_EQ(response->get_header_value("Allow"), "GET, HEAD");
    }
    auto head = m_client->Head("/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
}

// On loopback a request naming another host (a page whose name was pointed here) is refused.
TEST_F(StationServerTest, LoopbackAnswersOnlyToItsOwnName)
{
    start("");
    std::string port = std::to_string(m_server.port());
    for (const std::string &host : std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port, "localhost"}) {
        auto response = m_client->Get("/api/state", {{"Host", host}});
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200) << host;
    }
    for (const std::string &host :
         std::vector<std::string>{"evil.example:" + port, "evil.example", "127.0.0.1.evil.example:" + port}) {
        auto response = m_client->Get("/api/state", {{"Host", host}});
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 421) << host;
    }
}

// The page and its two files come from the binary with the policy that lets nothing else load.
TEST_F(StationServerTest, ServesTheBuiltInPage)
{
    start("");
    struct Case {
        const char *path;
        const char *type;
        const char *holds;
    } cases[] = {
        {"/", "text/html; charset=utf-8", "<script src=\"station.js\" defer></script>"},
        {"/station.css", "text/css; charset=utf-8", ".tile[data-state=\"failed\"]"},
        {"/station.js", "text/javascript; charset=utf-8", "textContent"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        auto response = m_client->Get(c.path);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->get_header_value("Content-Type"), c.type);
        EXPECT_NE(response->body.find(c.holds), std::string::npos);
        EXPECT_EQ(response->get_header_value("Content-Security-Policy").rfind("default-src 'none'; script-src 'self';", 0), 0u);
        EXPECT_EQ(response->get_header_value("X-Content-Type-Options"), "nosniff");
        // Nothing from another place: every address in the page is its own.
        EXPECT_EQ(response->body.find("http"), std::string::npos);
        EXPECT_EQ(response->body.find("innerHTML"), std::string::npos);
    }
    for (const char *path : {"/../CMakeLists.txt", "/station.js/", "/index.html"}) {
        auto missing = m_client->Get(path);
        ASSERT_TRUE(missing);
        EXPECT_TRUE(missing->status == 404 || missing->status == 400) << path;
    }
}

// /api/state is the state as one object; the stream sends it, then each change, and ends with the run.
TEST_F(StationServerTest, StateAndEventStream)
{
    start("");
    m_state.board_started(board("12", "<b>\"S1\"</b>"));
    auto state = m_client->Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(json_text(json_field(state->body, "type")), "station");
    EXPECT_NE(state->body.find(R"("serial":"<b>\"S1\"</b>")"), std::string::npos) << state->body;

    std::string stream;
    std::mutex mutex;
    std::condition_variable arrived;
    std::thread reader([&] {
        m_client->Get("/events", [&](const char *data, size_t length) {
            std::lock_guard lock(mutex);
            stream.append(data, length);
            arrived.notify_all();
            return true;
        });
    });
    // The stream's first state is the one above; a change comes as a later one.
    {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return stream.find("event: state") != std::string::npos; });
    }
    StationBoard done = board("12", "S1");
    done.ended = done.ok = true;
    m_state.board_finished(done);
    m_state.end();
    m_server.stop();  // returns once the page took the last state
    reader.join();
    EXPECT_EQ(stream.rfind("retry: 2000\n\nevent: state\ndata: {\"type\":\"station\"", 0), 0u) << stream;
    size_t last = stream.rfind("event: state\ndata: ");
    ASSERT_NE(last, std::string::npos);
    std::string ended = stream.substr(last + 19, stream.find('\n', last + 19) - last - 19);
    EXPECT_EQ(json_field(ended, "ended"), "true") << stream;
    EXPECT_EQ(json_field(json_field(ended, "counters"), "ok"), "1") << stream;
}
