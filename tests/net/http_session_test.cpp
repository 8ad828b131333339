/*
 * Tests HTTP requests made through HttpSession and the header helpers, run against a local
 * TestServer whose routes write replies by hand. Each fixture test shares one HttpClient; a
 * session is built on it, `send` takes an HttpRequest and returns once the answer's head is in,
 * and the body is then pulled with `next_piece` or passed to a sink by `read_body`. `status`,
 * `header` and `exact_length` describe the answer of the latest `send`, so they are read after it.
 * The server records every request it gets, so the tests can check which headers arrived and how
 * many connections were opened.
 */
#include "net/http_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/bytes.h"
#include "support/http_server.h"

namespace zuvant {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::Request;
using test::TestServer;

// Builds a client with the user agent "zuvant-test" and the given connect timeout. It throws
// instead of returning an error, so a failed create also fails the fixture's member initializer
// and the test with it.
std::shared_ptr<HttpClient> test_client(std::chrono::milliseconds connect_timeout = 2000ms) {
  auto client = HttpClient::create({"zuvant-test", connect_timeout, 32});
  if (!client) throw std::runtime_error(client.error());
  return *client;
}

// The whole body, or the error that ended it.
std::expected<std::string, HttpError> read_body(HttpSession& s) {
  // Each piece is an expected holding an optional: an error ends the read with that error, and an
  // empty optional marks the end of the body.
  std::string out;
  for (int i = 0; i < 100000; ++i) {
    auto piece = s.next_piece();
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) return out;
    out.append(**piece);
  }
  // Reached only after 100000 pieces without an end, so a session that never signals the end fails
  // the test instead of hanging it.
  return std::unexpected(HttpError{HttpErrorKind::Network, "endless body"});
}

// A case is valid only if both its name and its value pass. Names take token characters only, so
// empty names and names with a space, a colon or a non-ASCII letter fail. Values fail on CR, LF,
// NUL and DEL, but bytes above 0x7f such as UTF-8 pass, and so does an empty value.
TEST(HttpHeaders, NamesAndValuesAreValidated) {
  struct Case {
    std::string name;
    std::string value;
    bool valid;
  };
  // The NUL case passes its length of 8 explicitly, or the string would end at the NUL.
  const Case cases[] = {
      {"X-Test", "a b\tc", true},
      {"!#$%&'*+-.^_`|~09azAZ", "", true},
      {"", "v", false},
      {"Bad Name", "v", false},
      {"Bad:Name", "v", false},
      {"Ümlaut", "v", false},
      {"X", "line\r\nInjected: 1", false},
      {"X", std::string("nul\0byte", 8), false},
      {"X", "del\x7f", false},
      {"X", "utf-8 \xc3\xa9 is fine", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_header_name(c.name) && valid_header_value(c.value), c.valid) << c.name;
  }
}

TEST(HttpHeaders, MapKeepsOrderSkipsInvalidAndReplacesWithoutCase) {
  const std::vector<std::pair<std::string, std::string>> in = {
      {"Referer", "http://a/"}, {"bad name", "x"},        {"X-One", "1"},
      {"X-Two", "bad\nvalue"},  {"referer", "http://b/"}, {"X-Three", "3"},
  };
  const RequestHeaders expected = {{"Referer", "http://b/"}, {"X-One", "1"}, {"X-Three", "3"}};
  EXPECT_EQ(make_request_headers(in), expected);
}

// Members are built in declaration order, client before server, and destroyed in reverse, so the
// server stops before the client goes.
class HttpSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> client_ = test_client();
  TestServer server_;
};

