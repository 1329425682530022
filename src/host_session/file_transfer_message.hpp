/*
 * Plain value types that pass between the JSON conversion and the file handler. Conversion checks
 * only that fields are present and of the right type; sizes, counts and indexes are still the
 * sender's claims until the handler compares them with its limits.
 */
#pragma once
// The messages of the "kiv-file" channel, as JSON texts tagged by "type", and the texts the host puts in its
// replies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace kiv::host_session {

struct FileOffer {
  std::string transfer_id;
  std::string direction;
  std::string file_name;
  // The announced size, which counts against the session's limits and caps the chunk bytes the
  // handler keeps for this file.
  std::uint64_t file_size_bytes = 0;
  std::string mime_type;
  // 64 hex digits in either case; anything else fails the comparison at completion.
  std::string sha256;
  std::uint64_t chunk_size = 0;
  // 0 is handled like 1.
  std::uint64_t total_chunks = 0;
};
struct FileAccept {
  std::string transfer_id;
};
struct FileReject {
  std::string transfer_id;
  std::optional<std::string> reason;
};
struct FileChunk {
  std::string transfer_id;
  // Counted from 0 and below the offer's chunk count.
  std::uint64_t chunk_index = 0;
  std::string data_base64;
};
struct FileComplete {
  std::string transfer_id;
  std::string sha256;
};
struct FileCancel {
  std::string transfer_id;
  std::optional<std::string> reason;
};
struct FileError {
  std::string transfer_id;
  std::string error;
};
using FileTransferMessage =
    std::variant<FileOffer, FileAccept, FileReject, FileChunk, FileComplete, FileCancel, FileError>;

// A default-constructed variant holds its first alternative, FileOffer, so a failed read must be
// told from the Result and not from the message.
Result<FileTransferMessage> read_file_transfer_message(std::string_view text);
std::string write_file_transfer_message(const FileTransferMessage& message);

// The texts the host sends.
inline constexpr const char* kRejectDisabled = "File transfer disabled for this session";
inline constexpr const char* kRejectDeclined = "Customer declined file";
inline constexpr const char* kRejectTooLarge = "File is too large";
inline constexpr const char* kRejectTooManyChunks = "File has too many chunks";
inline constexpr const char* kRejectBusy = "Too many files are being transferred in this session";
inline constexpr const char* kRejectTooManyOffers = "Too many files were offered in this session";
inline constexpr const char* kErrorDigest = "SHA-256 integrity check failed";
inline constexpr const char* kErrorSave = "Failed saving received file";

}  // namespace kiv::host_session
