#include "host_session/file_transfer.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "app_log/app_log.hpp"
#include "common/env.hpp"
#include "common/os.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "session_crypto/session_keys.hpp"

namespace kiv::host_session {

namespace {

using json::Fields;
using json::Json;

// Sanitised names stay below every file system's 255-byte limit, with room for " (n)".
constexpr std::size_t kMaxNameBytes = 200;

Result<std::uint64_t> u64_field(const Fields& f, std::string_view key) {
  auto v = f.required(0, key);
  if (!v) return v.error();
  return json::to_uint<std::uint64_t>(**v, "u64");
}

// Reads the fields in order into the variant; the first error wins.
struct FieldReader {
  const Fields& f;
  std::optional<Error> err;

  // The field's value, or an empty one when it failed; only the first failure is kept.
  template <class T>
  T take(Result<T> r) {
    if (!r) {
      if (!err) err = r.error();
      return T{};
    }
    return std::move(r).value();
  }
  std::string str(std::string_view key) { return take(f.string(0, key)); }
  std::optional<std::string> opt_str(std::string_view key) { return take(f.opt_string(0, key)); }
  std::uint64_t u64(std::string_view key) { return take(u64_field(f, key)); }
};

bool digest_matches(std::string_view expected, std::string_view actual_lower_hex) {
  if (expected.size() != 64 || actual_lower_hex.size() != 64) return false;
  for (std::size_t i = 0; i < 64; ++i) {
    char c = expected[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != actual_lower_hex[i]) return false;
  }
  return true;
}

// Code points that make a name lie about itself or break a terminal: controls and direction overrides.
bool is_hidden_control(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Decodes one UTF-8 sequence at `i`; its length in `len`. A malformed byte gives kInvalid with length 1; so do
// overlong forms, surrogates and values above U+10FFFF, which are not UTF-8 however well they are shaped.
constexpr char32_t kInvalid = 0xFFFFFFFF;
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return kInvalid;
  char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (cc & 0x3F);
  }
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return kInvalid;
  len = n;
  return cp;
}

// Cuts `s` to at most `max` bytes at a character boundary.
std::string cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

std::pair<std::string, std::string> split_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Moves the temporary file to `name` only when nothing of that name exists.
int place_without_replacing(int dir, const std::string& tmp, const std::string& name) {
  if (::renameat2(dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  // File systems without the flag: a hard link never replaces either.
  if (::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) != 0) return errno;
  ::unlinkat(dir, tmp.c_str(), 0);
  return 0;
}

std::optional<PendingFile*> first_entry(std::vector<PendingFile>& list, std::string_view id) {
  for (auto& f : list)
    if (f.transfer_id == id) return &f;
  return std::nullopt;
}

void update_entry(PendingFiles& files, std::string_view id, const std::function<void(PendingFile&)>& change) {
  std::lock_guard lk(files.mutex);
  if (auto e = first_entry(files.list, id)) change(**e);
}

void reject(const FileChannelContext& ctx, const std::string& id, const char* reason) {
  send_file_reply(ctx.send, FileReject{id, std::string(reason)});
}

void on_offer(const FileChannelContext& ctx, FileOffer& offer) {
  if (!ctx.permission) return reject(ctx, offer.transfer_id, kRejectDisabled);
  if (offer.file_size_bytes > ctx.limits.max_file_bytes) return reject(ctx, offer.transfer_id, kRejectTooLarge);
  if (offer.total_chunks > ctx.limits.max_chunks) return reject(ctx, offer.transfer_id, kRejectTooManyChunks);
  {
    std::lock_guard lk(ctx.pending->mutex);
    if (ctx.pending->list.size() >= ctx.limits.max_offers) return reject(ctx, offer.transfer_id, kRejectTooManyOffers);
  }
  std::string name = sanitize_file_name(offer.file_name);
  {
    std::unique_lock lk(ctx.transfers->mutex);
    auto& map = ctx.transfers->map;
    std::size_t open = 0;
    std::uint64_t held = 0;
    for (const auto& [id, t] : map) {
      if (id == offer.transfer_id) continue;  // replaced below
      ++open;
      held += t.file_size_bytes;
    }
    if (open + 1 > ctx.limits.max_open_transfers || held + offer.file_size_bytes > ctx.limits.max_session_bytes) {
      lk.unlock();
      return reject(ctx, offer.transfer_id, kRejectBusy);
    }
    IncomingTransfer t;
    t.file_name = name;
    t.file_size_bytes = offer.file_size_bytes;
    t.sha256 = offer.sha256;
    t.slot_count = std::max<std::uint64_t>(offer.total_chunks, 1);
    map.insert_or_assign(offer.transfer_id, std::move(t));
  }
  std::lock_guard lk(ctx.pending->mutex);
  ctx.pending->list.push_back(
      PendingFile{offer.transfer_id, std::move(name), offer.file_size_bytes, 0, file_status::kPendingApproval});
}

void on_chunk(const FileChannelContext& ctx, FileChunk& chunk) {
  auto data = session_crypto::base64_decode_strict(chunk.data_base64);
  if (!data) return;
  std::uint64_t count = 0;
  {
    std::lock_guard lk(ctx.transfers->mutex);
    auto it = ctx.transfers->map.find(chunk.transfer_id);
    if (it != ctx.transfers->map.end()) {
      auto& t = it->second;
      if (!t.accepted || chunk.chunk_index >= t.slot_count) return;
      auto slot = t.chunks.find(chunk.chunk_index);
      std::uint64_t old = slot == t.chunks.end() ? 0 : slot->second.size();
      std::uint64_t total = t.received_bytes - old + data->size();
      // A transfer never holds more than the size the user was shown: the rest is dropped (and the digest then
      // fails), so the session's limits hold whatever the viewer sends.
      if (total > t.file_size_bytes) return;
      t.chunks.insert_or_assign(chunk.chunk_index, std::move(*data));
      t.received_bytes = total;
      count = total;
    }
  }
  update_entry(*ctx.pending, chunk.transfer_id, [&](PendingFile& f) { f.received_bytes = count; });
}

void on_complete(const FileChannelContext& ctx, const FileComplete& complete) {
  std::optional<IncomingTransfer> record;
  {
    std::lock_guard lk(ctx.transfers->mutex);
    auto node = ctx.transfers->map.extract(complete.transfer_id);
    if (node) record = std::move(node.mapped());
  }
  if (!record || !record->accepted) return;
  std::string file;
  file.reserve(record->received_bytes);
  while (!record->chunks.empty()) {
    auto node = record->chunks.extract(record->chunks.begin());
    file += node.mapped();  // each slot is released as soon as it is appended
  }
  if (!digest_matches(record->sha256, sha256::hex(file))) {
    log::warn(kTarget, "SHA-256 mismatch for file {}", record->file_name);
    update_entry(*ctx.pending, complete.transfer_id, [](PendingFile& f) { f.status = file_status::kFailed; });
    send_file_reply(ctx.send, FileError{complete.transfer_id, kErrorDigest});
    return;
  }
  auto saved = save_received_file(record->file_name, file);
  if (!saved) {
    log::error(kTarget, "Failed saving received file: {}", saved.error().text());
    update_entry(*ctx.pending, complete.transfer_id, [](PendingFile& f) { f.status = file_status::kFailed; });
    send_file_reply(ctx.send, FileError{complete.transfer_id, kErrorSave});
    return;
  }
  update_entry(*ctx.pending, complete.transfer_id, [&](PendingFile& f) {
    f.received_bytes = record->file_size_bytes;
    f.status = file_status::kCompleted;
    f.file_name = saved->filename().string();  // the free name it got
  });
}

void on_cancel(const FileChannelContext& ctx, const FileCancel& cancel) {
  {
    std::lock_guard lk(ctx.transfers->mutex);
    ctx.transfers->map.erase(cancel.transfer_id);
  }
  set_pending_file_status(*ctx.pending, cancel.transfer_id, file_status::kCancelled);
}

runtime::Task<void> run_file_queue(std::shared_ptr<FileChannelContext> ctx, runtime::UnboundedReceiver<std::string> rx,
                                   std::shared_ptr<std::atomic<std::size_t>> queued) {
  for (;;) {
    auto recv = rx.recv();
    auto next = co_await std::move(recv);
    if (!next) break;
    queued->fetch_sub(next->size());
    // Digests and file writes block: they run on a blocking worker, one message at a time, in order.
    auto op = runtime::run_blocking([ctx, m = std::move(*next)] { handle_file_message(*ctx, m); });
    co_await std::move(op);
  }
}

}  // namespace

Result<FileTransferMessage> read_file_transfer_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  const Json& v = *parsed;
  if (!v.is_object()) return json::invalid_type(v, "internally tagged enum FileTransferMessage");
  auto fields = Fields::of(v, 0, false);
  if (!fields) return fields.error();
  auto type = fields->string(0, "type");
  if (!type) return type.error();
  FieldReader r{*fields, std::nullopt};
  // Braced initialisers are evaluated in order, so the reader meets the fields in the order written.
  FileTransferMessage out;
  if (*type == "file_offer") {
    out = FileOffer{r.str("transferId"), r.str("direction"), r.str("fileName"),  r.u64("fileSizeBytes"),
                    r.str("mimeType"),   r.str("sha256"),    r.u64("chunkSize"), r.u64("totalChunks")};
  } else if (*type == "file_accept") {
    out = FileAccept{r.str("transferId")};
  } else if (*type == "file_reject") {
    out = FileReject{r.str("transferId"), r.opt_str("reason")};
  } else if (*type == "file_chunk") {
    out = FileChunk{r.str("transferId"), r.u64("chunkIndex"), r.str("dataBase64")};
  } else if (*type == "file_complete") {
    out = FileComplete{r.str("transferId"), r.str("sha256")};
  } else if (*type == "file_cancel") {
    out = FileCancel{r.str("transferId"), r.opt_str("reason")};
  } else if (*type == "file_error") {
    out = FileError{r.str("transferId"), r.str("error")};
  } else {
    return Error(fmt::format("unknown variant `{}`", *type));
  }
  if (r.err) return *r.err;
  return out;
}

