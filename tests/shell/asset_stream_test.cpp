#include "shell/asset_stream.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/asset_pacer.hpp"
#include "support/temp_home.hpp"

namespace pebblix::shell {
namespace {
namespace fs = std::filesystem;

// A web process that answers a round trip only when the test says so.
struct FakeWebProcess {
  std::vector<std::function<void()>> pending;
  AssetPacer::Ping ping() {
    return [this](std::function<void()> answered) { pending.push_back(std::move(answered)); };
  }
  void answer_all() {
    auto now = std::move(pending);
    pending.clear();
    for (auto& a : now)
      a();
  }
};

TEST(AssetPacer, HandsOverAWindowPerRoundTripInOrder) {
  FakeWebProcess web;
  AssetPacer pacer(web.ping(), 100);
  std::vector<int> went;
  auto read = [&](uint64_t bytes, int id) {
    pacer.acquire(bytes, [&, id] { went.push_back(id); });
  };

  read(40, 1);
  EXPECT_TRUE(web.pending.empty()); // under half a window: no round trip yet
  read(40, 2);
  EXPECT_EQ(web.pending.size(), 1u); // half a window out: the round trip is on its way
  read(40, 3);                       // would pass the window: waits
  read(10, 4);                       // small, but behind a waiting read
  EXPECT_EQ(went, (std::vector<int>{1, 2}));
  EXPECT_EQ(web.pending.size(), 1u); // one round trip at a time

  web.answer_all(); // 80 taken: 3 and 4 go
  EXPECT_EQ(went, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(pacer.in_flight(), 50u);
  EXPECT_EQ(web.pending.size(), 1u); // half a window out again

  // Larger than the whole window: it waits for an empty one, then goes alone.
  read(500, 5);
  EXPECT_EQ(pacer.waiting(), 1u);
  web.answer_all();
  EXPECT_EQ(went.back(), 5);
  pacer.release_unused(500); // a read at the end of its file handed over nothing
  EXPECT_EQ(pacer.in_flight(), 0u);
  web.answer_all();
  EXPECT_EQ(pacer.in_flight(), 0u);
}

TEST(AssetPacer, AnAnswerAfterThePacerIsGoneDoesNothing) {
  FakeWebProcess web;
  bool went = false;
  {
    AssetPacer pacer(web.ping(), 10);
    pacer.acquire(10, [] {});
    pacer.acquire(10, [&] { went = true; });
  }
  ASSERT_EQ(web.pending.size(), 1u);
  web.answer_all();
  EXPECT_FALSE(went);
}

// The real stream on the test's own main context, as WebKit drives it: one read_async after the
// other.
class AssetStream : public ::testing::Test {
protected:
  void SetUp() override {
    ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
  }
  void TearDown() override {
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  // Reads until `total` bytes came, the stream ended, or nothing moves any more.
  struct Reader {
    GInputStream* stream;
    std::string got;
    bool ended = false, busy = false;
    GCancellable* cancel = nullptr;
    GError* error = nullptr;
    char buf[8192];
    void next() {
      busy = true;
      g_input_stream_read_async(
          stream, buf, sizeof buf, G_PRIORITY_DEFAULT, cancel,
          +[](GObject* s, GAsyncResult* res, gpointer p) {
            auto* r = static_cast<Reader*>(p);
            r->busy = false;
            gssize n = g_input_stream_read_finish(G_INPUT_STREAM(s), res, &r->error);
            if (n <= 0)
              r->ended = true;
            else
              r->got.append(r->buf, static_cast<size_t>(n));
          },
          this);
    }
  };
  void pump(Reader& r) {
    for (int idle = 0; idle < 200 && !r.ended;) {
      if (!r.busy)
        r.next();
      if (g_main_context_iteration(ctx, FALSE))
        idle = 0;
      else {
        ++idle;
        g_usleep(1000);
      }
    }
  }
  GMainContext* ctx = nullptr;
};

TEST_F(AssetStream, AHugeFileMovesOnlyAsTheWebProcessTakesIt) {
  const fs::path file = test::current_home().home() / "sparse.bin";
  test::write_text(file, "");
  {
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0); // 64 GiB, no blocks
    ASSERT_EQ(::pwrite(fd, "MARK", 4, off_t{40} << 30), 4);
    ::close(fd);
  }
  FakeWebProcess web;
  constexpr uint64_t window = 64 * 1024;
  AssetPacer pacer(web.ping(), window);
  const uint64_t offset = (uint64_t{40} << 30) - 2, length = 200 * 1024;
  Reader r{
      paced_file_stream(platform::UniqueFd(::open(file.c_str(), O_RDONLY)), offset, length, pacer)};

  pump(r); // nothing answers: the stream stops at the window
  EXPECT_FALSE(r.ended);
  EXPECT_EQ(r.got.size(), window);
  EXPECT_EQ(r.got.substr(0, 6), std::string("\0\0MARK", 6));
  for (int trips = 0; trips < 20 && !r.ended; ++trips) {
    web.answer_all();
    pump(r);
  }
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.error, nullptr);
  EXPECT_EQ(r.got.size(), length); // the range, not the file
  g_object_unref(r.stream);
}

TEST_F(AssetStream, ABodyInMemoryComesWholeAndACancelEndsAWaitingRead) {
  FakeWebProcess web;
  AssetPacer pacer(web.ping(), 1024);
  std::string body(3000, 'x');
  body[2999] = 'y';
  Reader r{paced_memory_stream(body, pacer)};
  while (!r.ended) {
    pump(r);
    web.answer_all();
  }
  EXPECT_EQ(r.got, body);
  g_object_unref(r.stream);

  // A read waiting for the web process when its load is cancelled ends cancelled, and its room
  // goes back.
  EXPECT_EQ(pacer.in_flight(), 0u);
  Reader a{paced_memory_stream(std::string(2048, 'a'), pacer)};
  pump(a);
  ASSERT_TRUE(a.ended);
  Reader b{paced_memory_stream("bbb", pacer)};
  b.cancel = g_cancellable_new();
  pump(b);
  ASSERT_TRUE(b.busy); // waits behind a's 2048 bytes
  g_cancellable_cancel(b.cancel);
  web.answer_all();
  pump(b);
  ASSERT_NE(b.error, nullptr);
  EXPECT_TRUE(g_error_matches(b.error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  EXPECT_EQ(pacer.in_flight(), 0u);
  g_error_free(b.error);
  g_object_unref(b.cancel);
  g_object_unref(a.stream);
  g_object_unref(b.stream);
}

// Pieces of a file with bytes between them come in order, through the pacer; empty pieces are
// passed over, and what a read at a piece's end did not hand over goes back.
TEST_F(AssetStream, PiecesOfTheFileAndBytesBetweenThemComeInOrder) {
  const fs::path file = test::current_home().home() / "page.html";
  test::write_text(file, "0123456789");
  FakeWebProcess web;
  AssetPacer pacer(web.ping(), 4);
  std::vector<BodyPiece> pieces;
  pieces.emplace_back(FileSpan{2, 3});
  pieces.emplace_back(std::string("abcde"));
  pieces.emplace_back(FileSpan{0, 0});
  pieces.emplace_back(std::string());
  pieces.emplace_back(FileSpan{7, 3});
  Reader r{
      paced_stream(platform::UniqueFd(::open(file.c_str(), O_RDONLY)), std::move(pieces), pacer)};
  for (int trips = 0; trips < 20 && !r.ended; ++trips) {
    pump(r);
    web.answer_all();
  }
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.error, nullptr);
  EXPECT_EQ(r.got, "234abcde789");
  EXPECT_EQ(pacer.in_flight(), 0u);
  g_object_unref(r.stream);
}

} // namespace
} // namespace pebblix::shell