// The caller's Range and Accept-Encoding are ignored: Range comes from `req.range` ({0, 0} gives
// "bytes=0-0"), and Accept-Encoding is "identity" while `accept_gzip` is unset. The header
// carrying CR LF is dropped whole, with no injected line, while the empty value is still sent.
TEST_F(HttpSessionTest, SendsValidHeadersOnlyAndOwnsRangeAndEncoding) {
  server_.route("/h", [](const Request&, Reply& r) { r.answer(206, "x"); });
  HttpSession s(*client_);
  HttpRequest req;
  req.url = server_.url("/h");
  // Handed in unchecked: the session checks again.
  req.headers = {{"X-Good", "yes"},
                 {"X-Evil", "a\r\nInjected: 1"},
                 {"Range", "bytes=5-9"},
                 {"Accept-Encoding", "br"},
                 {"X-Empty", ""}};
  req.range = {{0, 0}};
  ASSERT_TRUE(s.send(req));
  ASSERT_EQ(read_body(s).value(), "x");
  const auto got = server_.requests().at(0);
  EXPECT_EQ(got.header("x-good"), "yes");
  EXPECT_EQ(got.header("x-evil"), std::nullopt);
  EXPECT_EQ(got.header("injected"), std::nullopt);
  EXPECT_EQ(got.header("range"), "bytes=0-0");
  EXPECT_EQ(got.header("accept-encoding"), "identity");
  EXPECT_EQ(got.header("x-empty"), "");
  EXPECT_EQ(got.header("user-agent"), "zuvant-test");
}

// Every reply repeats X-Twice in two spellings. The lookup ignores case and gives the first value
// with its trailing space trimmed. An exact length is given only for a Content-Length with no
// content encoding, or with "identity"; "br", chunked and close-delimited bodies give none. The
// body still comes out as "hello" every time, so the chunked one is de-chunked.
TEST_F(HttpSessionTest, AnswerHeadAndExactLength) {
  struct Case {
    std::string path;
    std::string head;  // header lines after the status line
    std::string body;
    std::optional<uint64_t> exact;
  };
  const Case cases[] = {
      {"/plain", "Content-Length: 5\r\n", "hello", 5},
      {"/identity", "Content-Encoding: identity\r\nContent-Length: 5\r\n", "hello", 5},
      {"/encoded", "Content-Encoding: br\r\nContent-Length: 5\r\n", "hello", std::nullopt},
      {"/chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"/unknown", "Connection: close\r\n", "hello", std::nullopt},
  };
  for (const auto& c : cases) {
    // The case is captured by value because the handler runs on the server's thread. `close` ends
    // the connection, which is the only end the /unknown body has.
    server_.route(c.path, [c](const Request&, Reply& r) {
      r.send("HTTP/1.1 200 OK\r\nX-Twice: first \r\nx-twice: second\r\n" + c.head + "\r\n" +
             c.body);
      r.close();
    });
    HttpSession s(*client_);
    HttpRequest req;
    req.url = server_.url(c.path);
    ASSERT_TRUE(s.send(req)) << c.path;
    EXPECT_EQ(s.status(), 200);
    EXPECT_EQ(s.header("X-TWICE"), "first") << c.path;
    EXPECT_EQ(s.exact_length(), c.exact) << c.path;
    EXPECT_EQ(read_body(s).value(), "hello") << c.path;
  }
}

// The server gzips only when the request's Accept-Encoding mentions gzip. With gzip the session
// decodes the body and gives no exact length, since the sent length is not the decoded one;
// without gzip the length is known.
TEST_F(HttpSessionTest, GzipIsDecodedOnlyWhenAccepted) {
  const std::string text(5000, 'z');
  server_.route("/gz", [text](const Request& req, Reply& r) {
    const auto accept = req.header("accept-encoding").value_or("");
    if (accept.find("gzip") != std::string::npos) {
      r.answer(200, test::gzip(text), {{"Content-Encoding", "gzip"}});
    } else {
      r.answer(200, text);
    }
  });
  for (const bool accept : {true, false}) {
    HttpSession s(*client_);
    HttpRequest req;
    req.url = server_.url("/gz");
    req.accept_gzip = accept;
    ASSERT_TRUE(s.send(req));
    EXPECT_EQ(s.exact_length().has_value(), !accept);
    EXPECT_EQ(read_body(s).value(), text);
  }
}

// Three requests, each with its body read to the end, go over a single connection on the server's
// side.
TEST_F(HttpSessionTest, CompletedAnswersKeepTheConnection) {
  server_.route("/k", [](const Request&, Reply& r) { r.answer(200, "abc"); });
  HttpSession s(*client_);
  HttpRequest req;
  req.url = server_.url("/k");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.send(req));
    ASSERT_EQ(read_body(s).value(), "abc");
  }
  EXPECT_EQ(server_.connections(), 1);
}

