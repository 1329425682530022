/*
 * Turns the JSON texts of the file channel into message structs and back. Reading looks at "type"
 * first, then takes that type's fields through a FieldReader, which remembers the first error;
 * writing visits the variant and sets the same keys. The key names are spelled out separately in
 * both directions, so a changed field must be changed in both.
 */
#include "host_session/file_transfer_message.hpp"

#include "common/strict_json.hpp"

namespace kiv::host_session {

namespace {

using json::Fields;
using json::Json;

// A missing key and a value that does not convert to an unsigned 64-bit number both come back as
// an error.
Result<std::uint64_t> u64_field(const Fields& f, std::string_view key) {
  auto v = f.required(0, key);
  if (!v) return v.error();
  return json::to_uint<std::uint64_t>(**v, "u64");
}

// Reads the fields in order into the variant; the first error wins.
struct FieldReader {
  // Only a reference: the Fields object must outlive the reader.
  const Fields& f;
  std::optional<Error> err;

  // The field's value, or an empty one when it failed; only the first failure is kept.
  template <class T>
  T take(Result<T> r) {
    // A failure does not stop the reading: an empty value stands in and the following fields are
    // still read. That lets each message be built in a single expression, with one check of err at
    // the end.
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

}  // namespace

Result<FileTransferMessage> read_file_transfer_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  const Json& v = *parsed;
  if (!v.is_object()) return json::invalid_type(v, "internally tagged enum FileTransferMessage");
  auto fields = Fields::of(v, 0, false);
  if (!fields) return fields.error();
  // Read ahead of the other fields, so a missing type is reported before any fault in them.
  auto type = fields->string(0, "type");
  if (!type) return type.error();
  FieldReader r{*fields, std::nullopt};
  // Braced initialisers are evaluated in order, so the reader meets the fields in the order written.
  FileTransferMessage out;
  if (*type == "file_offer") {
    // The order decides which error is reported: when both transferId and sha256 are bad, the one
    // for transferId is returned.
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
  // A missing reason is written as null, so the "reason" key is present in every file_reject and
  // file_cancel.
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
          // The last branch takes whatever is left, which is FileError. A new alternative without
          // its own branch would land here, and would not compile unless it had transfer_id and
          // error members.
          j["type"] = "file_error";
          j["transferId"] = m.transfer_id;
          j["error"] = m.error;
        }
      },
      message);
  return json::dump(j);
}

}  // namespace kiv::host_session