std::string write_file_transfer_message(const FileTransferMessage& message) {
  json::OJson j = json::OJson::object();
  auto reason = [](const std::optional<std::string>& r) { return r ? json::OJson(*r) : json::OJson(nullptr); };
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, FileOffer>) {
          j["type"] = "file_offer";
          j["transferId"] = m.transfer_id;
          j["direction"] = m.direction;
          j["fileName"] = m.file_name;
          j["fileSizeBytes"] = m.file_size_bytes;
          j["mimeType"] = m.mime_type;
          j["sha256"] = m.sha256;
          j["chunkSize"] = m.chunk_size;
          j["totalChunks"] = m.total_chunks;
        } else if constexpr (std::is_same_v<T, FileAccept>) {
          j["type"] = "file_accept";
          j["transferId"] = m.transfer_id;
        } else if constexpr (std::is_same_v<T, FileReject>) {
          j["type"] = "file_reject";
          j["transferId"] = m.transfer_id;
          j["reason"] = reason(m.reason);
        } else if constexpr (std::is_same_v<T, FileChunk>) {
          j["type"] = "file_chunk";
          j["transferId"] = m.transfer_id;
          j["chunkIndex"] = m.chunk_index;
          j["dataBase64"] = m.data_base64;
        } else if constexpr (std::is_same_v<T, FileComplete>) {
          j["type"] = "file_complete";
          j["transferId"] = m.transfer_id;
          j["sha256"] = m.sha256;
        } else if constexpr (std::is_same_v<T, FileCancel>) {
          j["type"] = "file_cancel";
          j["transferId"] = m.transfer_id;
          j["reason"] = reason(m.reason);
        } else {
          j["type"] = "file_error";
          j["transferId"] = m.transfer_id;
          j["error"] = m.error;
        }
      },
      message);
  return json::dump(j);
}