// Four MiB pulled with a 1 ms pause after each piece gives the session time to buffer. No piece
// may exceed 512 KiB.
TEST_F(HttpSessionTest, BodyPiecesStayBoundedAndCanBeHandedToASink) {
  const std::string big = test::pattern_bytes(4 * 1024 * 1024);
  server_.route("/big", [big](const Request&, Reply& r) { r.answer(200, big); });
  HttpSession s(*client_);
  HttpRequest req;
  req.url = server_.url("/big");

  // Pulled piece by piece, slowly: the session reads ahead only so far.
  ASSERT_TRUE(s.send(req));
  std::string got;
  size_t largest = 0;
  for (int i = 0; i < 100000; ++i) {
    auto piece = s.next_piece();
    ASSERT_TRUE(piece) << piece.error().text;
    if (!*piece) break;
    largest = std::max(largest, (*piece)->size());
    got.append(**piece);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(got, big);
  EXPECT_LE(largest, 512u * 1024);

  // Half pulled, the rest handed to a sink.
  ASSERT_TRUE(s.send(req));
  // One piece is taken by hand, and `read_body` passes on only the rest. Their joined bytes match
  // the whole body, so nothing is lost or repeated between the two ways of reading.
  got = std::string(**s.next_piece());
  ASSERT_TRUE(s.read_body([&](std::string_view piece) {
    got.append(piece);
    return true;
  }));
  EXPECT_EQ(got, big);

  // A body left half read while the session holds back, then the next request.
  ASSERT_TRUE(s.send(req));
  // The pause lets the session read ahead of the one piece pulled. The next `send` on the same
  // session must still give a whole, correct body even though the earlier one was left unfinished.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(s.next_piece());
  ASSERT_TRUE(s.send(req));
  EXPECT_EQ(read_body(s).value(), big);

  // A sink that stops early, then the session serves the next request.
  ASSERT_TRUE(s.send(req));
  size_t seen = 0;
  // The sink returns false once 100000 bytes have been seen, and `read_body` still reports
  // success. `seen` stays short of the body's size.
  ASSERT_TRUE(s.read_body([&](std::string_view piece) {
    seen += piece.size();
    return seen < 100000;
  }));
  EXPECT_LT(seen, big.size());
  ASSERT_TRUE(s.send(req));
  EXPECT_EQ(read_body(s).value(), big);
}

// /hopN redirects to /hop(N-1) and /hop1 to /final. So /hop10 needs exactly 10 redirects and
// passes, while /hop11 needs 11 and fails. All redirect failures are of kind Address.
TEST_F(HttpSessionTest, RedirectsAreFollowedToHttpOnlyAndAtMostTenTimes) {
  server_.route("/final", [](const Request&, Reply& r) { r.answer(200, "done"); });
  for (int i = 1; i <= 11; ++i) {
    const std::string next = i == 1 ? "/final" : "/hop" + std::to_string(i - 1);
    server_.route("/hop" + std::to_string(i), [next](const Request&, Reply& r) {
      r.answer(302, "moved", {{"Location", next}});
    });
  }
  server_.route("/ftp", [](const Request&, Reply& r) {
    r.answer(301, "", {{"Location", "ftp://127.0.0.1/file"}});
  });
  server_.route("/bad", [](const Request&, Reply& r) {
    r.answer(307, "", {{"Location", "http://[broken/"}});
  });
  server_.route("/noloc", [](const Request&, Reply& r) { r.answer(302, "stay"); });
  struct Case {
    std::string path;
    std::optional<std::string> error;  // none: the body "done"
  };
  const Case cases[] = {
      {"/hop10", std::nullopt},
      {"/hop11", "The site redirected more than 10 times"},
      {"/ftp", "The site redirected to an address that is not http or https: ftp"},
      {"/bad", "The site redirected to an address that is not valid"},
  };
  for (const auto& c : cases) {
    HttpSession s(*client_);
    HttpRequest req;
    req.url = server_.url(c.path);
    auto sent = s.send(req);
    if (c.error) {
      ASSERT_FALSE(sent) << c.path;
      EXPECT_EQ(sent.error().kind, HttpErrorKind::Address);
      EXPECT_EQ(sent.error().text, *c.error);
    } else {
      ASSERT_TRUE(sent) << sent.error().text;
      EXPECT_EQ(read_body(s).value(), "done");
    }
  }
  // A 3xx without a Location header is the answer itself.
  HttpSession s(*client_);
  HttpRequest req;
  req.url = server_.url("/noloc");
  ASSERT_TRUE(s.send(req));
  EXPECT_EQ(s.status(), 302);
}

TEST_F(HttpSessionTest, CredentialsStayWithTheirSiteOnARedirect) {
  TestServer other("127.0.0.2");
  other.route("/there", [](const Request&, Reply& r) { r.answer(200, "there"); });
  server_.route("/away", [there = other.url("/there")](const Request&, Reply& r) {
    r.answer(302, "", {{"Location", there}});
  });
  server_.route("/here", [](const Request&, Reply& r) {
    r.answer(302, "", {{"Location", "/stay"}});
  });
  server_.route("/stay", [](const Request&, Reply& r) { r.answer(200, "here"); });
  HttpRequest req;
  req.headers = {{"Cookie", "a=1"}, {"Authorization", "Basic eDp5"}, {"Referer", "http://r/"}};
  HttpSession s(*client_);

  req.url = server_.url("/away");
  ASSERT_TRUE(s.send(req));
  EXPECT_EQ(read_body(s).value(), "there");
  const auto there = other.requests().at(0);
  EXPECT_EQ(there.header("cookie"), std::nullopt);
  EXPECT_EQ(there.header("authorization"), std::nullopt);
  EXPECT_EQ(there.header("referer"), "http://r/");

  req.url = server_.url("/here");
  ASSERT_TRUE(s.send(req));
  EXPECT_EQ(read_body(s).value(), "here");
  const auto stay = server_.requests().back();
  EXPECT_EQ(stay.path(), "/stay");
  EXPECT_EQ(stay.header("cookie"), "a=1");
  EXPECT_EQ(stay.header("authorization"), "Basic eDp5");
}

// Each address is refused before any connection is made, and the text names the scheme it found.
// The server therefore records no request.
TEST_F(HttpSessionTest, AddressesThatAreNotHttpAreRefused) {
  HttpSession s(*client_);
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://127.0.0.1/x", "The address is not an http or https address: ftp"},
      {"file:///etc/passwd", "The address is not an http or https address: file"},
      {"not a url", "The address is not a valid web address"},
  };
  for (const auto& [url, error] : cases) {
    HttpRequest req;
    req.url = url;
    const auto sent = s.send(req);
    ASSERT_FALSE(sent) << url;
    EXPECT_EQ(sent.error().kind, HttpErrorKind::Address);
    EXPECT_EQ(sent.error().text, error);
  }
  EXPECT_TRUE(server_.requests().empty());
}

