#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <random>

#include "file_digest.hpp"
#include "support/test_support.hpp"
#include "support/test_log.hpp"
#include "host_session/file_transfer.hpp"

using namespace kiv;
using namespace kiv::host_session;
using J = nlohmann::json;
namespace fs = std::filesystem;

namespace {

using test::sha256_hex;

std::string b64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A session's file records and handler, with the replies it sends kept (no session keys are installed in this
// process, so texts travel as they are).
struct Files {
  std::shared_ptr<IncomingTransfers> transfers = std::make_shared<IncomingTransfers>();
  std::shared_ptr<PendingFiles> pending = std::make_shared<PendingFiles>();
  std::shared_ptr<std::vector<std::string>> sent = std::make_shared<std::vector<std::string>>();
  FileChannelContext ctx;
  test::TempDir home;
  test::ScopedEnv env;

  explicit Files(bool permission = true, FileTransferLimits limits = {}) {
    ctx.send = [s = sent](std::string_view t) -> Result<void> {
      s->emplace_back(t);
      return ok();
    };
    ctx.transfers = transfers;
    ctx.pending = pending;
    ctx.permission = permission;
    ctx.limits = limits;
    env.unset("USERPROFILE").set("HOME", home.path().string());
  }
  fs::path folder() const { return home.path() / "Downloads" / "KivConnect"; }
  void recv(const J& j) { handle_file_message(ctx, j.dump()); }
  void offer(const std::string& id, const std::string& name, std::uint64_t size, const std::string& digest,
             std::uint64_t chunks) {
    recv({{"type", "file_offer"},
          {"transferId", id},
          {"direction", "to_agent"},
          {"fileName", name},
          {"fileSizeBytes", size},
          {"mimeType", "application/octet-stream"},
          {"sha256", digest},
          {"chunkSize", 49152},
          {"totalChunks", chunks}});
  }
  void chunk(const std::string& id, std::uint64_t index, std::string_view bytes) {
    recv({{"type", "file_chunk"}, {"transferId", id}, {"chunkIndex", index}, {"dataBase64", b64(bytes)}});
  }
  void complete(const std::string& id, const std::string& digest = "ignored") {
    recv({{"type", "file_complete"}, {"transferId", id}, {"sha256", digest}});
  }
  void decide(const std::string& id, bool accept) {
    send_file_reply(ctx.send, apply_file_decision(*transfers, *pending, id, accept));
  }
  // Sends the whole file in chunks of `chunk_size` and completes it.
  void send_file(const std::string& id, std::string_view data, std::size_t chunk_size) {
    std::uint64_t n = (data.size() + chunk_size - 1) / chunk_size;
    for (std::uint64_t i = 0; i < n; ++i) chunk(id, i, data.substr(i * chunk_size, chunk_size));
    complete(id);
  }
  PendingFile entry(std::size_t i = 0) {
    auto l = pending->snapshot();
    return i < l.size() ? l[i] : PendingFile{};
  }
  std::vector<J> replies() {
    std::vector<J> out;
    for (auto& s : *sent) out.push_back(J::parse(s));
    sent->clear();
    return out;
  }
};

}  // namespace

TEST(FileTransfer, AcceptedFileInChunksLandsByteForByte) {
  Files f;
  auto mark = test::log_mark();
  std::string data = random_bytes((5u << 20) + 12345, 7);
  const std::size_t chunk = 48 * 1024;
  std::uint64_t n = (data.size() + chunk - 1) / chunk;
  std::string upper = sha256_hex(data);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  f.offer("t1", "backup/disk image.bin", data.size(), upper, n);
  EXPECT_TRUE(f.replies().empty());  // the offer waits for the user
  EXPECT_EQ(f.entry().status, "pending_approval");
  EXPECT_EQ(f.entry().file_name, "disk image.bin");

  f.chunk("t1", 0, data.substr(0, chunk));  // before the acceptance: dropped
  EXPECT_EQ(f.entry().received_bytes, 0u);
  f.decide("t1", true);
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (J{{"type", "file_accept"}, {"transferId", "t1"}}));
  EXPECT_EQ(f.entry().status, "transferring");

  // Out of order, one chunk twice: the later bytes count and the running sum does not double.
  f.chunk("t1", 1, data.substr(chunk, chunk));
  f.chunk("t1", 0, std::string(chunk, 'x'));
  f.chunk("t1", 0, data.substr(0, chunk));
  EXPECT_EQ(f.entry().received_bytes, 2 * chunk);
  f.chunk("t1", n, "beyond the slots");
  EXPECT_EQ(f.entry().received_bytes, 2 * chunk);
  f.recv({{"type", "file_chunk"}, {"transferId", "t1"}, {"chunkIndex", 2}, {"dataBase64", "QUJD\n"}});  // not canonical
  f.recv({{"type", "file_chunk"}, {"transferId", "t1"}, {"chunkIndex", 2}, {"dataBase64", "QUI="}});    // "AB" fine
  EXPECT_EQ(f.entry().received_bytes, 2 * chunk + 2);
  for (std::uint64_t i = 2; i < n; ++i) f.chunk("t1", i, data.substr(i * chunk, chunk));
  EXPECT_EQ(f.entry().received_bytes, data.size());
  f.complete("t1", "the complete message's digest is not looked at");

  EXPECT_TRUE(f.replies().empty());  // nothing is sent for a saved file
  EXPECT_EQ(f.entry().status, "completed");
  EXPECT_EQ(f.entry().received_bytes, data.size());
  auto saved = f.folder() / "disk image.bin";
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_TRUE(test::read_file(saved) == data);
  EXPECT_NE(
      test::log_since(mark).find("INFO kiv_zuvu_agent::webrtc_peer: Saved verified file transfer to " + saved.string()),
      std::string::npos);
  // Only the file: no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.folder()), fs::directory_iterator()), 1);

  // A cancel after completion leaves the file and changes the status.
  f.recv({{"type", "file_cancel"}, {"transferId", "t1"}});
  EXPECT_EQ(f.entry().status, "cancelled");
  EXPECT_TRUE(fs::exists(saved));
}

