// The frames between the server and a PHP worker, over a real socket pair: what one end writes
// the other reads back whole, and bytes that are no valid frame (a script can write onto its
// worker's socket) are refused with the decoder's error, never taken on trust.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "web/php/PhpWire.h"

namespace tarvo::web::php {
namespace {

using namespace std::chrono_literals;

// A connected stream socket pair: first the reading end, then the writing end.
std::pair<config::TUniqueFd, config::TUniqueFd> Channel() {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  return {config::TUniqueFd(pair[0]), config::TUniqueFd(pair[1])};
}

std::string Length(uint64_t size) { return std::string(reinterpret_cast<char*>(&size), 8); }

// Sends `bytes` raw and ends the stream (from a thread of its own, as a worker would), and
// reads one frame of them as an answer.
TPhpResponse ReadAnswer(const std::string& bytes) {
  auto [reader, writer] = Channel();
  std::thread worker([&bytes, writer = std::move(writer)] {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(writer.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  const auto join = [&] { worker.join(); };
  config::TUniqueFd passed;
  std::optional<std::string> frame;
  try {
    frame = ReadFrame(reader.Get(), 5s, 5s, &passed);
  } catch (...) {
    reader.Reset();  // a writer still sending gets an error and ends
    join();
    throw;
  }
  join();
  if (!frame) throw TWireError("(no frame)");
  return DecodeResponse(std::move(*frame), std::move(passed));
}

TPhpResponse Answer(std::string output) {
  TPhpResponse answer;
  answer.Final = false;
  answer.ResponseCode = 404;
  answer.StatusLine = "HTTP/1.0 404 Not Found";
  answer.HeaderLines = {"Content-Type: text/plain", "", "X-Odd: a\r\nb"};
  answer.LogLines = {"PHP Warning:  x in /a.php on line 2", ""};
  answer.LogLinesDropped = 7;
  answer.RefusedSettings = {"disable_functions", ""};
  answer.OutputSize = output.size();
  answer.Output = std::move(output);
  return answer;
}

TEST(PhpWire, AnswersAndRequestsComeBackWhole) {
  // Output of three buffer sizes: the reader's buffer grows with what arrives.
  for (const std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{3} << 20}) {
    const TPhpResponse sent = Answer(std::string(size, 'o'));
    const TPhpResponse got = ReadAnswer(Length(EncodeResponse(sent).size() + size) +
                                        EncodeResponse(sent) + sent.Output);
    EXPECT_EQ(got.Final, sent.Final);
    EXPECT_EQ(got.ResponseCode, 404);
    EXPECT_EQ(got.StatusLine, sent.StatusLine);
    EXPECT_EQ(got.HeaderLines, sent.HeaderLines);
    EXPECT_EQ(got.LogLines, sent.LogLines);
    EXPECT_EQ(got.LogLinesDropped, 7u);
    EXPECT_EQ(got.RefusedSettings, sent.RefusedSettings);
    EXPECT_EQ(got.OutputSize, size);
    EXPECT_TRUE(got.Output == sent.Output) << got.Output.size() << " bytes of " << size;
  }

  TPhpRequest request;
  request.ScriptFile = "/srv/tarvo/index.php";
  request.Method = "POST";
  request.ContentLength = 4;
  request.Variables = {{"HTTP_HOST", "localhost"}, {"EMPTY", ""}};
  request.DocumentRoot = "/srv/tarvo";
  request.HtaccessSettings = {{"memory_limit", "256M"}, {"auto_prepend_file", ""}};
  request.BodySize = 4;
  auto [reader, writer] = Channel();
  WriteFrame(writer.Get(), {EncodeRequest(request), "body"});
  std::optional<std::string> frame = ReadFrame(reader.Get(), 5s, 5s);
  ASSERT_TRUE(frame);
  const TPhpRequest got = DecodeRequest(std::move(*frame));
  EXPECT_EQ(got.ScriptFile, request.ScriptFile);
  EXPECT_EQ(got.Method, "POST");
  EXPECT_EQ(got.ContentLength, 4);
  EXPECT_EQ(got.Variables, request.Variables);
  EXPECT_EQ(got.DocumentRoot, "/srv/tarvo");
  EXPECT_EQ(got.HtaccessSettings, request.HtaccessSettings);
  EXPECT_EQ(got.Body, "body");
}

TEST(PhpWire, BytesThatAreNoAnswerAreRefused) {
  const TPhpResponse answer = Answer("out");
  const std::string fields = EncodeResponse(answer);
  const std::string whole = fields + "out";
  // Where the count of header lines stands: after Id, Final, Failed, Message (empty), the
  // response code and the status line.
  const std::size_t countAt = 8 + 8 + 8 + 4 + 8 + 4 + answer.StatusLine.size();
  // An answer with no refused settings ends in their count, the output's size and whether it is
  // in a file; a request with no .htaccess settings in their count, the body's size and place.
  TPhpResponse noneRefused = Answer("");
  noneRefused.RefusedSettings.clear();
  std::string manyRefused = EncodeResponse(noneRefused);
  manyRefused.replace(manyRefused.size() - 24, 8, Length(1ull << 40));
  TPhpRequest request;
  request.ScriptFile = "/srv/tarvo/index.php";
  std::string manySettings = EncodeRequest(request);
  manySettings.replace(manySettings.size() - 24, 8, Length(1ull << 40));
  try {
    DecodeRequest(std::move(manySettings));
    ADD_FAILURE() << "more settings than bytes: taken";
  } catch (const TWireError& e) {
    EXPECT_STREQ(e.what(), "PHP worker message is truncated");
  }
  TPhpResponse inFile = Answer("");
  inFile.OutputInFile = true;
  inFile.OutputSize = 10;
  struct TCase {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const TCase cases[] = {
      // Found by the php_wire fuzz target: the reader took the whole announced length (here
      // the largest allowed, 1 GiB) at once, before a byte of it had come.
      {"length beyond what comes", Length(kMaxFrameBytes) + whole,
       "PHP worker ended in the middle of a message"},
      {"length beyond the bound", Length(kMaxFrameBytes + 1) + whole,
       "PHP worker message is too large"},
      {"length cut short", Length(whole.size()).substr(0, 5),
       "PHP worker ended in the middle of a message"},
      {"fields cut short", Length(10) + whole.substr(0, 10), "PHP worker message is truncated"},
      {"output shorter than announced", Length(whole.size() - 1) + whole.substr(0, whole.size() - 1),
       "PHP worker message is truncated"},
      {"output in a file that did not come", Length(EncodeResponse(inFile).size()) +
                                                 EncodeResponse(inFile),
       "PHP worker message lacks its file"},
      {"more header lines than bytes",
       Length(whole.size()) + whole.substr(0, countAt) + Length(1ull << 40) +
           whole.substr(countAt + 8),
       "PHP worker message is truncated"},
      {"more refused settings than bytes", Length(manyRefused.size()) + manyRefused,
       "PHP worker message is truncated"},
  };
  for (const auto& c : cases) {
    try {
      ReadAnswer(c.bytes);
      ADD_FAILURE() << c.name << ": taken";
    } catch (const TWireError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
}

// Every frame of an answer names its request: the id a request was given comes back, an answer
// with another id is refused, and a second answer waiting behind the first (or the end of the
// worker's stream) shows on the channel before anything of it is read.
TEST(PhpWire, AnswersNameTheirRequest) {
  TPhpRequest request;
  request.ScriptFile = "/srv/tarvo/index.php";
  std::string encoded = EncodeRequest(request);
  SetRequestId(encoded, 7);
  EXPECT_EQ(RequestIdOf(encoded), 7u);
  EXPECT_EQ(DecodeRequest(std::move(encoded)).Id, 7u);
  EXPECT_EQ(RequestIdOf("short"), 0u);

  auto [reader, writer] = Channel();
  EXPECT_FALSE(ChannelHasPending(reader.Get()));
  for (const uint64_t id : {7u, 8u}) {
    TPhpResponse answer = Answer("out");
    answer.Id = id;
    WriteFrame(writer.Get(), {EncodeResponse(answer), answer.Output});
  }
  for (const uint64_t id : {7u, 8u}) {
    std::optional<std::string> frame = ReadFrame(reader.Get(), 5s, 5s);
    ASSERT_TRUE(frame);
    const TPhpResponse got = DecodeResponse(std::move(*frame));
    EXPECT_EQ(got.Id, id);
    EXPECT_EQ(ChannelHasPending(reader.Get()), id == 7u) << id;
    if (id == 7u) {
      EXPECT_NO_THROW(CheckAnswerId(got, 7));
    } else {
      try {
        CheckAnswerId(got, 7);
        ADD_FAILURE() << "another request's answer taken";
      } catch (const TWireError& e) {
        EXPECT_STREQ(e.what(), "PHP worker answered another request");
      }
    }
  }
  writer.Reset();
  EXPECT_TRUE(ChannelHasPending(reader.Get()));  // the end of the stream
}

// A worker reads each request with the length and the start of the payload in one read; the
// request comes back the same whatever its size or however its bytes are paced, and bytes
// behind it (which the server never sends) are refused.
TEST(PhpWire, AWorkerReadsItsRequestsWhole) {
  const auto request = [](std::size_t bodySize) {
    TPhpRequest r;
    r.ScriptFile = "/srv/tarvo/index.php";
    r.Method = "POST";
    r.Variables = {{"HTTP_HOST", "localhost"}};
    r.BodySize = bodySize;
    r.Body = std::string(bodySize, 'b');
    return r;
  };
  // Bodies within, at and beyond the first read's buffer.
  for (const std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{64} << 10,
                                 std::size_t{3} << 20}) {
    const TPhpRequest sent = request(size);
    auto [reader, writer] = Channel();
    std::thread server([&, writer = std::move(writer)] {
      WriteFrame(writer.Get(), {EncodeRequest(sent), sent.Body});
    });
    std::optional<std::string> frame = ReadRequestFrame(reader.Get(), 5s);
    server.join();
    ASSERT_TRUE(frame) << size;
    const TPhpRequest got = DecodeRequest(std::move(*frame));
    EXPECT_EQ(got.Variables, sent.Variables) << size;
    EXPECT_TRUE(got.Body == sent.Body) << size;
    EXPECT_FALSE(ReadRequestFrame(reader.Get(), 5s)) << "the server closed: no request";
  }

  // The length in two pieces, the payload after a pause; and a body passed as a file.
  const TPhpRequest sent = request(4);
  const std::string fields = EncodeRequest(sent);
  const std::string bytes = Length(fields.size() + 4) + fields + "body";
  {
    auto [reader, writer] = Channel();
    std::thread server([&, writer = std::move(writer)] {
      ::send(writer.Get(), bytes.data(), 3, MSG_NOSIGNAL);
      std::this_thread::sleep_for(20ms);
      ::send(writer.Get(), bytes.data() + 3, 20, MSG_NOSIGNAL);
      std::this_thread::sleep_for(20ms);
      ::send(writer.Get(), bytes.data() + 23, bytes.size() - 23, MSG_NOSIGNAL);
    });
    std::optional<std::string> frame = ReadRequestFrame(reader.Get(), 5s);
    server.join();
    ASSERT_TRUE(frame);
    EXPECT_EQ(DecodeRequest(std::move(*frame)).Body, "body");
  }
  {
    TPhpRequest inFile = request(0);
    inFile.BodyInFile = true;
    inFile.BodySize = 4;
    auto [reader, writer] = Channel();
    auto [fileReader, fileWriter] = Channel();
    WriteFrame(writer.Get(), {EncodeRequest(inFile)}, fileReader.Get());
    config::TUniqueFd passed;
    std::optional<std::string> frame = ReadRequestFrame(reader.Get(), 5s, &passed);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(DecodeRequest(std::move(*frame), std::move(passed)).BodyFile);
  }
  {
    auto [reader, writer] = Channel();
    WriteFrame(writer.Get(), {fields, "body"});
    WriteFrame(writer.Get(), {fields, "body"});
    try {
      ReadRequestFrame(reader.Get(), 5s);
      ADD_FAILURE() << "two requests taken as one";
    } catch (const TWireError& e) {
      EXPECT_STREQ(e.what(), "PHP worker message has trailing bytes");
    }
  }
}

}  // namespace
}  // namespace tarvo::web::php
