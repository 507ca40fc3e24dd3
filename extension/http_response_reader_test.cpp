// Reading HTTP/1.1 responses as their bytes arrive: the three body framings, interim answers,
// limits and malformed heads; every case also fed one byte at a time.
#include "extension/http_response_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veskar {
namespace {

using State = HttpResponseReader::State;

// Runs a table of raw responses through HttpResponseReader and compares state, status and body
// with what each row expects. readAll feeds one row, either in one call or a byte at a time, and
// can then close the connection. Both ways must give the same result, which shows that no decision
// depends on where the input happens to be cut. Rows that fail without a close must be refused on
// their bytes alone, not for being unfinished.
struct Read {
  State state;
  int status = 0;
  std::string body;
};

Read readAll(std::string_view bytes, bool closed, std::size_t maxBody, bool byteByByte) {
  HttpResponseReader reader(maxBody);
  if (byteByByte) {
    // Goes on feeding after the state is settled, so it also checks that later bytes change
    // nothing.
    for (const char c : bytes) reader.feed(std::string_view(&c, 1));
  } else {
    reader.feed(bytes);
  }
  if (closed) reader.close();
  // Status and body are valid only once complete, so any other state reports 0 and an empty body,
  // as those rows expect.
  return {reader.state(), reader.state() == State::complete ? reader.status() : 0,
          reader.state() == State::complete ? reader.body() : ""};
}

TEST(HttpResponseReaderTest, Framings) {
  struct Row {
    const char* name;
    std::string bytes;
    // Whether the peer closes after the last byte; it separates a body still arriving from one cut
    // short.
    bool closed;
    State state;
    int status;
    std::string body;
    // The limit rows pass 64 by a single byte: a declared length of 65, chunks of 0x20 and 0x21
    // bytes (32 + 33), and 65 bytes up to the close.
    std::size_t maxBody = 64;
  };
  // The endless rows pass the limits on buffered text: a 17 KiB head against 16 KiB, and a
  // 2048-byte extension against 1024. The endless head also raises its body limit, so that only
  // the head limit can refuse it.
  const Row rows[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
       State::complete, 200, "hello"},
      {"content length, bytes after it ignored",
       "HTTP/1.1 200 OK\r\ncontent-length:  2 \r\n\r\nhiEXTRA", false, State::complete, 200, "hi"},
      {"body still arriving", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", false,
       State::incomplete, 0, ""},
      {"connection closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", true,
       State::bad, 0, ""},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n"
       "0\r\nX-Trailer: 1\r\n\r\n",
       false, State::complete, 200, "abc0123456789"},
      {"chunked beats a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "2\r\nok\r\n0\r\n\r\n",
       false, State::complete, 200, "ok"},
      {"chunk without its line end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n0\r\n\r\n", false,
       State::bad, 0, ""},
      {"body to the close", "HTTP/1.0 500 Oops\r\nServer: x\r\n\r\n<html>oops</html>", true,
       State::complete, 500, "<html>oops</html>"},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", false, State::complete, 204, ""},
      {"empty length", "HTTP/1.1 400 Bad\r\nContent-Length: 0\r\n\r\n", false, State::complete, 400,
       ""},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: "
       "0\r\n\r\n",
       false, State::complete, 302, ""},
      {"status line without reason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx", false,
       State::complete, 200, "x"},
      {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", false,
       State::tooLarge, 0, ""},
      {"chunks over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') +
           "\r\n21\r\n" + std::string(33, 'b') + "\r\n0\r\n\r\n",
       false, State::tooLarge, 0, ""},
      {"close-framed body over the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(65, 'c'), true,
       State::tooLarge, 0, ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, State::bad, 0, ""},
      {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", false, State::bad, 0, ""},
      {"two different lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, State::bad, 0,
       ""},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, State::bad, 0,
       ""},
      {"unknown transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false,
       State::bad, 0, ""},
      {"header line without a name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", false, State::bad, 0, ""},
      {"protocol switch", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, State::bad, 0, ""},
      {"closed before any answer", "", true, State::bad, 0, ""},
      {"endless head", "HTTP/1.1 200 OK\r\nX: " + std::string(17 * 1024, 'h'), false, State::bad, 0,
       "", 1 << 20},
      {"endless chunk-size line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(2048, 'x'), false,
       State::bad, 0, ""},
      {"endless chunk end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx" + std::string(2048, 'y'),
       false, State::bad, 0, ""},
      {"endless trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
           [] {
             // Each line takes 8 bytes with its CRLF, so the loop stops after 2049 lines, at 16392
             // bytes. The reader's allowance of 16384 is used up after 2048 lines, which leaves
             // nothing for the last one.
             std::string lines;
             while (lines.size() <= HttpResponseReader::maxHeadBytes) lines += "X-T: 1\r\n";
             return lines;
           }(),
       false, State::bad, 0, ""},
  };
  for (const auto& row : rows) {
    // Single bytes also split each CRLF and each chunk size, where a reader that looks at one
    // piece alone would go wrong.
    for (const bool byteByByte : {false, true}) {
      const auto read = readAll(row.bytes, row.closed, row.maxBody, byteByByte);
      EXPECT_EQ(read.state, row.state) << row.name << (byteByByte ? ", byte by byte" : "");
      EXPECT_EQ(read.status, row.status) << row.name;
      EXPECT_EQ(read.body, row.body) << row.name;
    }
  }
}

}  // namespace
}  // namespace veskar