TEST(FileTransfer, MismatchAndFailedSavesAreFailures) {
  Files f;
  auto mark = test::log_mark();
  f.offer("bad", "a.txt", 6, sha256_hex("abcdef"), 2);
  f.decide("bad", true);
  f.replies();
  f.chunk("bad", 0, "abc");  // the second chunk never comes
  f.complete("bad");
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (J{{"type", "file_error"}, {"transferId", "bad"}, {"error", "SHA-256 integrity check failed"}}));
  EXPECT_EQ(f.entry().status, "failed");
  EXPECT_FALSE(fs::exists(f.folder() / "a.txt"));
  EXPECT_NE(test::log_since(mark).find("WARN kiv_zuvu_agent::webrtc_peer: SHA-256 mismatch for file a.txt"),
            std::string::npos);

  // A digest of other than 64 characters never matches, even for the right bytes.
  f.offer("short", "b.txt", 3, sha256_hex("abc").substr(0, 63), 1);
  f.decide("short", true);
  f.chunk("short", 0, "abc");
  f.complete("short");
  EXPECT_EQ(f.entry(1).status, "failed");

  // The folder cannot be made: the viewer and the user are told.
  test::write_file(f.home.path() / "Downloads", "a file where the folder should be");
  f.offer("nosave", "c.txt", 3, sha256_hex("abc"), 1);
  f.decide("nosave", true);
  f.replies();
  mark = test::log_mark();
  f.chunk("nosave", 0, "abc");
  f.complete("nosave");
  r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["type"], "file_error");
  EXPECT_EQ(r[0]["error"], "Failed saving received file");
  EXPECT_EQ(f.entry(2).status, "failed");
  EXPECT_NE(test::log_since(mark).find("ERROR kiv_zuvu_agent::webrtc_peer: Failed saving received file: "),
            std::string::npos);
}

TEST(FileTransfer, ExistingFilesAndLinksAreNeverTouched) {
  Files f;
  fs::create_directories(f.folder());
  test::write_file(f.folder() / "report.pdf", "the user's own file");
  test::write_file(f.home.path() / "target", "outside the folder");
  fs::create_symlink(f.home.path() / "target", f.folder() / "report (1).pdf");
  fs::create_symlink(f.home.path() / "nowhere", f.folder() / "report (2).pdf");  // dangling
  for (const char* id : {"a", "b"}) {
    f.offer(id, "report.pdf", 3, sha256_hex("new"), 1);
    f.decide(id, true);
    f.chunk(id, 0, "new");
    f.complete(id);
  }
  EXPECT_EQ(test::read_file(f.folder() / "report.pdf"), "the user's own file");
  EXPECT_EQ(test::read_file(f.home.path() / "target"), "outside the folder");
  EXPECT_FALSE(fs::exists(f.home.path() / "nowhere"));
  EXPECT_EQ(test::read_file(f.folder() / "report (3).pdf"), "new");
  EXPECT_EQ(test::read_file(f.folder() / "report (4).pdf"), "new");
  EXPECT_EQ(f.entry(0).file_name, "report (3).pdf");  // the list shows the name it got
  EXPECT_EQ(f.entry(1).file_name, "report (4).pdf");
}