json::OJson to_json(const PendingFile& f) {
  json::OJson o = json::OJson::object();
  o["transferId"] = f.transfer_id;
  o["fileName"] = f.file_name;
  o["fileSizeBytes"] = f.file_size_bytes;
  o["receivedBytes"] = f.received_bytes;
  o["status"] = f.status;
  return o;
}

void set_pending_file_status(PendingFiles& files, std::string_view transfer_id, std::string_view status) {
  update_entry(files, transfer_id, [&](PendingFile& f) { f.status = std::string(status); });
}

std::string sanitize_file_name(std::string_view name) {
  std::string_view last;
  bool any = false;
  std::size_t start = 0;
  for (;;) {
    auto slash = name.find('/', start);
    auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") {
      last = part;
      any = true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!any || last == "..") return kFallbackFileName;
  std::string out;
  out.reserve(last.size());
  for (std::size_t i = 0; i < last.size();) {
    std::size_t len = 1;
    char32_t cp = decode_at(last, i, len);
    switch (cp) {
      case '/':
      case '\\':
      case '*':
      case ':':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        out += '_';
        break;
      default:
        if (cp == kInvalid || is_hidden_control(cp))
          out += '_';
        else
          out.append(last.substr(i, len));
    }
    i += len;
  }
  if (out.size() > kMaxNameBytes) {
    auto [stem, ext] = split_extension(out);
    // A long tail after the last dot is no extension: the name is cut as a whole, so that "..x…x" keeps its
    // letters rather than shrinking to "..".
    if (ext.size() > 16) {
      stem = out;
      ext.clear();
    }
    out = cut_utf8(stem, kMaxNameBytes - ext.size()) + ext;
  }
  if (out.empty() || out == "." || out == "..") return kFallbackFileName;
  return out;
}

std::filesystem::path received_files_folder() {
  if (auto p = env::get("USERPROFILE")) return std::filesystem::path(*p) / "Downloads" / "KivConnect";
  if (auto h = env::get("HOME")) return std::filesystem::path(*h) / "Downloads" / "KivConnect";
  return std::filesystem::path(".") / "KivConnectDownloads";
}

