#pragma once
// Incoming file transfer over "kiv-file": the viewer offers a file, the local user accepts or declines it, the
// chunks are held in memory, and only a file whose SHA-256 digest matches the offer is written into the
// download folder (under a free name, never over another file). Offers are bounded so that no message, and no
// run of messages, can make the agent hold more than the session's limits.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/strict_json.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "host_session/channel_send.hpp"
#include "host_session/channel_setup.hpp"
#include "host_session/file_name.hpp"
#include "host_session/file_transfer_message.hpp"
#include "host_session/received_files.hpp"

namespace kiv::host_session {

// The statuses the UI sees.
namespace file_status {
inline constexpr const char* kPendingApproval = "pending_approval";
inline constexpr const char* kTransferring = "transferring";
inline constexpr const char* kRejected = "rejected";
inline constexpr const char* kCompleted = "completed";
inline constexpr const char* kCancelled = "cancelled";
// The digest did not match or the file could not be saved.
inline constexpr const char* kFailed = "failed";
}  // namespace file_status

// What one session may hold. Files stay in memory until they are complete, so the limits are memory limits.
struct FileTransferLimits {
  std::uint64_t max_file_bytes = 256ull << 20;     // announced size of one file
  std::uint64_t max_session_bytes = 512ull << 20;  // announced sizes of the transfers held at once
  std::uint64_t max_chunks = 65536;                // chunk count of one file
  std::size_t max_open_transfers = 8;              // transfers held at once (offered, accepted)
  std::size_t max_offers = 1000;                   // entries of the UI's list over the session
  std::size_t max_queued_bytes = 64u << 20;        // received messages waiting for the handler
};

// The host's record of one offered file.
struct IncomingTransfer {
  std::string file_name;  // sanitised
  std::uint64_t file_size_bytes = 0;
  std::string sha256;
  std::uint64_t slot_count = 1;                 // max(totalChunks, 1)
  std::map<std::uint64_t, std::string> chunks;  // the filled slots
  std::uint64_t received_bytes = 0;             // running sum of the filled slots
  bool accepted = false;
};

struct IncomingTransfers {
  std::mutex mutex;
  std::map<std::string, IncomingTransfer> map;
};

// One offered file as the UI sees it.
struct PendingFile {
  std::string transfer_id;
  std::string file_name;
  std::uint64_t file_size_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::string status;
};
json::OJson to_json(const PendingFile& f);

struct PendingFiles {
  std::mutex mutex;
  std::vector<PendingFile> list;
  std::vector<PendingFile> snapshot() {
    std::lock_guard lk(mutex);
    return list;
  }
};

// Replaces the status of the first entry with that id; nothing when there is none.
void set_pending_file_status(PendingFiles& files, std::string_view transfer_id, std::string_view status);

// What the file handler of one session holds.
struct FileChannelContext {
  TextSender send;
  std::shared_ptr<IncomingTransfers> transfers;
  std::shared_ptr<PendingFiles> pending;
  bool permission = false;  // the user's file-transfer approval for the session
  FileTransferLimits limits;
};

// One received message, handled to its end (digest, file write and reply included). Blocking: call it off the
// WebRTC stack's threads and off the runtime's (install_file_channel does).
void handle_file_message(const FileChannelContext& ctx, std::string_view bytes);

// The user's decision applied to the session's records; gives the reply for the viewer (FileAccept, or
// FileReject "Customer declined file").
FileTransferMessage apply_file_decision(IncomingTransfers& transfers, PendingFiles& pending,
                                        const std::string& transfer_id, bool accept);
// Writes, seals and sends a reply; failures are ignored (nothing is logged or retried).
void send_file_reply(const TextSender& send, const FileTransferMessage& message);

// The session's file installer: the records, and the channel's messages handed in order to a blocking worker.
void install_file_channel(ChannelSetup& setup);
void install_file_channel(ChannelSetup& setup, FileTransferLimits limits);

}  // namespace kiv::host_session
