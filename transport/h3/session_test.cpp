// Session: the peer's control stream checks, QPACK round trips and request stream reading.
#include "transport/h3/session.h"

#include <gtest/gtest.h>

namespace veskar::h3 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds hand-built bytes into Session and MessageReader and checks which ones are accepted and
// which error code the rest produce. Unidirectional streams go straight to a Session, while
// request streams pass through a MessageReader that borrows a Session for header decoding.
// Sessions remember the control stream and SETTINGS they have seen, so tests that need a clean
// start build a new one. This helper puts the control stream type 0x00 in front of the given
// frames, joined in order, so a case lists just its frames.
Bytes control(std::initializer_list<Bytes> frames) {
  Bytes out{0x00};
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

TEST(H3Session, PeerControlStreamTable) {
  const Bytes settings = encode_settings_frame(local_settings());
  const Bytes goaway{0x07, 0x01, 0x04};
  const Bytes data{0x00, 0x00};
  const Bytes max_push{0x0d, 0x01, 0x00};
  struct Case {
    const char* name;
    Bytes bytes;
    bool fin;
    std::optional<ErrorCode> error;
  };
  // The order of frames is what most rows vary: SETTINGS must come first and once, so the same
  // GOAWAY passes after it and fails before it. The "closed" row delivers valid SETTINGS and still
  // fails, because the control stream may not end. The push row is stream type 0x01 followed by
  // push id 0.
  const Case cases[] = {
      {"settings", control({settings}), false, std::nullopt},
      {"settings then goaway", control({settings, goaway}), false, std::nullopt},
      {"goaway first", control({goaway}), false, ErrorCode::MissingSettings},
      {"settings twice", control({settings, settings}), false, ErrorCode::FrameUnexpected},
      {"data", control({settings, data}), false, ErrorCode::FrameUnexpected},
      {"max push id to client", control({settings, max_push}), false, ErrorCode::FrameUnexpected},
      {"closed", control({settings}), true, ErrorCode::ClosedCriticalStream},
      {"push stream", Bytes{0x01, 0x00}, false, ErrorCode::IdError},
  };
  for (const auto& c : cases) {
    // A new session per row keeps one row's control stream from counting as the second one of the
    // next. Stream 3 is the first unidirectional stream a server can open, which fits the client
    // role.
    Session session(Role::client);
    auto r = session.on_uni_stream_data(3, c.bytes, c.fin);
    EXPECT_EQ(r.ok(), !c.error) << c.name;
    // Both sides are checked first, so that a mismatch is reported by the line above instead of
    // reading an absent error.
    if (!r.ok() && c.error) {
      EXPECT_EQ(r.error().code, *c.error) << c.name;
    }
  }
}

TEST(H3Session, SettingsArriveByteByByteAndSecondControlStreamIsRefused) {
  Session session(Role::server);
  Session peer(Role::client);
  Bytes preface = peer.control_stream_preface();
  // The check runs before each byte, the last included, so the settings may appear only once the
  // whole frame is in. One-byte pieces also split the stream type from the frame, and the frame
  // header from its payload.
  for (std::size_t i = 0; i < preface.size(); ++i) {
    EXPECT_FALSE(session.peer_settings());
    ASSERT_TRUE(session.on_uni_stream_data(2, {&preface[i], 1}, false).ok());
  }
  ASSERT_TRUE(session.peer_settings());
  EXPECT_TRUE(session.peer_settings()->h3_datagram);
  EXPECT_TRUE(session.peer_settings()->enable_connect_protocol);
  // Stream 6 is the client's next unidirectional stream after 2, as such ids go up in steps of 4.
  // Its bytes were valid on stream 2, so the refusal comes from their being a second control
  // stream.
  EXPECT_EQ(session.on_uni_stream_data(6, preface, false).error().code,
            ErrorCode::StreamCreationError);
  // QPACK streams with no instructions, and unknown stream types, are fine.
  EXPECT_TRUE(session.on_uni_stream_data(10, Bytes{0x02}, false).ok());
  EXPECT_TRUE(session.on_uni_stream_data(14, Bytes{0x03}, false).ok());
  // Type 0x21 is unknown here, so its bytes are discarded and the end of the stream is no error,
  // unlike on a control stream.
  EXPECT_TRUE(session.on_uni_stream_data(18, Bytes{0x21, 1, 2, 3}, true).ok());
}

TEST(H3Session, RequestAndResponseRoundTrip) {
  Session client(Role::client);
  Session server(Role::server);
  Fields request{{":method", "CONNECT"}, {":protocol", "connect-ip"},
                 {":scheme", "https"},   {":authority", "r:443"},
                 {":path", "/p"},        {"veskar-token", "secret"}};
  auto headers = client.encode_headers(0, request, "veskar-token");
  ASSERT_TRUE(headers.ok());
  Bytes stream = *headers;
  // The DATA header announces exactly the 3 body bytes added next. Headers and body then reach the
  // reader in a single push.
  append_frame_header(stream, kFrameData, 3);
  stream.insert(stream.end(), {1, 2, 3});

  MessageReader reader(server, 0);
  std::vector<MessageReader::Event> events;
  // No fin is given, so both events have to come out while the stream is still open.
  ASSERT_TRUE(reader.push(stream, false, events).ok());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].fields, request);
  EXPECT_EQ(events[1].data, (Bytes{1, 2, 3}));

  // The client skips an interim response and takes the final one.
  auto interim = server.encode_headers(0, {{":status", "100"}});
  auto final_headers = server.encode_headers(0, {{":status", "200"}});
  Bytes response = *interim;
  response.insert(response.end(), final_headers->begin(), final_headers->end());
  MessageReader response_reader(client, 0);
  events.clear();
  ASSERT_TRUE(response_reader.push(response, false, events).ok());
  // Two header sections went in and one event came out; its status of 200 shows that the 100 was
  // the one skipped.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(parse_response(events[0].fields)->status, 200);
}