Result<std::filesystem::path> save_received_file(std::string_view name, std::string_view bytes) {
  auto folder = received_files_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error(ec.message());
  os::Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!dir) return Error(os::errno_text(errno));

  // The temporary file: a new file of our own, created exclusively (an existing entry or a link there fails).
  std::string tmp;
  os::Fd file;
  std::random_device rd;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    tmp = fmt::format(".kiv-transfer-{:08x}{:08x}.part", rd(), rd());
    file.reset(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file && errno != EEXIST) return Error(os::errno_text(errno));
  }
  if (!file) return Error(os::errno_text(EEXIST));
  auto fail = [&](int e) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return Error(os::errno_text(e));
  };
  if (int e = os::write_all(file.get(), bytes); e != 0) return fail(e);
  if (::fsync(file.get()) != 0) return fail(errno);
  if (::close(file.release()) != 0) return fail(errno);

  auto [stem, ext] = split_extension(std::string(name));
  for (int n = 0; n < 1000; ++n) {
    std::string candidate = n == 0 ? std::string(name) : fmt::format("{} ({}){}", stem, n, ext);
    int e = place_without_replacing(dir.get(), tmp, candidate);
    if (e == 0) {
      auto path = folder / candidate;
      log::info(kTarget, "Saved verified file transfer to {}", path.string());
      return path;
    }
    if (e != EEXIST) return fail(e);
  }
  return fail(EEXIST);
}

void handle_file_message(const FileChannelContext& ctx, std::string_view bytes) {
  auto text = session_crypto::decrypt_session_message(kFileLabel, bytes);
  if (!text) return;
  auto message = read_file_transfer_message(*text);
  if (!message) return;
  if (auto* m = std::get_if<FileOffer>(&*message)) return on_offer(ctx, *m);
  if (auto* m = std::get_if<FileChunk>(&*message)) return on_chunk(ctx, *m);
  if (auto* m = std::get_if<FileComplete>(&*message)) return on_complete(ctx, *m);
  if (auto* m = std::get_if<FileCancel>(&*message)) return on_cancel(ctx, *m);
  // FileAccept, FileReject and FileError are the host's own messages: ignored from the viewer.
}

FileTransferMessage apply_file_decision(IncomingTransfers& transfers, PendingFiles& pending,
                                        const std::string& transfer_id, bool accept) {
  if (accept) {
    {
      std::lock_guard lk(transfers.mutex);
      if (auto it = transfers.map.find(transfer_id); it != transfers.map.end()) it->second.accepted = true;
    }
    set_pending_file_status(pending, transfer_id, file_status::kTransferring);
    return FileAccept{transfer_id};
  }
  {
    std::lock_guard lk(transfers.mutex);
    transfers.map.erase(transfer_id);
  }
  set_pending_file_status(pending, transfer_id, file_status::kRejected);
  return FileReject{transfer_id, std::string(kRejectDeclined)};
}

void send_file_reply(const TextSender& send, const FileTransferMessage& message) {
  if (!send) return;
  (void)seal_and_send_text(kFileLabel, send, write_file_transfer_message(message));
}

void install_file_channel(ChannelSetup& setup) { install_file_channel(setup, FileTransferLimits{}); }

void install_file_channel(ChannelSetup& setup, FileTransferLimits limits) {
  setup.incoming_transfers = std::make_shared<IncomingTransfers>();
  setup.pending_files = std::make_shared<PendingFiles>();
  auto ctx = std::make_shared<FileChannelContext>();
  // The handler's context must not keep its own channel alive (the channel holds the handler).
  std::weak_ptr<rtc::DataChannel> weak = setup.channel;
  ctx->send = [weak](std::string_view text) -> Result<void> {
    auto ch = weak.lock();
    if (!ch) return Error("the channel is gone");
    return ch->send_text(text);
  };
  ctx->transfers = setup.incoming_transfers;
  ctx->pending = setup.pending_files;
  ctx->permission = setup.file_transfer_approved;
  ctx->limits = limits;

  auto [tx, rx] = runtime::unbounded_channel<std::string>();
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  auto warned = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn(run_file_queue(ctx, std::move(rx), queued));
  setup.channel->set_handlers({
      .on_open = {},
      .on_message =
          [tx = std::move(tx), queued, warned, limit = limits.max_queued_bytes](rtc::DataChannelMessage m) {
            // Only a hand-over here: the work is done in order on a blocking worker.
            if (queued->load() + m.data.size() > limit) {
              if (!warned->exchange(true))
                log::warn(kTarget, "Dropped file-transfer messages: more than {} bytes are waiting", limit);
              return;
            }
            queued->fetch_add(m.data.size());
            (void)tx.send(std::move(m.data));
          },
      .on_close = {},
  });
}

}  // namespace kiv::host_session