// A client for https only (the updater's) sends nothing to another address.
TEST_F(HttpSessionTest, HttpsOnlyClientRefusesPlainHttp) {
  // With `https_only` set, a plain http address is refused with an Address error and nothing
  // reaches the server.
  HttpClient::Options options{"zuvant-test", 2000ms, 32};
  options.https_only = true;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client) << client.error();
  server_.route("/x", [](const Request&, Reply& r) { r.answer(200, "x"); });
  HttpSession s(**client);
  HttpRequest req;
  req.url = server_.url("/x");
  const auto sent = s.send(req);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, HttpErrorKind::Address);
  EXPECT_EQ(sent.error().text, "The address is not an https address: http");
  EXPECT_TRUE(server_.requests().empty());
}

// The low-speed rule ends a transfer that all but stops, and lets a slow but steady one run.
TEST_F(HttpSessionTest, LowSpeedLimitEndsATransferThatAllButStops) {
  // /trickle sends 10 bytes of a 100000-byte body and then goes silent for 5 s. With a floor of
  // 1024 bytes per 1 s, the read fails as "too slow" well before the silence ends. /steady sends
  // 8000 bytes at 8000 bytes per second, which stays above the floor, and the same session reads
  // it whole.
  server_.route("/trickle", [](const Request&, Reply& r) {
    r.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789");
    r.hang(5s);
    r.close();
  });
  server_.route("/steady", [](const Request&, Reply& r) {
    r.send("HTTP/1.1 200 OK\r\nContent-Length: 8000\r\n\r\n");
    r.send_paced(std::string(8000, 's'), 8000);  // well above 1 KiB each second
  });
  HttpSession s(*client_);
  HttpRequest req;
  req.low_speed = LowSpeedLimit{1024, 1s};

  req.url = server_.url("/trickle");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.send(req));
  auto body = read_body(s);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, HttpErrorKind::Network);
  EXPECT_NE(body.error().text.find("too slow"), std::string::npos) << body.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);

  req.url = server_.url("/steady");
  ASSERT_TRUE(s.send(req));
  EXPECT_EQ(read_body(s).value().size(), 8000u);
}