TEST(H3Session, MalformedRequestStreams) {
  Session server(Role::server);
  auto headers = Session(Role::client).encode_headers(0, {{":status", "200"}});
  Bytes data_first{0x00, 0x01, 0x05};
  Bytes settings_frame = encode_settings_frame(local_settings());
  // Dropping the last byte leaves the payload one short of the length in its frame header. With
  // fin set, the missing byte can't arrive any more.
  Bytes cut = *headers;
  cut.pop_back();
  // A complete HEADERS frame of 3 bytes, so the framing is fine and the failure comes from QPACK.
  // Its first integer starts with 0xff and each following 0xff asks for another byte, so it never
  // ends.
  Bytes bad_qpack{0x01, 0x03, 0xff, 0xff, 0xff};
  struct Case {
    const char* name;
    Bytes bytes;
    bool fin;
    ErrorCode error;
  };
  const Case cases[] = {
      {"data before headers", data_first, false, ErrorCode::FrameUnexpected},
      {"settings on request stream", settings_frame, false, ErrorCode::FrameUnexpected},
      {"ends inside frame", cut, true, ErrorCode::FrameError},
      {"ends before headers", {}, true, ErrorCode::RequestIncomplete},
      {"undecodable section", bad_qpack, false, ErrorCode::QpackDecompressionFailed},
      {"http2 priority frame", Bytes{0x02, 0x00}, false, ErrorCode::FrameUnexpected},
  };
  for (const auto& c : cases) {
    // The reader keeps the position within one stream and is made anew per row; the server session
    // is shared by the rows.
    MessageReader reader(server, 4);
    std::vector<MessageReader::Event> events;
    auto r = reader.push(c.bytes, c.fin, events);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, c.error) << c.name;
  }
}

}  // namespace
}  // namespace veskar::h3
