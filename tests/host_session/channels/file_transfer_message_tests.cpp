#include "host_session/file_transfer_message.hpp"

#include <gtest/gtest.h>

using namespace kiv;
using namespace kiv::host_session;

TEST(FileTransferMessages, ReadAndWrite) {
  auto offer = read_file_transfer_message(
      R"( {"totalChunks":0,"type":"file_offer","transferId":"t1","direction":"d","fileName":"a.txt",)"
      R"("fileSizeBytes":18446744073709551615,"mimeType":"text/plain","sha256":"AB","chunkSize":1,"extra":{}} )");
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  EXPECT_EQ(std::get<FileOffer>(*offer).file_size_bytes, 18446744073709551615ull);
  auto reject = read_file_transfer_message(R"({"type":"file_reject","transferId":"t"})");
  ASSERT_TRUE(reject.ok());
  EXPECT_FALSE(std::get<FileReject>(*reject).reason.has_value());
  EXPECT_TRUE(read_file_transfer_message(R"({"type":"file_cancel","transferId":"t","reason":null})").ok());

  const char* bad[] = {
      R"({"type":"file_complete","transferId":"t"})",  // sha256 missing
      R"({"type":"file_chunk","transferId":"t","chunkIndex":-1,"dataBase64":""})",
      R"({"type":"file_chunk","transferId":"t","chunkIndex":1.0,"dataBase64":""})",
      R"({"type":"file_chunk","transferId":"t","chunkIndex":1e2,"dataBase64":""})",
      R"({"type":"file_chunk","transferId":"t","chunkIndex":"1","dataBase64":""})",
      R"({"type":"file_chunk","transferId":"t","transferId":"u","chunkIndex":1,"dataBase64":""})",
      R"({"type":"file_cancel","transferId":"t","reason":5})",
      R"({"type":"file_done","transferId":"t"})",
      R"({"type":"file_accept","transferId":"t"} {})",
      R"(["file_accept","t"])",
  };
  for (const char* t : bad) EXPECT_FALSE(read_file_transfer_message(t).ok()) << t;

  EXPECT_EQ(write_file_transfer_message(FileReject{"t9", std::string(kRejectDeclined)}),
            R"({"type":"file_reject","transferId":"t9","reason":"Customer declined file"})");
  EXPECT_EQ(write_file_transfer_message(FileCancel{"t9", std::nullopt}),
            R"({"type":"file_cancel","transferId":"t9","reason":null})");
  EXPECT_EQ(write_file_transfer_message(FileError{"t9", kErrorDigest}),
            R"({"type":"file_error","transferId":"t9","error":"SHA-256 integrity check failed"})");
}