// A body stalls when it brings less than the floor within the limit: silent, or dripping in.
TEST_F(HttpSessionTest, StallLimitAsksTheBodyForItsFloorNotForTheWholeRequest) {
  // The same session runs all three cases with a 300 ms stall limit. /stall goes silent after 10
  // bytes and /drip brings about 15 bytes in 300 ms; both fail as Stalled with the same "sent
  // nothing" text, although /drip does send a little. /slow brings about 12000 bytes in each 300
  // ms and is read whole.
  server_.route("/stall", [](const Request&, Reply& r) {
    r.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    r.hang(5s);
    r.close();
  });
  server_.route("/drip", [](const Request&, Reply& r) {
    r.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    r.drip("d");  // 15 bytes in 0.3 s: far below the floor
  });
  server_.route("/slow", [](const Request&, Reply& r) {
    r.send("HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n");
    r.send_paced(std::string(40000, 's'), 40000);  // a second in all, 12,000 bytes in 0.3 s
  });
  struct Case {
    std::string path;
    bool stalls;
  };
  const Case cases[] = {{"/stall", true}, {"/drip", true}, {"/slow", false}};
  HttpSession s(*client_);
  HttpRequest req;
  req.stall_limit = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    req.url = server_.url(c.path);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.send(req));
    auto body = read_body(s);
    if (!c.stalls) {
      EXPECT_EQ(body.value().size(), 40000u);
      continue;
    }
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, HttpErrorKind::Stalled);
    EXPECT_EQ(body.error().text, "The site sent nothing for 0.3 seconds");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
}