TEST(FileTransfer, OffersBeyondTheLimitsAreRefused) {
  FileTransferLimits limits;
  limits.max_file_bytes = 1000;
  limits.max_session_bytes = 1500;
  limits.max_chunks = 10;
  limits.max_open_transfers = 3;
  limits.max_offers = 6;
  Files f(true, limits);
  struct Row {
    std::string id;
    std::uint64_t size;
    std::uint64_t chunks;
    const char* reason;  // nullptr: recorded
  } rows[] = {
      {"big", 1001, 1, kRejectTooLarge},
      {"huge", 18446744073709551615ull, 1, kRejectTooLarge},
      {"many", 10, 11, kRejectTooManyChunks},
      {"manymany", 10, 18446744073709551615ull, kRejectTooManyChunks},
      {"one", 1000, 10, nullptr},
      {"two", 600, 1, kRejectBusy},  // 1000 + 600 > 1500 held at once
      {"two", 500, 1, nullptr},
      {"two", 500, 1, nullptr},  // the same id replaces its record: not counted twice
      {"three", 0, 0, nullptr},
      {"four", 0, 0, kRejectBusy},  // three transfers held at once
  };
  for (const auto& r : rows) {
    f.offer(r.id, "x.bin", r.size, sha256_hex(""), r.chunks);
    auto got = f.replies();
    if (r.reason == nullptr) {
      EXPECT_TRUE(got.empty()) << r.id;
    } else {
      ASSERT_EQ(got.size(), 1u) << r.id;
      EXPECT_EQ(got[0], (J{{"type", "file_reject"}, {"transferId", r.id}, {"reason", r.reason}})) << r.id;
    }
  }
  EXPECT_EQ(f.pending->snapshot().size(), 4u);  // refused offers are not shown
  {
    std::lock_guard lk(f.transfers->mutex);
    EXPECT_EQ(f.transfers->map.size(), 3u);
  }
  // A declined transfer frees its place; the list of offers has its own bound.
  f.decide("one", false);
  f.replies();
  f.offer("five", "x.bin", 1, sha256_hex(""), 1);
  f.decide("five", false);
  f.offer("six", "x.bin", 1, sha256_hex(""), 1);
  f.replies();
  f.offer("seven", "x.bin", 1, sha256_hex(""), 1);
  auto got = f.replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["reason"], kRejectTooManyOffers);

  // A transfer never holds more than it announced: further bytes are dropped and the digest then fails.
  f.decide("two", true);
  f.replies();
  f.chunk("two", 0, std::string(500, 'a'));
  f.chunk("two", 0, std::string(501, 'a'));
  EXPECT_EQ(f.entry(1).received_bytes, 500u);  // the first entry of "two" (its refused offer had none)
}

TEST(FileTransfer, DeclinesDisabledSessionsAndOddOrders) {
  {
    Files off(false);
    off.offer("t", "a.txt", 1, sha256_hex("a"), 1);
    auto r = off.replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0],
              (J{{"type", "file_reject"}, {"transferId", "t"}, {"reason", "File transfer disabled for this session"}}));
    EXPECT_TRUE(off.pending->snapshot().empty());
  }
  Files f;
  // Declined: the reply, the status, and later chunks find no record.
  f.offer("d", "a.txt", 1, sha256_hex("a"), 1);
  f.decide("d", false);
  auto r = f.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (J{{"type", "file_reject"}, {"transferId", "d"}, {"reason", "Customer declined file"}}));
  EXPECT_EQ(f.entry(0).status, "rejected");
  f.chunk("d", 0, "a");
  EXPECT_EQ(f.entry(0).received_bytes, 0u);

  // An empty file with no chunk at all; totalChunks 0 still has one slot.
  f.offer("empty", "empty.txt", 0, sha256_hex(""), 0);
  f.decide("empty", true);
  f.complete("empty");
  EXPECT_EQ(f.entry(1).status, "completed");
  EXPECT_EQ(test::read_file(f.folder() / "empty.txt"), "");

  // Completed before the user decided: the data is gone, the entry waits; a late acceptance is still sent.
  f.offer("early", "e.txt", 1, sha256_hex("e"), 1);
  f.complete("early");
  EXPECT_EQ(f.entry(2).status, "pending_approval");
  f.decide("early", true);
  EXPECT_EQ(f.entry(2).status, "transferring");
  f.replies();
  // A repeated offer replaces the record and adds an entry; decisions change the first entry with the id.
  f.offer("rep", "r.txt", 2, sha256_hex("rr"), 1);
  f.offer("rep", "r.txt", 2, sha256_hex("rr"), 1);
  EXPECT_EQ(f.pending->snapshot().size(), 5u);
  f.decide("rep", true);
  EXPECT_EQ(f.entry(3).status, "transferring");
  EXPECT_EQ(f.entry(4).status, "pending_approval");
  // A decision on an id never offered changes nothing but is still answered.
  f.replies();
  f.decide("never", true);
  EXPECT_EQ(f.replies().size(), 1u);
  EXPECT_EQ(f.pending->snapshot().size(), 5u);
  // Messages the host sends itself are ignored when they come from the viewer; so is garbage.
  f.recv({{"type", "file_accept"}, {"transferId", "rep"}});
  handle_file_message(f.ctx, "not json");
  EXPECT_TRUE(f.replies().empty());
}
