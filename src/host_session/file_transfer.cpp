/*
 * Takes a file from the viewer's offer to the saved copy. Channel messages are queued, then
 * decrypted, parsed and routed by type one at a time. An offer makes two things: a record in the
 * transfers map, which decides what is accepted and holds the chunks, and an entry in the UI's
 * list, which stays after the record is gone. The user's decision reaches both through
 * apply_file_decision, outside the queue. The map and the list have a mutex each, and no function
 * here holds both at once.
 */
#include "host_session/file_transfer.hpp"

#include <functional>

#include "app_log/app_log.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "session_crypto/session_keys.hpp"

namespace kiv::host_session {

namespace {

// Only the expected digest is folded to lower case, so the second argument must already be
// lower-case hex: "AB..." matches "ab...", but not the other way round. An expected digest that is
// not 64 characters long matches nothing, so such an offer fails at completion, not when it
// arrives.
bool digest_matches(std::string_view expected, std::string_view actual_lower_hex) {
  if (expected.size() != 64 || actual_lower_hex.size() != 64) return false;
  for (std::size_t i = 0; i < 64; ++i) {
    char c = expected[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != actual_lower_hex[i]) return false;
  }
  return true;
}

// The pointer goes into the vector, so the caller must hold the list's mutex for as long as it
// uses it: a push_back elsewhere may move the entries.
std::optional<PendingFile*> first_entry(std::vector<PendingFile>& list, std::string_view id) {
  for (auto& f : list)
    if (f.transfer_id == id) return &f;
  return std::nullopt;
}

// The change runs with the list's mutex held, so it must not call anything that locks the list
// again. With an unknown id it is not run at all.
void update_entry(PendingFiles& files, std::string_view id, const std::function<void(PendingFile&)>& change) {
  std::lock_guard lk(files.mutex);
  if (auto e = first_entry(files.list, id)) change(**e);
}

void reject(const FileChannelContext& ctx, const std::string& id, const char* reason) {
  send_file_reply(ctx.send, FileReject{id, std::string(reason)});
}

// An offer that is refused adds neither a record nor a list entry. One that passes adds both, and
// nothing is stored for it until the user accepts.
void on_offer(const FileChannelContext& ctx, FileOffer& offer) {
  if (!ctx.permission) return reject(ctx, offer.transfer_id, kRejectDisabled);
  if (offer.file_size_bytes > ctx.limits.max_file_bytes) return reject(ctx, offer.transfer_id, kRejectTooLarge);
  if (offer.total_chunks > ctx.limits.max_chunks) return reject(ctx, offer.transfer_id, kRejectTooManyChunks);
  {
    std::lock_guard lk(ctx.pending->mutex);
    // Entries are not removed when a transfer ends, so this counts finished and rejected files
    // too: with the default of 1000, the next offer after 1000 entries is refused.
    if (ctx.pending->list.size() >= ctx.limits.max_offers) return reject(ctx, offer.transfer_id, kRejectTooManyOffers);
  }
  std::string name = sanitize_file_name(offer.file_name);
  {
    std::unique_lock lk(ctx.transfers->mutex);
    auto& map = ctx.transfers->map;
    // Announced sizes are added up, not the bytes received, so a transfer takes its full share
    // from the offer on, accepted or not. With the default 512 MiB for the session, two held files
    // of 200 MiB leave no room for a third: 600 MiB is over the limit.
    std::size_t open = 0;
    std::uint64_t held = 0;
    for (const auto& [id, t] : map) {
      if (id == offer.transfer_id) continue;  // replaced below
      ++open;
      held += t.file_size_bytes;
    }
    if (open + 1 > ctx.limits.max_open_transfers || held + offer.file_size_bytes > ctx.limits.max_session_bytes) {
      // Unlocked first so that the reply is not sent with the map's mutex held.
      lk.unlock();
      return reject(ctx, offer.transfer_id, kRejectBusy);
    }
    IncomingTransfer t;
    t.file_name = name;
    t.file_size_bytes = offer.file_size_bytes;
    t.sha256 = offer.sha256;
    // A file announced with 0 chunks still gets one slot, so a chunk with index 0 is in range for
    // it.
    t.slot_count = std::max<std::uint64_t>(offer.total_chunks, 1);
    // The new record starts unaccepted and without chunks. When the id was already in the map, the
    // old chunks and the old acceptance go with it, so a repeated offer needs a new decision.
    map.insert_or_assign(offer.transfer_id, std::move(t));
  }
  std::lock_guard lk(ctx.pending->mutex);
  ctx.pending->list.push_back(
      PendingFile{offer.transfer_id, std::move(name), offer.file_size_bytes, 0, file_status::kPendingApproval});
}

void on_chunk(const FileChannelContext& ctx, FileChunk& chunk) {
  // Decoded before the lock is taken, so that the map is not blocked meanwhile. Data that does not
  // decode is dropped without a reply.
  auto data = session_crypto::base64_decode_strict(chunk.data_base64);
  if (!data) return;
  std::uint64_t count = 0;
  {
    std::lock_guard lk(ctx.transfers->mutex);
    auto it = ctx.transfers->map.find(chunk.transfer_id);
    if (it != ctx.transfers->map.end()) {
      auto& t = it->second;
      // Chunks that come before the user's acceptance are not kept. Indexes start at 0: with 3
      // slots, 0 to 2 are taken and 3 is dropped.
      if (!t.accepted || chunk.chunk_index >= t.slot_count) return;
      auto slot = t.chunks.find(chunk.chunk_index);
      // A chunk sent again replaces the earlier one, so the old size is taken out of the sum
      // first. With 500 bytes received, 100 of them in this slot, a new chunk of 60 gives 500 -
      // 100 + 60 = 460. The subtraction cannot wrap, because the old size is part of
      // received_bytes.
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
    // Taking the record out of the map gives this function sole ownership, so joining, hashing and
    // writing need no lock, and a later chunk for the same id finds no record.
    auto node = ctx.transfers->map.extract(complete.transfer_id);
    if (node) record = std::move(node.mapped());
  }
  if (!record || !record->accepted) return;
  std::string file;
  file.reserve(record->received_bytes);
  // The map is ordered by index, so taking the first node each time joins the chunks in file
  // order, whatever order they came in. A slot that was never filled is not noticed here: the
  // bytes are simply missing and the digest check has to catch it.
  while (!record->chunks.empty()) {
    auto node = record->chunks.extract(record->chunks.begin());
    file += node.mapped();  // each slot is released as soon as it is appended
  }
  // Compared with the digest from the offer, not with the one in the completion message.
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
  // Success sends no reply to the viewer: only the UI's list changes. The saved name can differ
  // from the offered one, so the entry takes it over.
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
    // Taken off before the message is handled, so the count covers waiting messages and not the
    // one being worked on. It has to come before the move below, which empties the string.
    queued->fetch_sub(next->size());
    // Digests and file writes block: they run on a blocking worker, one message at a time, in order.
    auto op = runtime::run_blocking([ctx, m = std::move(*next)] { handle_file_message(*ctx, m); });
    co_await std::move(op);
  }
}

}  // namespace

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

// A message that cannot be decrypted or parsed is dropped without a reply, and the queue goes on
// with the next one.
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

// Locks the map and then the list, one after the other, so the caller must hold neither. It can
// run while the worker handles messages: accepting only sets the flag that on_chunk checks, and
// declining erases the record, which also gives back its share of the session's limits.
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

// The records are handed out through the setup, so that the session can apply decisions and read
// the list while the handler fills them.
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
  // Copied once: changing the setup later does not change what this channel allows.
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
              // exchange returns the old value, so only the first drop is logged. A dropped chunk
              // leaves its slot unfilled, which shows up as a digest mismatch at completion.
              if (!warned->exchange(true))
                log::warn(kTarget, "Dropped file-transfer messages: more than {} bytes are waiting", limit);
              return;
            }
            // Added before the send: otherwise the reader could subtract the size first and wrap
            // the unsigned count. The size must also be read before the data is moved.
            queued->fetch_add(m.data.size());
            (void)tx.send(std::move(m.data));
          },
      .on_close = {},
  });
}

}  // namespace kiv::host_session