// A body that comes fast and then slows to a trickle (above the stall floor) is read whole and its
// pieces keep coming while it trickles: the reads do not wait for a batch the fast start would
// suggest, nor for the stall limit.
TEST_F(HttpSessionTest, ABodyThatSlowsDownKeepsShowingItsProgress) {
  // 512 KiB at 2 MiB per second takes about a quarter second. The 24 KiB tail then comes at 1 KiB
  // per 100 ms for about 2.4 s, which is above the stall floor and well inside the 5 s limit.
  const std::string fast = test::pattern_bytes(512 * 1024);
  const std::string slow(24 * 1024, 't');
  // The server's thread may still be inside its last send when the test has read the whole body:
  // the handler keeps its own copies of the bytes.
  server_.route("/slows", [fast, slow](const Request&, Reply& r) {
    r.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(fast.size() + slow.size()) +
           "\r\n\r\n");
    r.send_paced(fast, 2 * 1024 * 1024);
    for (size_t at = 0; at < slow.size(); at += 1024) {  // 1 KiB every 100 ms
      std::this_thread::sleep_for(100ms);
      // A failed send means the client has gone, so the handler returns instead of sleeping
      // through the rest of the tail.
      if (!r.send(std::string_view(slow).substr(at, 1024))) return;
    }
  });
  HttpSession s(*client_);
  HttpRequest req;
  req.url = server_.url("/slows");
  req.stall_limit = 5s;
  ASSERT_TRUE(s.send(req));
  std::string body;
  std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> pieces;
  ASSERT_TRUE(s.read_body([&](std::string_view piece) {
    body.append(piece);
    pieces.emplace_back(std::chrono::steady_clock::now(), body.size());
    return true;
  }));
  EXPECT_TRUE(body == fast + slow);
  // While the trickle comes, no two pieces lie more than about a second apart.
  std::chrono::steady_clock::duration longest{};
  for (size_t i = 1; i < pieces.size(); ++i) {
    // Gaps that start inside the fast part are skipped, so only the trickle is measured.
    if (pieces[i - 1].second < fast.size()) continue;
    longest = std::max(longest, pieces[i].first - pieces[i - 1].first);
  }
  EXPECT_LT(longest, 1s);
}

// The whole head must come within the stall limit of the request being sent, also when its
// lines keep coming; the connect timeout is not added once the connection stands.
TEST_F(HttpSessionTest, TheHeadMustArriveWithinTheStallLimit) {
  // The client's connect timeout is 5 s. A time under 2 s shows the 300 ms limit is not extended
  // by it, even while /drip keeps sending header lines. A time of at least 300 ms shows the limit
  // is not cut short.
  auto client = test_client(5s);
  server_.route("/mute", [](const Request&, Reply& r) {
    r.hang(5s);
    r.close();
  });
  server_.route("/drip", [](const Request&, Reply& r) {
    r.send("HTTP/1.1 200 OK\r\n");
    r.drip("X-Line: more\r\n");
  });
  for (const std::string path : {"/mute", "/drip"}) {
    SCOPED_TRACE(path);
    HttpSession s(*client);
    HttpRequest req;
    req.url = server_.url(path);
    req.stall_limit = 300ms;
    const auto t0 = std::chrono::steady_clock::now();
    auto sent = s.send(req);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, HttpErrorKind::Stalled);
    EXPECT_EQ(sent.error().text, "The site sent nothing for 0.3 seconds");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
  }
}

// The range's If-Range goes with the range only, and the session's own replaces the caller's.
TEST_F(HttpSessionTest, IfRangeGoesWithTheRange) {
  // The caller's own If-Range header is never sent. An If-Range goes out only when both `range`
  // and `if_range` are set, and then it carries `if_range`, whether an ETag or a date.
  server_.route("/v", [](const Request&, Reply& r) { r.answer(206, "x"); });
  struct Case {
    std::optional<std::pair<uint64_t, uint64_t>> range;
    std::optional<std::string> if_range;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {{{0, 0}}, "\"v1\"", "\"v1\""},
      {{{5, 9}}, "Mon, 01 Jan 2024 00:00:00 GMT", "Mon, 01 Jan 2024 00:00:00 GMT"},
      {std::nullopt, "\"v1\"", std::nullopt},
      {{{0, 0}}, std::nullopt, std::nullopt},
  };
  HttpSession s(*client_);
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = server_.url("/v");
    req.headers = {{"If-Range", "\"caller's\""}};
    req.range = c.range;
    req.if_range = c.if_range;
    ASSERT_TRUE(s.send(req));
    ASSERT_TRUE(read_body(s));
    EXPECT_EQ(server_.requests().back().header("if-range"), c.sent) << c.if_range.value_or("-");
  }
}

// The 100000-byte body at 50000 bytes per second takes about 2 s, so a 500 ms total limit ends it
// with a Network "timed out" error. The limit may fall in `send` or in the body read, so either
// one's error is checked.
TEST_F(HttpSessionTest, TotalLimitCoversTheWholeRequest) {
  server_.route("/slow", [](const Request&, Reply& r) {
    r.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    r.send_paced(std::string(100000, 's'), 50000);
  });
  HttpSession s(*client_);
  HttpRequest req;
  req.url = server_.url("/slow");
  req.total_limit = 500ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto sent = s.send(req);
  auto body = sent ? read_body(s) : std::unexpected(sent.error());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, HttpErrorKind::Network);
  EXPECT_NE(body.error().text.find("timed out"), std::string::npos) << body.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// /mute hangs before any head is sent and /half hangs partway through the body. The flag is raised
// from another thread 200 ms in, and the request must end as Cancelled within 1 s, whether the
// error comes from `send` or from the body read.
TEST_F(HttpSessionTest, CancelStopsARequestThatHangs) {
  server_.route("/mute", [](const Request&, Reply& r) {
    r.hang(5s);
    r.close();
  });
  server_.route("/half", [](const Request&, Reply& r) {
    r.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    r.hang(5s);
    r.close();
  });
  // The flag is reset for each path, and the setter is joined before the next loop, so its
  // reference to `cancel` stays valid.
  std::atomic<bool> cancel{false};
  for (const std::string path : {"/mute", "/half"}) {
    cancel = false;
    HttpSession s(*client_);
    HttpRequest req;
    req.url = server_.url(path);
    std::thread setter([&] {
      std::this_thread::sleep_for(200ms);
      cancel = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto sent = s.send(req, &cancel);
    auto body = sent ? read_body(s) : std::unexpected(sent.error());
    const auto took = std::chrono::steady_clock::now() - t0;
    setter.join();
    ASSERT_FALSE(body) << path;
    EXPECT_EQ(body.error().kind, HttpErrorKind::Cancelled) << path;
    EXPECT_LT(took, 1s) << path;
  }
}

// The number of this process's threads named `name`.
size_t threads_named(const std::string& name) {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// Waits up to 5 s for `count` threads named "cancel watch"; whether there are that many.
bool cancel_watches_become(size_t count) {
  // 500 tries 10 ms apart make up the 5 s wait.
  for (int i = 0; i < 500; ++i) {
    if (threads_named("cancel watch") == count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Each client has its own watch: its thread starts with the first request that waits with a
// cancel flag and ends with the client.
TEST_F(HttpSessionTest, TheCancelWatchLivesAsLongAsItsClient) {
  server_.route("/mute", [](const Request&, Reply& r) {
    r.hang(5s);
    r.close();
  });
  // The count taken first includes any watch that `client_` or earlier tests left running, so only
  // the change is checked.
  const size_t before = threads_named("cancel watch");
  auto client = test_client();
  EXPECT_TRUE(cancel_watches_become(before));  // none before a request waits
  {
    HttpSession s(*client);
    HttpRequest req;
    req.url = server_.url("/mute");
    // The flag is already raised, so `send` fails as Cancelled at once; even so, it starts the
    // client's watch thread. The watch outlives the session and ends only when the client is
    // reset.
    std::atomic<bool> cancel{true};
    const auto sent = s.send(req, &cancel);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, HttpErrorKind::Cancelled);
  }
  EXPECT_TRUE(cancel_watches_become(before + 1));
  client.reset();
  EXPECT_TRUE(cancel_watches_become(before));
}

// The URL is taken while the server runs, and then the server is stopped, so its port refuses
// connections. The error is of kind Network, and the client's text contains "onnect", which
// matches both "Connect" and "connect".
TEST_F(HttpSessionTest, UnreachableSiteGivesTheClientsText) {
  TestServer closed;
  const std::string url = closed.url("/x");
  closed.stop();
  HttpSession s(*client_);
  HttpRequest req;
  req.url = url;
  auto sent = s.send(req);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, HttpErrorKind::Network);
  EXPECT_NE(sent.error().text.find("onnect"), std::string::npos) << sent.error().text;
}

}  // namespace
}  // namespace zuvant
